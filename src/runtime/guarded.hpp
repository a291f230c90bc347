#pragma once

// A value reachable only through a lock on its own mutex, for the small shared maps and handle
// slots of long-lived services. A holder is a plain lock: never keep one across a suspension point.

#include <mutex>
#include <utility>

namespace trovane::runtime {

template <typename T>
class Guarded {
 public:
  class Locked {
   public:
    explicit Locked(Guarded& g) : lock_(g.mutex_), value_(&g.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(*this); }

  // A copy of the value, taken under the lock (handle slots: a shared pointer).
  T load() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Replaces the value; the old one is released after the lock.
  void store(T value) {
    {
      std::lock_guard lock(mutex_);
      std::swap(value_, value);
    }
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace trovane::runtime
