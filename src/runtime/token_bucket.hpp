#pragma once

// A token-bucket rate limiter: up to `capacity` tokens, refilled at `refill_per_second`, one token
// per admitted event. Time comes from the caller (a monotonic instant), so tests drive it without
// sleeping. Not synchronised: each bucket belongs to one task or sits behind its owner's lock.

#include <chrono>

namespace trovane::runtime {

class TokenBucket {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Starts full, with its last refill at `now`.
  TokenBucket(double capacity, double refill_per_second, TimePoint now)
      : capacity_(capacity), tokens_(capacity), refill_per_second_(refill_per_second), last_refill_(now) {}

  // Refills for the time since the last refill (an instant not later than it refills nothing),
  // then takes one token when at least one whole token is there. A refused take changes nothing
  // beyond the refill.
  bool try_take(TimePoint now) {
    refill(now);
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
  }

  // Takes one token even when there is none yet, and returns when it is paid for: `now` when a
  // whole token was there, else the moment the refill has made up the shortfall. Until then the
  // bucket holds less than nothing, so later takes and reservations queue behind this one in the
  // order they came, and `try_take` refuses.
  TimePoint reserve(TimePoint now) {
    refill(now);
    const double before = tokens_;
    tokens_ -= 1.0;
    if (before >= 1.0) return last_refill_;
    const auto wait = std::chrono::duration<double>((1.0 - before) / refill_per_second_);
    return last_refill_ + std::chrono::ceil<TimePoint::duration>(wait);
  }

  double capacity() const { return capacity_; }
  double tokens() const { return tokens_; }
  double refill_per_second() const { return refill_per_second_; }
  TimePoint last_refill() const { return last_refill_; }

 private:
  // For the time since the last refill (an instant not later than it refills nothing).
  void refill(TimePoint now) {
    if (now <= last_refill_) return;
    const double elapsed = std::chrono::duration<double>(now - last_refill_).count();
    const double refilled = tokens_ + elapsed * refill_per_second_;
    tokens_ = refilled < capacity_ ? refilled : capacity_;
    last_refill_ = now;
  }

  double capacity_;
  double tokens_;
  double refill_per_second_;
  TimePoint last_refill_;
};

}  // namespace trovane::runtime
