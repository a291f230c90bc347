#include "commons/local_utc_offset.hpp"

#include <atomic>
#include <ctime>

#include "runtime/log/local_offset.hpp"

namespace trovane::commons {
namespace {

std::atomic<std::int32_t> g_process_offset_seconds{0};

}  // namespace

std::optional<LocalUtcOffset> local_utc_offset_from_seconds(long seconds) {
  constexpr long k_limit = 25 * 3600 + 59 * 60 + 59;
  if (seconds < -k_limit || seconds > k_limit) return std::nullopt;
  // Division truncates toward zero, so every part keeps the offset's sign.
  return LocalUtcOffset{static_cast<std::int8_t>(seconds / 3600), static_cast<std::int8_t>(seconds % 3600 / 60),
                        static_cast<std::int8_t>(seconds % 60)};
}

std::optional<LocalUtcOffset> probe_local_utc_offset() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return std::nullopt;
  // An offset with a seconds part or beyond 23 hours cannot be written in a log timestamp; taking
  // it would make every log line unwritable, so it counts as undetectable.
  if (!runtime::log::LocalUtcOffset::from_seconds(local.tm_gmtoff)) return std::nullopt;
  return local_utc_offset_from_seconds(local.tm_gmtoff);
}

void set_process_utc_offset(LocalUtcOffset offset) {
  g_process_offset_seconds.store(offset.total_seconds(), std::memory_order_relaxed);
}

LocalUtcOffset process_utc_offset() {
  return local_utc_offset_from_seconds(g_process_offset_seconds.load(std::memory_order_relaxed))
      .value_or(LocalUtcOffset{});
}

}  // namespace trovane::commons
