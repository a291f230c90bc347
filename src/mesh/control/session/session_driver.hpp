#pragma once

// The loop of an established control session: it reads the node's frames and forwards what they
// report to the hub event loop, writes what the hub pushes, paces signed snapshots (session
// bucket, then hub-wide bucket) and route advertisements (a bucket of their own), and ends the
// session when the node leaves, the peer closes, a write fails, no heartbeat frame came for 90
// seconds, or the push queue closes. It also runs the session's relay ticket renewals.
//
// The node's frames are read by a task of their own, so that a frame arriving in pieces is never
// abandoned halfway when a push wakes the loop; the reader and the loop share the stream and must
// therefore run on one strand (the executor the driver is awaited on).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh/control/control_hub.hpp"
#include "mesh/control/records.hpp"
#include "mesh/control/relay_tickets.hpp"
#include "mesh/transport/tls_transport.hpp"
#include "runtime/channel.hpp"

namespace trovane::mesh::control::session {

inline constexpr std::chrono::seconds kHeartbeatTimeout{90};
// Each accepted advertisement costs a store write and a broadcast to every session.
inline constexpr double kRouteAdvertiseCapacity = 3.0;
inline constexpr double kRouteAdvertiseRefillPerSecond = 0.2;

struct SessionDriverSetup {
  transport::TlsStream& stream;
  // The reader the handshake used; it goes on with the next frame.
  transport::ControlFrameReader& reader;
  std::shared_ptr<ControlHub> hub;
  NodeId node_id;
  std::uint64_t session_id = 0;
  const std::vector<std::string>& capabilities;
  runtime::Receiver<SessionPush>& push_rx;
  // Items taken out of the push queue before the loop started; handled first, in order.
  std::vector<SessionPush> first_items;
  // The relay ticket renewals the loop runs, if any: a renewed ticket goes out behind what the push
  // queue held when it came due, as if it had been queued then.
  std::optional<RelayTicketRenewal>& renewal;
};

// Runs the session until it ends and returns why. The stream's socket is closed before it returns
// and the frame reader has stopped; the hub is not told (the caller sends SessionClosed). `setup`
// stays with the caller, which awaits the driver at once: a copy would take room in the frame of
// every live session.
boost::asio::awaitable<SessionEndReason> drive_control_session(SessionDriverSetup& setup);

}  // namespace trovane::mesh::control::session
