/*
 * Issues signed relay tickets and keeps a session's tickets fresh. issue_relay_ticket checks that
 * the node exists and is active, then builds a ticket for the first relay endpoint, stamped with
 * the store's current peer-map epoch and signed with the server's key. RelayTicketRenewal is
 * polled through due and run: it renews on a fixed period and, on a second period, checks whether
 * the node lacks a relay session, re-pushing a ticket once that lasts beyond a grace period. A
 * disabled node detaches the control session and ends the renewal for good, and tickets are
 * returned only while the session is still current.
 */
#include "mesh/control/relay_tickets.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "commons/crypto/hex.hpp"
#include "commons/crypto/node_id.hpp"
#include "mesh/control/log_targets.hpp"
#include "mesh/identity/node_identity.hpp"
#include "mesh/store/log_targets.hpp"
#include "mesh/wire/signing.hpp"
#include "runtime/clock.hpp"
#include "runtime/log/log.hpp"

namespace trovane::mesh::control {

namespace log = runtime::log;
using commons::crypto::node_id_short_hex;
using wire::ControlError;

namespace {

constexpr std::string_view kTarget = store::kControlSupervisionTarget;

}  // namespace

std::expected<std::optional<wire::RelayTicket>, ControlError> issue_relay_ticket(const ControlServer& server,
                                                                                const NodeId& node,
                                                                                std::uint64_t now_unix) {
  // A store failure, a missing node and an inactive node all give NodeDisabled. Only the store
  // failure is logged.
  auto record = server.store->get_node(node);
  if (!record) {
    log::warn(kMembershipTarget, "control membership lookup failed; closing session",
              {{"event_kind", "mesh_control_membership_failure"},
               {"owner", "control_membership_gate"},
               {"operation", "lookup_node_membership"},
               {"failure_class", "store_error"},
               {"node_id", node_id_short_hex(node)},
               {"error", record.error().message()}});
    return std::unexpected(ControlError(ControlError::Kind::NodeDisabled));
  }
  if (!*record || !(*record)->active()) return std::unexpected(ControlError(ControlError::Kind::NodeDisabled));
  // With no relay endpoints there is nothing to issue: success with no ticket.
  if (server.relay_endpoints.empty()) return std::nullopt;

  wire::RelayTicket ticket;
  const std::string& key_hex = (*record)->wireguard_public_key;
  // The key is decoded straight into the ticket, and any value returned by hex_decode_into ends
  // issuance with InvalidPublicKey.
  if (commons::crypto::hex_decode_into(key_hex, ticket.wireguard_public_key).has_value()) {
    return std::unexpected(ControlError(ControlError::Kind::InvalidPublicKey));
  }
  auto epochs = server.store->read_epochs();
  if (!epochs) return std::unexpected(store_error_to_control_error(epochs.error()));

  ticket.node_id = node;
  ticket.relay_id = server.relay_endpoints.front().relay_id;
  // The expiry is absolute: the issue time plus kRelayTicketLifetime seconds.
  ticket.expires_at_unix_seconds = static_cast<std::int64_t>(now_unix) + kRelayTicketLifetime;
  ticket.peer_map_epoch = epochs->last_peer_map_epoch;
  // Signed after every field is set.
  wire::sign_relay_ticket(ticket, server.identity->signing_key());
  return ticket;
}

RelayTicketRenewal::RelayTicketRenewal(runtime::Clock::SteadyTime started)
    : next_renewal_(started + kRelayTicketRenewalPeriod), next_check_(started + kRelayReattachCheckPeriod) {}

runtime::Clock::SteadyTime RelayTicketRenewal::due() const {
  // An ended renewal reports the largest time point, so it is never due again.
  return ended_ ? runtime::Clock::SteadyTime::max() : std::min(next_renewal_, next_check_);
}

std::optional<wire::RelayTicket> RelayTicketRenewal::run(ControlHub& hub, const NodeId& node, std::uint64_t session_id,
                                                         runtime::Clock::SteadyTime now) {
  if (ended_) return std::nullopt;
  // At most one action runs per call, and renewal wins when both are due.
  if (now >= next_renewal_) {
    // A late tick moves the following ones: the next comes one period after this one.
    next_renewal_ = now + kRelayTicketRenewalPeriod;
    return renew(hub, node, session_id);
  }
  if (now >= next_check_) {
    // The check is rescheduled from now, the same way renewal is.
    next_check_ = now + kRelayReattachCheckPeriod;
    return check_presence(hub, node, session_id, now);
  }
  return std::nullopt;
}

std::optional<wire::RelayTicket> RelayTicketRenewal::renew(ControlHub& hub, const NodeId& node,
                                                           std::uint64_t session_id) {
  auto ticket = issue(hub, node, session_id, {"relay ticket renewal failed", "renew_relay_ticket"});
  if (!ticket) return std::nullopt;
  return deliverable(hub, node, session_id, std::move(*ticket),
                     "relay ticket renewal not delivered because control session is no longer current");
}

std::optional<wire::RelayTicket> RelayTicketRenewal::check_presence(ControlHub& hub, const NodeId& node,
                                                                    std::uint64_t session_id,
                                                                    runtime::Clock::SteadyTime now) {
  // Only a definite false counts as missing; an unknown answer clears the mark like a present
  // session.
  const bool missing = hub.server->relay_presence.has_relay_session(node) == std::optional<bool>(false);
  if (!missing) {
    missing_since_.reset();
    return std::nullopt;
  }
  // The first miss only starts the grace period.
  if (!missing_since_) {
    missing_since_ = now;
    return std::nullopt;
  }
  // Waits while the gap is at most kRelayMissingGraceSeconds whole seconds, or when now is earlier
  // than the mark.
  if (now < *missing_since_ ||
      std::chrono::duration_cast<std::chrono::seconds>(now - *missing_since_).count() <= kRelayMissingGraceSeconds) {
    return std::nullopt;
  }
  // The mark is moved to now, so another nudge waits a full grace period again.
  missing_since_ = now;
  auto ticket = issue(hub, node, session_id, {"relay reattach nudge ticket build failed", "build_reattach_ticket"});
  if (!ticket) return std::nullopt;
  log::warn(kTarget,
            "control session alive but relay session missing beyond grace; re-pushing relay ticket (reattach nudge)",
            {{"event_kind", "mesh_relay_session_missing"},
             {"owner", "relay_ticket_renewal_loop"},
             {"operation", "reconcile_relay_attachment"},
             {"failure_class", "relay_not_attached"},
             {"node_id", node_id_short_hex(node)}});
  return deliverable(hub, node, session_id, std::move(*ticket),
                     "relay reattach nudge ticket not delivered because control session is no longer current");
}

std::optional<wire::RelayTicket> RelayTicketRenewal::issue(ControlHub& hub, const NodeId& node,
                                                           std::uint64_t session_id, const IssueFailure& failure) {
  auto ticket = issue_relay_ticket(*hub.server, node, hub.clock().unix_seconds());
  if (!ticket) {
    // A disabled node ends the control session, and ended_ stops all further renewals and checks.
    if (ticket.error().kind() == ControlError::Kind::NodeDisabled) {
      detach_control_session(hub, node, session_id);
      ended_ = true;
      return std::nullopt;
    }
    log::warn(kTarget, failure.message,
              {{"event_kind", "mesh_control_relay_ticket_failure"},
               {"owner", "relay_ticket_renewal_loop"},
               {"operation", failure.operation},
               {"failure_class", "ticket_issuance"},
               {"node_id", node_id_short_hex(node)},
               {"error", ticket.error().message()}});
    return std::nullopt;
  }
  // Success without a ticket, when no relay endpoints are configured, yields nothing and logs
  // nothing.
  if (!*ticket) return std::nullopt;
  return std::move(**ticket);
}

std::optional<wire::RelayTicket> RelayTicketRenewal::deliverable(ControlHub& hub, const NodeId& node,
                                                                 std::uint64_t session_id, wire::RelayTicket ticket,
                                                                 std::string_view dropped_message) {
  // A ticket built for a session that has since been replaced is dropped rather than returned.
  if (!is_current_session(hub, node, session_id)) {
    log::debug(kTarget, dropped_message, {{"node_id", node_id_short_hex(node)}, {"session_id", session_id}});
    return std::nullopt;
  }
  return ticket;
}

}  // namespace trovane::mesh::control
