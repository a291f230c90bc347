/*
 * Accepts a seconds offset only when it is whole minutes and less than 24 hours either way, and
 * reads the current local offset from tm_gmtoff after localtime_r.
 */
#include "runtime/log/local_offset.hpp"

#include <ctime>

namespace trovane::runtime::log {

std::optional<LocalUtcOffset> LocalUtcOffset::from_seconds(std::int64_t seconds) {
  if (seconds < -93599 || seconds > 93599) return std::nullopt;
  // For example, 19800 (+05:30) passes, while 3601 fails.
  if (seconds % 60 != 0) return std::nullopt;
  if (seconds <= -24 * 3600 || seconds >= 24 * 3600) return std::nullopt;
  return LocalUtcOffset{static_cast<std::int32_t>(seconds)};
}

std::optional<LocalUtcOffset> probe_local_utc_offset() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return std::nullopt;
  return LocalUtcOffset::from_seconds(local.tm_gmtoff);
}

}  // namespace trovane::runtime::log
