#pragma once

#include <atomic>
#include <cstdint>

namespace trovane::mesh::stun {

// What the STUN service has answered and dropped, shared by every STUN socket of the process.
struct StunServerCounters {
  std::atomic<std::uint64_t> binding_success_total{0};
  std::atomic<std::uint64_t> rate_limited_total{0};
  std::atomic<std::uint64_t> dropped_malformed_total{0};
  std::atomic<std::uint64_t> dropped_non_trovane_usage_total{0};
};

}  // namespace trovane::mesh::stun
