#pragma once

// Relay tickets: the signed pass with which a node opens the relay. The control issues one when a
// session starts and renews it for as long as the session lives: every 480 s, and at once when the
// node, although connected here, has had no relay session for more than 29 s (the reattach nudge).
// Issuing doubles as the membership gate: a node that is missing from the store or disabled gets
// no ticket and loses its session.
//
// How a control session uses this, right after it attached:
//
//   auto first = issue_relay_ticket(*server, node, session_started_unix);
//   // NodeDisabled: detach and return; another error: log and go on without a ticket.
//   // A ticket goes out before anything queued for the session (the session driver does this).
//   RelayTicketRenewal renewal(clock.steady_now());
//   // The session's loop wakes at renewal.due() and sends what renewal.run(...) returns.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "mesh/control/control_hub.hpp"
#include "mesh/control/control_server.hpp"
#include "mesh/wire/errors.hpp"
#include "mesh/wire/messages.hpp"
#include "runtime/clock.hpp"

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

// One session's renewals and reattach checks, run by the session's own loop: it says when it is
// next due and, at that time, does what is due. A task of its own would keep a coroutine frame, a
// timer and a wait on two tokens for every live session, all to wake a few times an hour.
class RelayTicketRenewal {
 public:
  // `started`: when the session attached. The first renewal comes 480 s later, the first check 15 s.
  explicit RelayTicketRenewal(runtime::Clock::SteadyTime started);

  // When run() next has work; never once the node lost its session here.
  runtime::Clock::SteadyTime due() const;

  // Does what is due at `now` for the session `session_id` of `node`: the renewal (every 480 s;
  // a late one moves the ones after it), else the relay presence check (every 15 s; a node missing
  // from the relay beyond the grace period gets a ticket at once). Returns the ticket to send when
  // the session is still the node's current one. A node that is no longer eligible has its
  // session detached (its loop then reads the Close) and nothing is due any more.
  std::optional<wire::RelayTicket> run(ControlHub& hub, const NodeId& node, std::uint64_t session_id,
                                       runtime::Clock::SteadyTime now);

 private:
  std::optional<wire::RelayTicket> renew(ControlHub& hub, const NodeId& node, std::uint64_t session_id);
  std::optional<wire::RelayTicket> check_presence(ControlHub& hub, const NodeId& node, std::uint64_t session_id,
                                                  runtime::Clock::SteadyTime now);
  // How a failed issue is logged.
  struct IssueFailure {
    std::string_view message;
    std::string_view operation;
  };
  // A ticket issued now, or none: a node no longer eligible has its session detached and ends the
  // renewals; another failure is logged.
  std::optional<wire::RelayTicket> issue(ControlHub& hub, const NodeId& node, std::uint64_t session_id,
                                         const IssueFailure& failure);
  // The ticket, unless the session is no longer the node's current one; it is dropped then.
  static std::optional<wire::RelayTicket> deliverable(ControlHub& hub, const NodeId& node, std::uint64_t session_id,
                                                      wire::RelayTicket ticket, std::string_view dropped_message);

  runtime::Clock::SteadyTime next_renewal_;
  runtime::Clock::SteadyTime next_check_;
  std::optional<runtime::Clock::SteadyTime> missing_since_;
  bool ended_ = false;
};

}  // namespace trovane::mesh::control
