#pragma once

// The direct-path candidates nodes reported, by node, with the epoch that every change raises.

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "commons/net/socket_address.hpp"
#include "mesh/control/records.hpp"

namespace trovane::mesh::control {

struct RegisteredCandidate {
  commons::net::SocketAddress addr;
  std::uint64_t observed_at_unix_seconds = 0;
  wire::CandidateSource source = wire::CandidateSource::SelfReported;
  friend bool operator==(const RegisteredCandidate&, const RegisteredCandidate&) = default;
};

struct DirectEndpointRegistry {
  std::shared_mutex mutex;
  std::unordered_map<NodeId, std::vector<RegisteredCandidate>> candidates;  // under `mutex`
  // Raised on every change of `candidates`.
  std::atomic<std::uint64_t> endpoint_epoch{0};
  std::atomic<std::uint64_t> server_reflexive_candidate_change_total{0};
  // Set while the newest snapshot built from `candidates` is too large for a control frame.
  std::atomic<bool> snapshot_oversized{false};
};

}  // namespace trovane::mesh::control
