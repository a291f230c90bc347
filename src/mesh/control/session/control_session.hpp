#pragma once

// A control session: everything that happens on one control connection after its TLS handshake.
// The protocol handshake under its deadline, the attach to the hub, the first sends (the first
// relay ticket, then the signed ACL and peer-map snapshots of the post-join broadcast), the session
// loop with the relay ticket renewals, and at the end the hub's SessionClosed event and one end
// event in the log.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mesh/control/control_hub.hpp"
#include "mesh/control/control_server.hpp"
#include "mesh/control/session/control_listener.hpp"
#include "mesh/transport/tls_transport.hpp"
#include "runtime/clock.hpp"

namespace trovane::mesh::control::session {

// Where relay tickets plug into a session: the first ticket, issued right after the attach with
// the session's start time as "now", and the renewals (`control::RelayTicketRenewal`) that the
// session loop runs from then on. An empty `issue` issues no ticket; without `renew` nothing is
// renewed.
struct SessionTicketHooks {
  // A ticket, none (the control has no relay), or why not; NodeDisabled closes the session.
  using IssueFn = std::function<std::expected<std::optional<wire::RelayTicket>, wire::ControlError>(
      const control::ControlServer& server, const control::NodeId& node, std::uint64_t now_unix)>;
  IssueFn issue;
  bool renew = false;
};

struct ControlSessionContext {
  std::shared_ptr<const control::ControlServer> server;
  std::shared_ptr<control::ControlHub> hub;
  SessionTicketHooks tickets;
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
};

// The hooks of a control that serves relay tickets: the first ticket from `issue_relay_ticket`,
// and the renewals of `control::RelayTicketRenewal` on the server's clock.
SessionTicketHooks relay_ticket_hooks();

// The listener's session function: the session on a stream whose TLS handshake and ALPN check
// succeeded, with `context` shared by every session of the listener; `start` is the connection
// task's start instant. The handshake slot is released when the protocol handshake ends. Returns
// when the session has ended and the connection is closed. Runs on the connection task's strand
// (or a loop one thread runs), which the session's reader and loop share.
ControlSessionFn control_session_fn(ControlSessionContext context);

}  // namespace trovane::mesh::control::session
