#include "runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace trovane::runtime {

namespace asio = boost::asio;

asio::awaitable<void> Clock::sleep_for(Duration d) { co_await sleep_until(steady_now() + d); }

std::uint64_t Clock::unix_seconds() const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  asio::awaitable<void> sleep_until(SteadyTime deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(WallTime wall_start) : steady_(SteadyTime(std::chrono::hours(1))), wall_(wall_start) {}

Clock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(wq_.mutex());
  return steady_;
}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lock(wq_.mutex());
  return wall_;
}

asio::awaitable<void> ManualClock::sleep_until(SteadyTime deadline) {
  {
    std::lock_guard lock(wq_.mutex());
    if (steady_ >= deadline) co_return;
    ++sleepers_;
  }
  bool woke = co_await wq_.wait_until([&] { return steady_ >= deadline; });
  {
    std::lock_guard lock(wq_.mutex());
    --sleepers_;
  }
  if (!woke) throw boost::system::system_error(asio::error::operation_aborted);
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(wq_.mutex());
  steady_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  wq_.notify_all_locked();
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(wq_.mutex());
  wall_ = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(wq_.mutex());
  return sleepers_;
}

}  // namespace trovane::runtime
