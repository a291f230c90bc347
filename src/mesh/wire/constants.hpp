#pragma once

// Fixed values of the mesh control protocol. Its signing labels live with every other label in
// commons/crypto/labels.hpp; the relay's own values with the relay code (mesh/relay/relay_frame.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace trovane::mesh::wire {

inline constexpr std::string_view kControlAlpn = "trovane-mesh-control/1";
static_assert(kControlAlpn.size() == 22);

// Largest control frame body, in both directions; a body of exactly this size is valid.
inline constexpr std::uint32_t kMaxControlFrameBody = 1u << 20;
inline constexpr std::size_t kControlFramePrefix = 4;
inline constexpr std::chrono::seconds kControlWriteTimeout{10};

// The version written after the label in every signed byte string.
inline constexpr std::uint32_t kSigningFormatVersion = 1;

// The SOFTWARE value of every STUN Binding request a node sends and of every response the control
// role's STUN service answers with; a request without exactly these bytes gets no answer.
inline constexpr std::string_view kStunSoftwareTag = "trovane-stun";
static_assert(kStunSoftwareTag.size() == 12);

// Relay tickets.
inline constexpr std::int64_t kRelayTicketLifetimeSeconds = 600;
inline constexpr std::int64_t kRelayTicketSkewSeconds = 60;

}  // namespace trovane::mesh::wire
