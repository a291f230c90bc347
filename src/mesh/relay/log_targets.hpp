#pragma once

// The log targets of the relay role, fixed once (operators filter by them); the roles' wiring
// reports the relay's start under the same constants.

#include <string_view>

namespace trovane::mesh::relay {

// The relay's supervision: start, accept loop, admission, session ends, the UDP receive loop.
inline constexpr std::string_view kRelaySupervisionTarget = "mesh.supervisor.relay";
// The UDP relay: registration, socket buffers, TCP fallback.
inline constexpr std::string_view kUdpRelayTarget = "mesh.relay.udp";
// Socket options of accepted relay TCP streams.
inline constexpr std::string_view kRelayTlsTarget = "mesh.relay.tls";
// The data path between sessions: hub forwarding, reader and writer statistics.
inline constexpr std::string_view kRelayDataPathTarget = "mesh.e2e";

}  // namespace trovane::mesh::relay
