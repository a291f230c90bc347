#pragma once

// Saturating conversions of configured unsigned counts of milliseconds or seconds into durations.
// Readers accept every u64 (values up to 2^63 and beyond come through TOML and JSON); a
// std::chrono::milliseconds holds a signed 64-bit count and seconds would overflow it when scaled
// to finer units, so every conversion clamps instead of wrapping. The largest result is one that
// still converts to nanoseconds without overflow, so deadlines computed from it stay finite.

#include <chrono>
#include <cstdint>

namespace trovane::formats::record {

// The longest duration handed out: about 292 years, the span of signed 64-bit nanoseconds.
inline constexpr std::chrono::nanoseconds kMaxDuration = std::chrono::nanoseconds::max();

constexpr std::chrono::milliseconds saturating_millis(std::uint64_t ms) {
  constexpr auto limit = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kMaxDuration).count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms > limit ? limit : ms));
}

constexpr std::chrono::seconds saturating_seconds(std::uint64_t secs) {
  constexpr auto limit =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kMaxDuration).count());
  return std::chrono::seconds(static_cast<std::int64_t>(secs > limit ? limit : secs));
}

}  // namespace trovane::formats::record
