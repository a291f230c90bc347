#pragma once

// The offset of local time from UTC: probed once when the process starts, and the offset in which
// log timestamps are written.

#include <cstdint>
#include <optional>

namespace trovane::runtime::log {

struct LocalUtcOffset {
  std::int32_t total_seconds = 0;  // zero means UTC

  std::int32_t hours() const { return total_seconds / 3600; }
  std::int32_t minutes() const { return (total_seconds % 3600) / 60; }
  std::int32_t seconds() const { return total_seconds % 60; }
  bool is_utc() const { return total_seconds == 0; }

  // Builds an offset if it can be written in log timestamps: whole minutes, at most 23:59 either
  // way. Anything else would make every timestamp unwritable, so it counts as undetectable.
  static std::optional<LocalUtcOffset> from_seconds(std::int64_t seconds);
};

// Asks the C library for the current local offset (honouring TZ and the zone data). Nothing when
// the conversion fails or the offset cannot be written in log timestamps. Not thread-safe with
// respect to the C library's zone state: call it before other threads exist.
std::optional<LocalUtcOffset> probe_local_utc_offset();

}  // namespace trovane::runtime::log
