#pragma once

// Fixed 60-second windows of request counts per key, shared by every connection of the Admin
// API. Keys: "peer:{ip}" for the authorised requests of one address, "token:{token_hash8}" for
// those of one bearer token, and "denied:{ip}" for the requests of one address that failed
// authorisation. Failed attempts never count against the first two, so nobody on the host can
// lock the operator out by flooding the loopback address with bad tokens.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "commons/crypto/keyed_hash.hpp"

namespace trovane::admin::server {

class AdminRateLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::size_t kPruneAbove = 1024;

  // Counts one request under `key` at `now`; true while the window's count stays within `limit`.
  // Refused requests count too, and the window does not move while they are refused.
  bool check(std::string_view key, TimePoint now, std::uint32_t limit);

  std::size_t key_count() const;

 private:
  struct Window {
    TimePoint start;
    std::uint32_t count = 0;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Window, commons::crypto::KeyedStringHash, std::equal_to<>> windows_;
};

std::string peer_rate_key(std::string_view peer_ip);
std::string token_rate_key(std::string_view token_hash8);
std::string denied_rate_key(std::string_view peer_ip);

}  // namespace trovane::admin::server
