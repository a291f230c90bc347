#include "system_service/wait_clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

namespace trovane::system_service {

namespace asio = boost::asio;

void WaitClock::sleep_for(duration d) const {
  // A private loop runs the clock's sleep to its end; the guard keeps the loop alive while the
  // sleeper is parked waiting for another thread to move the clock.
  asio::io_context loop;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard(loop.get_executor());
  const auto deadline = clock_->steady_now() + d;
  auto clock = clock_;
  asio::co_spawn(
      loop, [clock, deadline]() -> asio::awaitable<void> { co_await clock->sleep_until(deadline); },
      [&guard](std::exception_ptr) { guard.reset(); });
  loop.run();
}

const WaitClock& real_wait_clock() {
  static const WaitClock clock;
  return clock;
}

WaitClock::duration poll_interval(const WaitClock& clock, WaitClock::time_point deadline) {
  auto now = clock.now();
  if (now >= deadline) return WaitClock::duration::zero();
  return std::min<WaitClock::duration>(deadline - now, std::chrono::milliseconds(100));
}

}  // namespace trovane::system_service
