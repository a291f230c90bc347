#pragma once

// The STUN service's answer budget per source IP address, shared by all its sockets: a bucket of
// 32 answers refilled at 16 per second per address, in a table of at most 8192 addresses. A full
// table refuses new addresses until some entry has been idle for 120 s; the prune that finds them
// runs at most once per second, and only when a new address meets a full table.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

#include "commons/net/ip_address.hpp"
#include "runtime/token_bucket.hpp"

namespace trovane::mesh::stun {

class StunSourceLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr double kCapacity = 32.0;
  static constexpr double kRefillPerSecond = 16.0;
  static constexpr std::size_t kMaxEntries = 8192;
  static constexpr std::chrono::seconds kIdleAfter{120};
  static constexpr std::chrono::seconds kPruneInterval{1};

  StunSourceLimiter() = default;
  // Another budget per address (benchmarks raise it); the table's bounds stay.
  StunSourceLimiter(double capacity, double refill_per_second) : capacity_(capacity), refill_(refill_per_second) {}

  // Whether a request from `source` at `now` may be answered.
  bool allow(const commons::net::IpAddress& source, TimePoint now);

  std::size_t size() const;

 private:
  struct Entry {
    runtime::TokenBucket bucket;
    TimePoint last_seen;
  };

  double capacity_ = kCapacity;
  double refill_ = kRefillPerSecond;
  mutable std::mutex mutex_;
  std::map<commons::net::IpAddress, Entry> entries_;
  std::optional<TimePoint> last_prune_;
};

}  // namespace trovane::mesh::stun
