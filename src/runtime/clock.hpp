#pragma once

// The time source of every protocol timer (heartbeats, tickets, renewals, buckets, debounce
// windows). Services take a Clock so that tests can drive minutes of protocol time in
// microseconds with a ManualClock; production code uses system_clock().

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/wait_queue.hpp"

namespace trovane::runtime {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Completes once steady_now() has reached `deadline`; throws operation_aborted when the
  // awaiting side cancels it (awaitable operators, task abort).
  virtual boost::asio::awaitable<void> sleep_until(SteadyTime deadline) = 0;

  boost::asio::awaitable<void> sleep_for(Duration d);

  // The raw form of sleep_until under waits that watch several things at once (`wait_any`): calls
  // `wake` once, when steady_now() has reached `deadline` (perhaps at once, inside arm), on any
  // thread and perhaps with a lock of the clock held, so it must only hand the news on. Dropping
  // the returned alarm takes the wake-up back; it is dropped on `executor`, which arm runs on too.
  // By default a coroutine sleeps in sleep_until for it; the clocks here do it without one.
  class Alarm {
   public:
    virtual ~Alarm() = default;
  };
  using AlarmWake = std::move_only_function<void()>;
  virtual std::unique_ptr<Alarm> arm(SteadyTime deadline, const boost::asio::any_io_executor& executor,
                                     AlarmWake wake);
  // Whole seconds since the Unix epoch of wall_now().
  std::uint64_t unix_seconds() const;
};

// The process's real clock: steady_clock, system_clock and Asio timers.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to. Sleepers wake, on their own executors, once an
// advance() or set_* reaches their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)));

  SteadyTime steady_now() const override;
  WallTime wall_now() const override;
  boost::asio::awaitable<void> sleep_until(SteadyTime deadline) override;
  // A parked alarm counts among the sleepers until it is dropped, as a sleep does until the
  // sleeping coroutine has run on.
  std::unique_ptr<Alarm> arm(SteadyTime deadline, const boost::asio::any_io_executor& executor,
                             AlarmWake wake) override;

  // Moves both steady and wall time forward by `d` and wakes every sleeper that is due.
  void advance(Duration d);
  // Moves only the wall clock (a host clock step); steady time and sleepers are unaffected.
  void set_wall(WallTime t);
  // How many coroutines are parked in sleep_until right now: tests wait for a task to reach
  // its timer before they move time.
  std::size_t sleepers() const;

 private:
  class ParkedAlarm;
  struct Armed {
    SteadyTime deadline;
    AlarmWake wake;
  };

  mutable WaitQueue wq_;
  SteadyTime steady_;
  WallTime wall_;
  std::size_t sleepers_ = 0;
  std::map<std::uint64_t, Armed> alarms_;  // parked and not yet woken
  std::uint64_t next_alarm_ = 0;
};

}  // namespace trovane::runtime
