#pragma once

// Manual clocks that tests drive: one runs blocking code that sleeps in a thread of its own and
// moves the clock once for every sleep that code begins, so minutes of waiting pass without real
// time; the other tells a test when the tasks of a running server have run the ticks it moved
// time to.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/clock.hpp"

namespace trovane::testing {

class SteppedClock final : public runtime::Clock {
 public:
  SteadyTime steady_now() const override { return inner_.steady_now(); }
  WallTime wall_now() const override { return inner_.wall_now(); }
  boost::asio::awaitable<void> sleep_until(SteadyTime deadline) override {
    started_.fetch_add(1);
    co_await inner_.sleep_until(deadline);
  }

  // Runs `body` on its own thread; for every sleep it begins, calls `before_step(n)` (n from 1)
  // and then moves the clock by `step`. Returns the body's result.
  template <typename Body>
  auto drive(Body body, std::chrono::milliseconds step, const std::function<void(int)>& before_step = {}) {
    auto done = std::async(std::launch::async, std::move(body));
    int steps = 0;
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // A sleep not yet answered, and parked so that the move wakes it.
      if (started_.load() == steps || inner_.sleepers() == 0) {
        std::this_thread::yield();
        continue;
      }
      ++steps;
      if (before_step) before_step(steps);
      inner_.advance(step);
    }
    return done.get();
  }

 private:
  runtime::ManualClock inner_;
  std::atomic<int> started_{0};
};

// A manual clock that counts, for every instant, the timers armed for it. A periodic task arms its
// next tick only once it has handled the one the clock reached, so a test that moved time waits
// for those arms: then whatever the tick did (a push queued, a line logged) has happened, without
// waiting real time and without knowing how many other tasks sleep on the clock.
class TimerCountingClock final : public runtime::Clock {
 public:
  SteadyTime steady_now() const override { return inner_.steady_now(); }
  WallTime wall_now() const override { return inner_.wall_now(); }
  boost::asio::awaitable<void> sleep_until(SteadyTime deadline) override {
    count(deadline);
    co_await inner_.sleep_until(deadline);
  }
  std::unique_ptr<Alarm> arm(SteadyTime deadline, const boost::asio::any_io_executor& executor,
                             AlarmWake wake) override {
    count(deadline);
    return inner_.arm(deadline, executor, std::move(wake));
  }

  void advance(Duration d) { inner_.advance(d); }
  // Timers armed for `deadline` so far, woken or not.
  std::size_t armed_for(SteadyTime deadline) const {
    std::lock_guard lock(mutex_);
    const auto it = armed_.find(deadline);
    return it == armed_.end() ? 0 : it->second;
  }

 private:
  void count(SteadyTime deadline) {
    std::lock_guard lock(mutex_);
    ++armed_[deadline];
  }

  runtime::ManualClock inner_;
  mutable std::mutex mutex_;
  std::map<SteadyTime, std::size_t> armed_;
};

}  // namespace trovane::testing
