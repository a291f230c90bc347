#pragma once

#include <cstdint>
#include <optional>

namespace trovane::commons {

// The offset of local time from UTC, probed once when the process starts. All three parts carry
// the offset's sign; the magnitude is at most 25:59:59. The zero offset stands for UTC.
struct LocalUtcOffset {
  std::int8_t hours = 0;
  std::int8_t minutes = 0;
  std::int8_t seconds = 0;

  std::int32_t total_seconds() const { return hours * 3600 + minutes * 60 + seconds; }
  bool is_utc() const { return total_seconds() == 0; }
  friend bool operator==(const LocalUtcOffset&, const LocalUtcOffset&) = default;
};

// Splits an offset in seconds; nothing when it lies beyond 25:59:59 either way.
std::optional<LocalUtcOffset> local_utc_offset_from_seconds(long seconds);

// Asks the C library for the current local offset (honouring TZ and the zone data). Nothing when
// the conversion fails. Not thread-safe with respect to the C library's zone state: call it
// before other threads exist.
std::optional<LocalUtcOffset> probe_local_utc_offset();

// The offset fixed for this process, for whatever formats local times (log timestamps).
// Set once at entry; UTC until then.
void set_process_utc_offset(LocalUtcOffset offset);
LocalUtcOffset process_utc_offset();

}  // namespace trovane::commons
