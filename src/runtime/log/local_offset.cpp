#include "runtime/log/local_offset.hpp"

namespace trovane::runtime::log {

std::optional<LocalUtcOffset> LocalUtcOffset::from_seconds(std::int64_t seconds) {
  if (seconds < -93599 || seconds > 93599) return std::nullopt;
  if (seconds % 60 != 0) return std::nullopt;
  if (seconds <= -24 * 3600 || seconds >= 24 * 3600) return std::nullopt;
  return LocalUtcOffset{static_cast<std::int32_t>(seconds)};
}

}  // namespace trovane::runtime::log
