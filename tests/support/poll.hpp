#pragma once

// Polls (without measuring time) until `pred` holds, yielding between tries: for tests that wait
// for another thread to reach a state. ctest's timeout guards a hang.

#include <thread>

namespace trovane::testing {

template <typename Pred>
void wait_for(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

}  // namespace trovane::testing
