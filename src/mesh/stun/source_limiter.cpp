/*
 * Keeps one token bucket per source address under a single mutex; allow spends a token per
 * request, creating the bucket on first sight.
 */
#include "mesh/stun/source_limiter.hpp"

namespace trovane::mesh::stun {

bool StunSourceLimiter::allow(const commons::net::IpAddress& source, TimePoint now) {
  const std::lock_guard lock(mutex_);
  auto it = entries_.find(source);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxEntries) {
      // A full table triggers an idle sweep at most once per kPruneInterval; within that second a
      // new address is refused outright.
      if (!last_prune_ || now - *last_prune_ >= kPruneInterval) {
        std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.last_seen >= kIdleAfter; });
        last_prune_ = now;
      }
      if (entries_.size() >= kMaxEntries) return false;
    }
    it = entries_.emplace(source, Entry{runtime::TokenBucket(capacity_, refill_, now), now}).first;
  }
  it->second.last_seen = now;
  return it->second.bucket.try_take(now);
}

std::size_t StunSourceLimiter::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace trovane::mesh::stun
