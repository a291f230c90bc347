#pragma once

// The synchronous waits of a restart (the start-up reply, the takeover's wait for old
// processes, launchd's unload) block the command's own thread on the injected clock, so that
// tests move the 35 s and 60 s limits with a ManualClock instead of waiting for them.

#include <chrono>
#include <memory>

#include "runtime/clock.hpp"

namespace trovane::system_service {

class WaitClock {
 public:
  using time_point = runtime::Clock::SteadyTime;
  using duration = runtime::Clock::Duration;

  WaitClock() : clock_(runtime::system_clock()) {}
  explicit WaitClock(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}

  time_point now() const { return clock_->steady_now(); }
  // Blocks the calling thread until the clock reaches now() + d.
  void sleep_for(duration d) const;

 private:
  std::shared_ptr<runtime::Clock> clock_;
};

// The process's real clock.
const WaitClock& real_wait_clock();

// The smaller of 100 ms and the time left; zero once the deadline has passed.
WaitClock::duration poll_interval(const WaitClock& clock, WaitClock::time_point deadline);

}  // namespace trovane::system_service
