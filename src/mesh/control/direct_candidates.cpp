/*
 * Decides whether a direct-path candidate a node reported may be registered, and returns its
 * parsed socket address. The address must parse and have a nonzero port. An IPv4 address outside
 * the mesh pool must then be private when self-reported, or outside every non-public range when
 * learned through STUN. An IPv6 address must be global unicast, whatever its source.
 */
#include "mesh/control/direct_candidates.hpp"

#include <array>

namespace trovane::mesh::control {
namespace {

using commons::net::IpAddress;
using commons::net::Uint128;

struct V4Range {
  std::uint32_t network;
  std::uint8_t prefix;
  bool contains(std::uint32_t ip) const { return prefix == 0 || (ip >> (32 - prefix)) == (network >> (32 - prefix)); }
};

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

constexpr std::array<V4Range, 3> kPrivate = {{{v4(10, 0, 0, 0), 8}, {v4(172, 16, 0, 0), 12}, {v4(192, 168, 0, 0), 16}}};

// Not reachable from another host's public side: private, loopback, link-local, shared address
// space, "this network", multicast and the reserved block with the broadcast address.
constexpr std::array<V4Range, 9> kNotPublic = {{
    {v4(10, 0, 0, 0), 8},
    {v4(127, 0, 0, 0), 8},
    {v4(172, 16, 0, 0), 12},
    {v4(192, 168, 0, 0), 16},
    {v4(169, 254, 0, 0), 16},
    {v4(224, 0, 0, 0), 4},
    {v4(100, 64, 0, 0), 10},
    {v4(0, 0, 0, 0), 8},
    {v4(240, 0, 0, 0), 4},
}};

template <std::size_t N>
bool in_any(const std::array<V4Range, N>& ranges, std::uint32_t ip) {
  for (const V4Range& r : ranges) {
    if (r.contains(ip)) return true;
  }
  return false;
}

// Global unicast (2000::/3), documentation prefix 2001:db8::/32 excluded.
bool global_v6(const IpAddress& ip) {
  const Uint128 value = ip.value();
  // The top three bits must be 001 (2000::/3). The top 32 bits then must not equal 2001:0db8.
  if ((value >> 125) != 1) return false;
  return (value >> 96) != 0x20010db8;
}

}  // namespace

std::expected<commons::net::SocketAddress, CandidateRejection> judge_direct_candidate(
    const wire::ReportedDirectCandidate& candidate, const store::Ipv4Network& pool) {
  auto parsed = commons::net::parse_socket_address(candidate.addr);
  // A parse failure is the only case reported as InvalidAddress.
  if (!parsed) return std::unexpected(CandidateRejection{CandidateRejection::Kind::InvalidAddress, "invalid socket address syntax"});
  commons::net::SocketAddress address = *parsed;
  const bool self_reported = candidate.source == wire::CandidateSource::SelfReported;
  bool ok = address.port != 0;
  if (ok && address.ip.is_v4()) {
    const std::uint32_t ip = address.ip.v4_bits();
    ok = !pool.contains(ip) && (self_reported ? in_any(kPrivate, ip) : !in_any(kNotPublic, ip));
  } else if (ok) {
    ok = global_v6(address.ip);
  }
  if (!ok) {
    // Every other refusal is reported by source, with empty error text.
    return std::unexpected(CandidateRejection{self_reported ? CandidateRejection::Kind::RejectedSelfReported
                                                            : CandidateRejection::Kind::RejectedServerReflexive,
                                              {}});
  }
  return address;
}

}  // namespace trovane::mesh::control
