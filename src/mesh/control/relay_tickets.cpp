#include "mesh/control/relay_tickets.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <string>
#include <utility>

#include "commons/crypto/hex.hpp"
#include "commons/crypto/node_id.hpp"
#include "mesh/identity/node_identity.hpp"
#include "mesh/wire/signing.hpp"
#include "runtime/clock.hpp"
#include "runtime/log/log.hpp"
#include "runtime/wait_any.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace trovane::mesh::control {

namespace asio = boost::asio;
namespace log = runtime::log;
using namespace boost::asio::experimental::awaitable_operators;
using commons::crypto::node_id_short_hex;
using wire::ControlError;

namespace {

constexpr std::string_view kTarget = "mesh.supervisor.control";

std::optional<runtime::Sender<SessionPush>> current_sender(ControlHub& hub, const NodeId& node,
                                                           std::uint64_t session_id) {
  return hub.sessions().sender_of(node, session_id);
}

}  // namespace

std::expected<std::optional<wire::RelayTicket>, ControlError> issue_relay_ticket(const ControlServer& server,
                                                                                const NodeId& node,
                                                                                std::uint64_t now_unix) {
  auto record = server.store->get_node(node);
  if (!record) {
    log::warn("mesh.control.membership", "control membership lookup failed; closing session",
              {{"event_kind", "mesh_control_membership_failure"},
               {"owner", "control_membership_gate"},
               {"operation", "lookup_node_membership"},
               {"failure_class", "store_error"},
               {"node_id", node_id_short_hex(node)},
               {"error", record.error().message()}});
    return std::unexpected(ControlError(ControlError::Kind::NodeDisabled));
  }
  if (!*record || !(*record)->active()) return std::unexpected(ControlError(ControlError::Kind::NodeDisabled));
  if (server.relay_endpoints.empty()) return std::nullopt;

  wire::RelayTicket ticket;
  const std::string& key_hex = (*record)->wireguard_public_key;
  if (commons::crypto::hex_decode_into(key_hex, ticket.wireguard_public_key).has_value()) {
    return std::unexpected(ControlError(ControlError::Kind::InvalidPublicKey));
  }
  auto epochs = server.store->read_epochs();
  if (!epochs) return std::unexpected(store_error_to_control_error(epochs.error()));

  ticket.node_id = node;
  ticket.relay_id = server.relay_endpoints.front().relay_id;
  ticket.expires_at_unix_seconds = static_cast<std::int64_t>(now_unix) + kRelayTicketLifetime;
  ticket.peer_map_epoch = epochs->last_peer_map_epoch;
  wire::sign_relay_ticket(ticket, server.identity->signing_key());
  return ticket;
}

asio::awaitable<bool> deliver_relay_ticket(ControlHub& hub, NodeId node, std::uint64_t session_id,
                                           wire::RelayTicket ticket) {
  auto sender = current_sender(hub, node, session_id);
  if (!sender) co_return false;
  push::RelayTicket item{std::move(ticket)};
  co_return co_await sender->send(std::move(item));
}

namespace {

class RenewalTask {
 public:
  explicit RenewalTask(RelayTicketRenewal r) : r_(std::move(r)), clock_(*r_.hub->server->clock) {}

  RenewalTask(RenewalTask&&) = default;

  // The task lives in the frame of this coroutine, the only one it keeps while it waits.
  static asio::awaitable<void> run(RenewalTask task) {
    const auto started = task.clock_.steady_now();
    auto next_renewal = started + kRelayTicketRenewalPeriod;
    auto next_check = started + kRelayReattachCheckPeriod;
    while (!task.stopped()) {
      const auto now = task.clock_.steady_now();
      if (now >= next_renewal) {
        // A late tick moves the following ones: the next comes one period after this one.
        next_renewal = now + kRelayTicketRenewalPeriod;
        if (!co_await task.renew()) break;
      } else if (now >= next_check) {
        next_check = now + kRelayReattachCheckPeriod;
        if (!co_await task.check_presence(now)) break;
      } else {
        auto wait = runtime::wait_any(task.clock_, std::min(next_renewal, next_check), task.r_.shutdown.wake_source(),
                                      task.r_.session.wake_source());
        co_await std::move(wait);
      }
    }
  }

