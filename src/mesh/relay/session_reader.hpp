#pragma once

// The reader task of an admitted relay session: takes relay frames off the session's TLS stream,
// hands WireGuard frames to the hub and completes UDP relay registrations. Include only where
// relay sessions run (brings in Asio's TLS layer).

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "mesh/relay/relay_hub.hpp"
#include "mesh/relay/session_stats.hpp"
#include "mesh/relay/tls_transport.hpp"

namespace trovane::mesh::relay {

namespace udp_relay {
class UdpRelaySidecar;
}

// Runs until the stream ends or fails, a frame is refused, or a frame kind or payload is not
// allowed on an established session; never ends without a reason. `reader` may already hold
// bytes of the session. Statistics are reported at the end, also when the task is aborted.
boost::asio::awaitable<RelaySessionEndReason> relay_session_reader(RelayFrameReader& reader, NodeId node,
                                                                   SessionId session, std::shared_ptr<RelayHub> hub,
                                                                   std::shared_ptr<udp_relay::UdpRelaySidecar> sidecar);

}  // namespace trovane::mesh::relay
