#pragma once

// The monotonic time and the plain sleeps of the synchronous waits of a restart (the start-up
// reply, the takeover's wait for old processes, launchd's unload). Tests substitute a clock whose
// sleeps only move its own time forward.

#include <chrono>

namespace trovane::system_service {

class WaitClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~WaitClock() = default;
  virtual time_point now() = 0;
  // Blocks the calling thread for `d` (resumed after a signal for the time that is left).
  virtual void sleep_for(std::chrono::steady_clock::duration d) = 0;
};

WaitClock& real_wait_clock();

// The smaller of 100 ms and the time left; zero once the deadline has passed.
std::chrono::steady_clock::duration poll_interval(WaitClock& clock, WaitClock::time_point deadline);

}  // namespace trovane::system_service
