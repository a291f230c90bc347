#pragma once

// One current value, immutable and swapped whole: configuration, settings, policies and other
// state that many readers consult and a few writers replace. A reader loads a shared pointer
// without locking and keeps that value for as long as it needs it; it sees the old value or the
// new one, never a mixture. Writers that build the next value from the current one serialise
// among themselves (a mutex of their own); the cell only makes the swap atomic.

#include <atomic>
#include <concepts>
#include <memory>
#include <utility>

namespace trovane::runtime {

template <typename T>
class Snapshot {
 public:
  // Holds a value-initialised T until the first store.
  Snapshot()
    requires std::default_initializable<T>
      : current_(std::make_shared<const T>()) {}
  explicit Snapshot(T first) : current_(std::make_shared<const T>(std::move(first))) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // The current value; never null.
  std::shared_ptr<const T> load() const { return current_.load(std::memory_order_acquire); }

  void store(T value) { current_.store(std::make_shared<const T>(std::move(value)), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<const T>> current_;
};

}  // namespace trovane::runtime
