#pragma once

// The time source of every protocol timer (heartbeats, tickets, renewals, buckets, debounce
// windows). Services take a Clock so that tests can drive minutes of protocol time in
// microseconds with a ManualClock; production code uses system_clock().

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

  // Moves both steady and wall time forward by `d` and wakes every sleeper that is due.
  void advance(Duration d);
  // Moves only the wall clock (a host clock step); steady time and sleepers are unaffected.
  void set_wall(WallTime t);
  // How many coroutines are parked in sleep_until right now: tests wait for a task to reach
  // its timer before they move time.
  std::size_t sleepers() const;

 private:
  mutable WaitQueue wq_;
  SteadyTime steady_;
  WallTime wall_;
  std::size_t sleepers_ = 0;
};

}  // namespace trovane::runtime
