#pragma once

// Time between two readings of the steady clock, in whole units, as logs and counters report it.

#include <chrono>
#include <cstdint>

namespace trovane::runtime {

// Whole `Unit`s from `from` to `to`, rounded down; 0 when `to` is not later, as a reading taken on
// another thread can be.
template <class Unit>
std::uint64_t whole_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(to - from).count());
}

inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return whole_between<std::chrono::milliseconds>(from, to);
}

}  // namespace trovane::runtime
