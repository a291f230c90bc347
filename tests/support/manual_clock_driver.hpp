#pragma once

// Runs blocking code that sleeps on a manual clock in a thread of its own, and moves the clock
// once for every sleep that code begins, so minutes of waiting pass without real time.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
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

}  // namespace trovane::testing
