#pragma once

// The relay hub's forwarding counters, in a header of their own so that the Admin API's status
// document can declare them without the hub.

#include <cstdint>

namespace trovane::mesh::relay {

struct RelayHubCounters {
  std::uint64_t sessions_total = 0;
  std::uint64_t max_conns_rejected = 0;
  std::uint64_t enqueued_control = 0;
  std::uint64_t enqueued_data = 0;
  std::uint64_t no_session = 0;
  std::uint64_t rate_limited = 0;
  std::uint64_t queue_full_control = 0;
  std::uint64_t queue_full_data = 0;
};

}  // namespace trovane::mesh::relay
