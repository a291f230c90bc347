#pragma once

// Fixed values of the mesh control and relay protocols. The signing labels are part of every
// signature ever made: they never change.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace trovane::mesh::control::wire {

inline constexpr std::string_view kControlAlpn = "trovane-mesh-control/1";
inline constexpr std::string_view kRelayAlpn = "trovane-mesh-relay/1";
static_assert(kControlAlpn.size() == 22 && kRelayAlpn.size() == 20);

// Largest control frame body, in both directions; a body of exactly this size is valid.
inline constexpr std::uint32_t kMaxControlFrameBody = 1u << 20;
inline constexpr std::size_t kControlFramePrefix = 4;
inline constexpr std::chrono::seconds kControlWriteTimeout{10};

inline constexpr std::string_view kRelayTicketSigningLabel = "trovane-mesh-relay-ticket-signing/v1";
inline constexpr std::string_view kPeerMapSigningLabel = "trovane-mesh-peer-map-snapshot-signing/v1";
inline constexpr std::string_view kAclSnapshotSigningLabel = "trovane-mesh-acl-snapshot-signing/v1";
inline constexpr std::string_view kDirectEndpointSigningLabel = "trovane-mesh-direct-endpoint-snapshot-signing/v1";
static_assert(kRelayTicketSigningLabel.size() == 36);
static_assert(kPeerMapSigningLabel.size() == 41);
static_assert(kAclSnapshotSigningLabel.size() == 36);
static_assert(kDirectEndpointSigningLabel.size() == 48);
inline constexpr std::uint32_t kSigningFormatVersion = 1;

// Domain separation of the ACL policy fingerprint the control store keeps; a different label would
// read as a changed policy.
inline constexpr std::string_view kAclPolicyFingerprintLabel = "trovane-mesh/acl-policy-fingerprint/v1";
static_assert(kAclPolicyFingerprintLabel.size() == 38);

// HKDF info texts of the node identity: every node derives its keys from its seed with these, so
// changing one changes every node's keys and id.
inline constexpr std::string_view kIdentitySigningKeyLabel = "trovane-mesh-node-ed25519-secret/v1";
inline constexpr std::string_view kIdentityWireguardKeyLabel = "trovane-mesh-node-wireguard-secret/v1";
static_assert(kIdentitySigningKeyLabel.size() == 35);
static_assert(kIdentityWireguardKeyLabel.size() == 37);

// Domain separation of the join-code checksum; codes are only exchanged between builds sharing it.
inline constexpr std::string_view kJoinCodeChecksumLabel = "trovane-mesh-join-code-checksum/v1";
static_assert(kJoinCodeChecksumLabel.size() == 34);

// The SOFTWARE value of every STUN Binding request a node sends and of every response the control
// role's STUN service answers with; a request without exactly these bytes gets no answer.
inline constexpr std::string_view kStunSoftwareTag = "trovane-stun";
static_assert(kStunSoftwareTag.size() == 12);

// Relay tickets.
inline constexpr std::int64_t kRelayTicketLifetimeSeconds = 600;
inline constexpr std::int64_t kRelayTicketSkewSeconds = 60;

}  // namespace trovane::mesh::control::wire
