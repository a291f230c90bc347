#pragma once

// Runs blocking code that sleeps on a ManualClock in a thread of its own, and moves the clock
// each time that code parks in a sleep, so minutes of waiting pass without real time.

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "runtime/clock.hpp"

namespace trovane::testing {

// Calls `before_step(n)` before the n-th move (n from 1), then moves the clock by `step`.
// Returns the body's result once it ends.
template <typename Body>
auto drive_manual_clock(runtime::ManualClock& clock, Body body, std::chrono::milliseconds step,
                        const std::function<void(int)>& before_step = {}) {
  auto done = std::async(std::launch::async, std::move(body));
  int steps = 0;
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (clock.sleepers() == 0) {
      std::this_thread::yield();
      continue;
    }
    ++steps;
    if (before_step) before_step(steps);
    clock.advance(step);
    // The sleeper leaves before the next one parks; wait until it has gone.
    while (clock.sleepers() != 0 && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      std::this_thread::yield();
    }
  }
  return done.get();
}

}  // namespace trovane::testing
