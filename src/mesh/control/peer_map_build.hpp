#pragma once

// What the last successful peer-map rebuild was, in a header of its own so that the Admin API's
// status can declare it without the hub.

#include <cstdint>

namespace trovane::mesh::control {

struct PeerMapBuild {
  std::uint64_t peer_count = 0;
  std::uint64_t build_micros = 0;
  std::uint64_t built_at_unix_seconds = 0;  // 0: none built yet
};

}  // namespace trovane::mesh::control