 private:
  bool stopped() const { return r_.shutdown.is_cancelled() || r_.session.is_cancelled(); }

  std::uint64_t wall_now() const { return clock_.unix_seconds(); }

  // Delivers unless a token fires first; a delivery that waits for room is abandoned then.
  asio::awaitable<bool> deliver(wire::RelayTicket ticket) {
    auto sent = co_await (r_.shutdown.cancelled() || r_.session.cancelled() ||
                          deliver_relay_ticket(*r_.hub, r_.node_id, r_.session_id, std::move(ticket)));
    co_return sent.index() == 2 && std::get<2>(sent);
  }

  // False when the task is to end.
  asio::awaitable<bool> renew() {
    auto ticket = issue_relay_ticket(*r_.hub->server, r_.node_id, wall_now());
    if (!ticket) {
      if (ticket.error().kind() == ControlError::Kind::NodeDisabled) {
        detach_control_session(*r_.hub, r_.node_id, r_.session_id);
        co_return false;
      }
      log::warn(kTarget, "relay ticket renewal failed",
                {{"event_kind", "mesh_control_relay_ticket_failure"},
                 {"owner", "relay_ticket_renewal_loop"},
                 {"operation", "renew_relay_ticket"},
                 {"failure_class", "ticket_issuance"},
                 {"node_id", node_id_short_hex(r_.node_id)},
                 {"error", ticket.error().message()}});
      co_return true;
    }
    if (!*ticket) co_return true;
    if (!co_await deliver(std::move(**ticket)) && !stopped()) {
      log::debug(kTarget, "relay ticket renewal not delivered because control session is no longer current",
                 {{"node_id", node_id_short_hex(r_.node_id)}, {"session_id", r_.session_id}});
    }
    co_return true;
  }

  asio::awaitable<bool> check_presence(runtime::Clock::SteadyTime now) {
    const bool missing = r_.hub->server->relay_presence.has_relay_session(r_.node_id) == std::optional<bool>(false);
    if (!missing) {
      missing_since_.reset();
      co_return true;
    }
    if (!missing_since_) {
      missing_since_ = now;
      co_return true;
    }
    if (now < *missing_since_ ||
        std::chrono::duration_cast<std::chrono::seconds>(now - *missing_since_).count() <= kRelayMissingGraceSeconds) {
      co_return true;
    }
    missing_since_ = now;
    auto ticket = issue_relay_ticket(*r_.hub->server, r_.node_id, wall_now());
    if (!ticket) {
      if (ticket.error().kind() == ControlError::Kind::NodeDisabled) {
        detach_control_session(*r_.hub, r_.node_id, r_.session_id);
        co_return false;
      }
      log::warn(kTarget, "relay reattach nudge ticket build failed",
                {{"event_kind", "mesh_control_relay_ticket_failure"},
                 {"owner", "relay_ticket_renewal_loop"},
                 {"operation", "build_reattach_ticket"},
                 {"failure_class", "ticket_issuance"},
                 {"node_id", node_id_short_hex(r_.node_id)},
                 {"error", ticket.error().message()}});
      co_return true;
    }
    if (!*ticket) co_return true;
    log::warn(kTarget,
              "control session alive but relay session missing beyond grace; re-pushing relay ticket (reattach nudge)",
              {{"event_kind", "mesh_relay_session_missing"},
               {"owner", "relay_ticket_renewal_loop"},
               {"operation", "reconcile_relay_attachment"},
               {"failure_class", "relay_not_attached"},
               {"node_id", node_id_short_hex(r_.node_id)}});
    if (!co_await deliver(std::move(**ticket)) && !stopped()) {
      log::debug(kTarget, "relay reattach nudge ticket not delivered because control session is no longer current",
                 {{"node_id", node_id_short_hex(r_.node_id)}, {"session_id", r_.session_id}});
    }
    co_return true;
  }

  RelayTicketRenewal r_;
  runtime::Clock& clock_;
  std::optional<runtime::Clock::SteadyTime> missing_since_;
};

}  // namespace

asio::awaitable<void> relay_ticket_renewal_loop(RelayTicketRenewal renewal) {
  RenewalTask task(std::move(renewal));
  return RenewalTask::run(std::move(task));
}

}  // namespace trovane::mesh::control
