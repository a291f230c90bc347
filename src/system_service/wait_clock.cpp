#include "system_service/wait_clock.hpp"

#include <thread>

namespace trovane::system_service {

namespace {

class RealWaitClock final : public WaitClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::steady_clock::duration d) override {
    // sleep_until on the steady clock resumes for the remaining time after an interruption.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + d);
  }
};

}  // namespace

WaitClock& real_wait_clock() {
  static RealWaitClock clock;
  return clock;
}

std::chrono::steady_clock::duration poll_interval(WaitClock& clock, WaitClock::time_point deadline) {
  auto now = clock.now();
  if (now >= deadline) return std::chrono::steady_clock::duration::zero();
  return std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100));
}

}  // namespace trovane::system_service
