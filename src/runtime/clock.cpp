/*
 * Provides Clock's shared helpers and two clocks. The real clock is backed by steady_clock,
 * system_clock and Asio timers; ManualClock's time moves only through advance and set_wall. The
 * default arm spawns a coroutine asleep in sleep_until, and the returned alarm cancels it through
 * a cancellation signal when dropped; SystemClock uses a steady_timer instead, and ManualClock
 * parks the wake callback in a map that advance fires. ManualClock guards its times, sleeper count
 * and alarms with the wait queue's mutex, and its sleepers wait on that queue for the condition
 * that advance notifies.
 */
#include "runtime/clock.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace trovane::runtime {

namespace asio = boost::asio;

// The deadline is fixed once from steady_now, so a ManualClock advance during the sleep counts
// toward it.
asio::awaitable<void> Clock::sleep_for(Duration d) { co_await sleep_until(steady_now() + d); }

namespace {

// An alarm kept by a coroutine asleep in sleep_until, which dropping the alarm cancels.
class SleeperAlarm final : public Clock::Alarm {
 public:
  struct Shared {
    asio::cancellation_signal signal;
    // done is set when the sleeping coroutine completes, so an alarm dropped after that emits
    // nothing.
    bool done = false;
  };
  explicit SleeperAlarm(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~SleeperAlarm() override {
    // Terminal cancellation aborts the pending sleep; its completion then receives an exception
    // and skips wake.
    if (!shared_->done) shared_->signal.emit(asio::cancellation_type::terminal);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// An alarm kept by an Asio timer; a timer dropped before its time completes its wait as aborted.
class TimerAlarm final : public Clock::Alarm {
 public:
  TimerAlarm(const asio::any_io_executor& executor, Clock::SteadyTime deadline, Clock::AlarmWake wake)
      : timer_(executor, deadline) {
    timer_.async_wait([wake = std::move(wake)](boost::system::error_code error) mutable {
      if (!error) wake();
    });
  }

 private:
  asio::steady_timer timer_;
};

}  // namespace

std::unique_ptr<Clock::Alarm> Clock::arm(SteadyTime deadline, const asio::any_io_executor& executor, AlarmWake wake) {
  auto shared = std::make_shared<SleeperAlarm::Shared>();
  auto sleep = sleep_until(deadline);
  // The completion handler and the returned alarm both hold shared, so the signal outlives
  // whichever of them finishes first.
  asio::co_spawn(executor, std::move(sleep),
                 asio::bind_cancellation_slot(shared->signal.slot(),
                                              [shared, wake = std::move(wake)](std::exception_ptr error) mutable {
                                                shared->done = true;
                                                if (!error) wake();
                                              }));
  return std::make_unique<SleeperAlarm>(std::move(shared));
}

std::uint64_t Clock::unix_seconds() const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
  // A wall time before the epoch is clamped to 0 rather than wrapping round as unsigned.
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
  std::unique_ptr<Alarm> arm(SteadyTime deadline, const asio::any_io_executor& executor, AlarmWake wake) override {
    return std::make_unique<TimerAlarm>(executor, deadline, std::move(wake));
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  // One instance for the process, created on the first call; every caller shares it.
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
    // An already-due deadline returns at once and is never counted as a sleeper.
    if (steady_ >= deadline) co_return;
    ++sleepers_;
  }
  bool woke = co_await wq_.wait_until([&] { return steady_ >= deadline; });
  {
    std::lock_guard lock(wq_.mutex());
    // The count drops whether the sleep woke or was cancelled, so sleepers() falls back either
    // way.
    --sleepers_;
  }
  if (!woke) throw boost::system::system_error(asio::error::operation_aborted);
}

// Counted among the sleepers from arm until dropped; woken by the advance that reaches it.
class ManualClock::ParkedAlarm final : public Clock::Alarm {
 public:
  ParkedAlarm(ManualClock& clock, std::uint64_t id) : clock_(clock), id_(id) {}
  ~ParkedAlarm() override {
    std::lock_guard lock(clock_.wq_.mutex());
    // Erasing an alarm that advance has already fired is a no-op, but the count still drops,
    // matching the increment in arm.
    clock_.alarms_.erase(id_);
    --clock_.sleepers_;
  }

 private:
  ManualClock& clock_;
  std::uint64_t id_;
};

std::unique_ptr<Clock::Alarm> ManualClock::arm(SteadyTime deadline, const asio::any_io_executor&, AlarmWake wake) {
  std::unique_lock lock(wq_.mutex());
  if (steady_ >= deadline) {
    lock.unlock();
    wake();
    // A due alarm is woken with the lock released and gets a plain Alarm, which is uncounted and
    // does nothing when dropped.
    return std::make_unique<Clock::Alarm>();
  }
  // Ids only grow, so the map holds alarms in arming order and advance wakes due ones in that
  // order.
  const std::uint64_t id = next_alarm_++;
  alarms_.emplace(id, Armed{deadline, std::move(wake)});
  ++sleepers_;
  return std::make_unique<ParkedAlarm>(*this, id);
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(wq_.mutex());
  steady_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  // Coroutine sleepers are notified first. Each wake below runs under the clock's lock, which is
  // why a wake may only pass the news on.
  wq_.notify_all_locked();
  for (auto it = alarms_.begin(); it != alarms_.end();) {
    // For example, with steady time at 1h and an alarm at 1h+5s, advance(3s) keeps it and a later
    // advance(2s) fires it.
    if (it->second.deadline > steady_) {
      ++it;
      continue;
    }
    it->second.wake();
    it = alarms_.erase(it);
  }
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(wq_.mutex());
  // Sleepers are not notified, since they wait only on steady time.
  wall_ = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(wq_.mutex());
  return sleepers_;
}

}  // namespace trovane::runtime
