#pragma once

// Relay tickets: the signed pass with which a node opens the relay. The control issues one when a
// session starts and renews it from a task of its own for as long as the session lives: every
// 480 s, and at once when the node, although connected here, has had no relay session for more
// than 29 s (the reattach nudge). Issuing doubles as the membership gate: a node that is missing
// from the store or disabled gets no ticket and loses its session.
//
// How a control session uses this, right after it attached:
//
//   auto first = issue_relay_ticket(*server, node, session_started_unix);
//   // NodeDisabled: detach and return; another error: log and go on without a ticket.
//   // A ticket goes out before anything queued for the session (the session driver does this).
//   runtime::ShutdownToken session_token;  // a fresh root, cancelled when the session ends
//   auto renewal = runtime::spawn_task(executor, [r = RelayTicketRenewal{...}]() {
//     return relay_ticket_renewal_loop(r);
//   });
//   ...
//   session_token.cancel();
//   co_await renewal.join();

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "mesh/control/control_hub.hpp"
#include "mesh/control/control_server.hpp"
#include "mesh/wire/errors.hpp"
#include "mesh/wire/messages.hpp"
#include "runtime/shutdown_token.hpp"

namespace trovane::mesh::control {

inline constexpr std::int64_t kRelayTicketLifetime = 600;  // seconds after the "now" of issue
inline constexpr std::chrono::seconds kRelayTicketRenewalPeriod{480};
inline constexpr std::chrono::seconds kRelayReattachCheckPeriod{15};
// A node counts as missing from the relay once more whole seconds than this have passed since it
// was first seen without a relay session.
inline constexpr std::int64_t kRelayMissingGraceSeconds = 29;

// A ticket for `node` expiring at `now_unix` + 600, signed with the control's key; nothing when
// the control has no relay endpoint. Errors: NodeDisabled for a node that is missing, disabled or
// whose lookup failed (the lookup failure is logged here); InvalidPublicKey for a stored
// WireGuard key that is not 64 hexadecimal characters; the mapped store error when the epochs
// cannot be read.
std::expected<std::optional<wire::RelayTicket>, wire::ControlError> issue_relay_ticket(const ControlServer& server,
                                                                                      const NodeId& node,
                                                                                      std::uint64_t now_unix);

// Queues the ticket into the push queue of the node's session `session_id`, waiting for room.
// False when that session is no longer the node's current one or its queue has closed; the ticket
// is then dropped. No hub lock is held while it waits.
boost::asio::awaitable<bool> deliver_relay_ticket(ControlHub& hub, NodeId node, std::uint64_t session_id,
                                                  wire::RelayTicket ticket);

// What one session's renewal task works with.
struct RelayTicketRenewal {
  NodeId node_id;
  std::uint64_t session_id = 0;
  // Fires at shutdown.
  runtime::ShutdownToken shutdown;
  // Cancelled by the session when it ends; the session then joins the task.
  runtime::ShutdownToken session;
  std::shared_ptr<ControlHub> hub;  // its server gives the store, the key, the relays and the clock
};

// The renewal task body: renews every 480 s and checks relay presence every 15 s (both intervals
// on the server's clock; a late tick moves the following ones later). Ends when either token
// fires, or after detaching the session of a node that is no longer eligible.
boost::asio::awaitable<void> relay_ticket_renewal_loop(RelayTicketRenewal renewal);

}  // namespace trovane::mesh::control
