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

// Relay frames: a 4-byte length, then 38 header bytes and the payload.
inline constexpr std::size_t kRelayFrameHeader = 42;
inline constexpr std::uint32_t kRelayFrameLenBase = 38;
inline constexpr std::uint32_t kRelayMaxFrameLen = 4096;
inline constexpr std::size_t kRelayMaxPayload = kRelayMaxFrameLen - kRelayFrameLenBase;  // 4058
inline constexpr std::uint8_t kRelayFrameVersion = 1;

// UDP relay datagrams.
inline constexpr std::string_view kUdpRelayMagic = "ORU1";
inline constexpr std::size_t kUdpRelayNonceLen = 16;

// Relay tickets.
inline constexpr std::int64_t kRelayTicketLifetimeSeconds = 600;
inline constexpr std::int64_t kRelayTicketSkewSeconds = 60;

}  // namespace trovane::mesh::control::wire
