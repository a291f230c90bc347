#pragma once

// Which direct-path candidates a node may report. A self-reported candidate must be a private
// IPv4 address outside the mesh pool or a global IPv6 address; a server-reflexive one (learned
// through STUN) must be a routable public address: no private, loopback, link-local, shared
// (100.64.0.0/10, carrier-grade NAT), "this network" (0.0.0.0/8), multicast or reserved
// (240.0.0.0/4, broadcast included) IPv4 address, none inside the pool. Port 0 is never valid.

#include <expected>
#include <string>

#include "commons/net/socket_address.hpp"
#include "mesh/store/store_error.hpp"
#include "mesh/wire/messages.hpp"

namespace trovane::mesh::control {

struct CandidateRejection {
  enum class Kind : std::uint8_t { InvalidAddress, RejectedSelfReported, RejectedServerReflexive };
  Kind kind = Kind::InvalidAddress;
  std::string error;  // InvalidAddress: the parse error's text
};

// The candidate's socket address when the node may report it.
std::expected<commons::net::SocketAddress, CandidateRejection> judge_direct_candidate(
    const wire::ReportedDirectCandidate& candidate, const store::Ipv4Network& pool);

}  // namespace trovane::mesh::control
