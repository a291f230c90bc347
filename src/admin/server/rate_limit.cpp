/*
 * Counts requests per key in one map guarded by a single mutex, so every connection sees the same
 * count for a key.
 */
#include "admin/server/rate_limit.hpp"

#include <limits>

namespace trovane::admin::server {

bool AdminRateLimiter::check(std::string_view key, TimePoint now, std::uint32_t limit) {
  std::lock_guard lock(mutex_);
  // Expired windows are pruned only once the map holds more than 1024 keys. Stale keys below that
  // threshold stay until they are reused.
  if (windows_.size() > kPruneAbove) {
    std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.start > kWindow; });
  }
  auto it = windows_.find(key);
  if (it == windows_.end()) it = windows_.emplace(std::string(key), Window{now, 0}).first;
  Window& w = it->second;
  // A time before the window's start counts into that window. The count saturates at the 32-bit
  // maximum instead of wrapping.
  if (now < w.start || now - w.start < kWindow) {
    if (w.count < std::numeric_limits<std::uint32_t>::max()) ++w.count;
  } else {
    w = Window{now, 1};
  }
  // With a limit of 120, the 121st request within 60 seconds returns false.
  return w.count <= limit;
}

std::size_t AdminRateLimiter::key_count() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

std::string peer_rate_key(std::string_view peer_ip) { return "peer:" + std::string(peer_ip); }
std::string token_rate_key(std::string_view token_hash8) { return "token:" + std::string(token_hash8); }
std::string denied_rate_key(std::string_view peer_ip) { return "denied:" + std::string(peer_ip); }

}  // namespace trovane::admin::server
