#pragma once

// A cell that is filled at most once, from any thread, after the record holding it was read.
// Validation computes derived tables (parsed hijack targets, the sniffing port table) the first
// time it needs them; the first value stored wins and a reader sees either nothing or that value.
// The cell is a cache, not part of the record's value: copies carry what was stored so far, and
// two records compare equal whatever their cells hold.

#include <atomic>
#include <memory>
#include <utility>

namespace trovane::config {

template <typename T>
class WriteOnce {
 public:
  WriteOnce() = default;
  WriteOnce(const WriteOnce& other) : value_(other.value_.load(std::memory_order_acquire)) {}
  WriteOnce& operator=(const WriteOnce& other) {
    if (this != &other) value_.store(other.value_.load(std::memory_order_acquire), std::memory_order_release);
    return *this;
  }

  // The stored value, or null while nothing was stored.
  std::shared_ptr<const T> get() const { return value_.load(std::memory_order_acquire); }

  // Stores `value` unless a value is already there; returns the value that stays.
  std::shared_ptr<const T> set(T value) const {
    auto fresh = std::make_shared<const T>(std::move(value));
    std::shared_ptr<const T> expected;
    if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
    return expected;
  }

  friend bool operator==(const WriteOnce&, const WriteOnce&) { return true; }

 private:
  mutable std::atomic<std::shared_ptr<const T>> value_;
};

}  // namespace trovane::config
