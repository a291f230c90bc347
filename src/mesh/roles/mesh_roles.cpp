/*
 * Builds the control and relay components of a mesh server from settings, without starting them.
 * The role list is parsed first, and an edge role is refused before anything else happens. The
 * control role opens the control store and wires a server, hub, pushers, endpoint registry and
 * STUN counters around it. The relay role gets a hub and a membership view that reads that same
 * store. With both roles present, the control reaches the relay hub through an evictor and a
 * presence query. require_roles_connected then verifies every such link, ending the process if one
 * is missing.
 */
#include "mesh/roles/mesh_roles.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "commons/exit_status.hpp"
#include "mesh/control/peer_map_limit.hpp"
#include "mesh/roles/hub_slots.hpp"
#include "mesh/roles/log_targets.hpp"
#include "mesh/store/open_store.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/log/log.hpp"

namespace trovane::mesh::roles {

namespace {

using E = SupervisorBuildError;
using store::OpenControlStoreError;

// Fills only kind, name and field, leaving the role list, path and cause empty, which suits the
// role and missing-setting errors.
std::unexpected<E> fail(E::Kind kind, std::string name, std::string field = {}) {
  E e;
  e.kind = kind;
  e.name = std::move(name);
  e.field = std::move(field);
  return std::unexpected(std::move(e));
}

// An empty set and a disallowed set both become InvalidRoleSet. The role name and role list are
// copied for every kind, so each message finds the field it prints.
E from_role_set_error(const config::RoleSetError& error) {
  using K = config::RoleSetError::Kind;
  E e;
  switch (error.kind) {
    case K::Empty: e.kind = E::Kind::InvalidRoleSet; break;
    case K::UnknownRole: e.kind = E::Kind::UnknownRole; break;
    case K::UnsupportedRole: e.kind = E::Kind::UnsupportedRole; break;
    case K::DuplicateRole: e.kind = E::Kind::DuplicateRole; break;
    case K::NotAllowed: e.kind = E::Kind::InvalidRoleSet; break;
  }
  e.name = error.role;
  e.roles = error.roles;
  return e;
}

E from_store_error(const OpenControlStoreError& error) {
  using K = OpenControlStoreError::Kind;
  E e;
  switch (error.kind) {
    // A missing store field is reported as a control-role config gap, with no path or cause, since
    // no file was involved.
    case K::MissingField:
      e.kind = E::Kind::NetworkConfigMissing;
      e.name = "control";
      e.field = error.field;
      return e;
    case K::Open: e.kind = E::Kind::ControlStoreOpen; break;
    case K::AclReconcile: e.kind = E::Kind::AclReconcile; break;
    case K::JoinTokenSetup: e.kind = E::Kind::JoinTokenPolicy; break;
  }
  // For the other kinds, the path and the error text are carried so the message can name the store
  // file.
  e.path = error.path.string();
  e.cause = error.error.message();
  return e;
}

// Membership read from the control store at every question (never cached).
class StoreRelayMembership final : public relay::RelayMembership {
 public:
  explicit StoreRelayMembership(std::shared_ptr<store::ControlStore> store) : store_(std::move(store)) {}
  // A store read error rejects the node and logs a warning on every call, since nothing is cached.
  // A node absent from the store is rejected silently. Only a present record that is active admits
  // the node.
  bool is_active_node(const NodeId& node) override {
    auto record = store_->get_node(node);
    if (!record) {
      runtime::log::warn(kRelayMembershipTarget, "relay membership lookup failed; rejecting node",
                         {{"event_kind", "mesh_relay_membership_failure"},
                          {"owner", "relay_membership_gate"},
                          {"operation", "lookup_node_membership"},
                          {"failure_class", "store_error"},
                          {"node_id", commons::crypto::node_id_short_hex(node)},
                          {"error", record.error().message()}});
      return false;
    }
    return record->has_value() && (*record)->active();
  }

 private:
  std::shared_ptr<store::ControlStore> store_;
};

// With both roles in one process, a node the control role disables or removes loses its relay
// sessions too.
class RelayHubEvictor final : public control::RelayNodeEvictor {
 public:
  explicit RelayHubEvictor(std::shared_ptr<relay::RelayHub> hub) : hub_(std::move(hub)) {}
  // Forwards directly to the relay hub, so a node the control disables drops its relay sessions in
  // the same process.
  void evict_relay_node(const NodeId& node) override { hub_->evict_relay_node(node); }

 private:
  std::shared_ptr<relay::RelayHub> hub_;
};

// The 64-bit settings are clamped into the hub's 32-bit fields rather than truncated. For example,
// 5000000000 becomes 4294967295.
relay::RelayHubSettings hub_settings(const RelaySettings& settings) {
  relay::RelayHubSettings hub;
  hub.max_conns_per_node = static_cast<std::uint32_t>(std::min<std::uint64_t>(settings.max_conns_per_node, UINT32_MAX));
  hub.data_queue_capacity =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(settings.data_queue_capacity, UINT32_MAX));
  hub.data_queue_overflow_policy = settings.data_queue_overflow_policy;
  return hub;
}

}  // namespace

std::expected<MeshRoles, SupervisorBuildError> build_mesh_roles(MeshServerSettings settings,
                                                                 std::shared_ptr<MeshContext> context,
                                                                 std::shared_ptr<runtime::Clock> clock) {
  // Parsing happens before any store or file access, so a bad list fails with no side effect.
  auto parsed = config::parse_role_set(settings.roles);
  if (!parsed) return std::unexpected(from_role_set_error(parsed.error()));
  // An edge role is refused even in an otherwise allowed set, which leaves control + relay as the
  // only set that continues.
  if (parsed->edge) return fail(E::Kind::RoleNotCompiled, "edge");

  MeshRoles roles;
  roles.context = context;
  roles.token = context->mesh_token;
  roles.clock = clock;
  roles.roles = *parsed;
  roles.relay_udp_sidecar_enabled = settings.relay_udp_sidecar_enabled;
  roles.stun_listen = settings.stun_listen;
  roles.sidecar_pacing.mode = settings.sidecar_pacing.mode;
  // Rate and burst are overwritten only when configured; otherwise the pacing config keeps its own
  // defaults.
  if (settings.sidecar_pacing.target_bps) roles.sidecar_pacing.target_bps = *settings.sidecar_pacing.target_bps;
  if (settings.sidecar_pacing.burst_bytes) roles.sidecar_pacing.burst_bytes = *settings.sidecar_pacing.burst_bytes;

  // Only control + relay reach this point (every other accepted set holds edge).
  std::shared_ptr<store::ControlStore> control_store;
  if (parsed->control) {
    // The pushers start from this clock's steady time, the same clock the roles' timers run on.
    auto pushers = std::make_shared<control::SharedPushers>(clock->steady_now());
    store::OpenStoreRequest request;
    if (settings.control) {
      request.control_state_path = settings.control->state_path;
      request.join_tokens = settings.control->join_tokens;
      if (settings.control->acl_policy) request.acl_policy = *settings.control->acl_policy;
    }
    request.control_address_pool = settings.address_pool;
    request.mesh_domain = context->mesh_domain;
    request.control_node_id = context->identity->node_id();
    request.control_public_key = context->identity->ed25519_public_key();
    request.acl_policy_cell = context->acl_policy;
    // Opening the store also publishes the reconciled ACL policy into the context's shared cell
    // passed in the request.
    auto opened = store::open_control_store(request);
    if (!opened) return std::unexpected(from_store_error(opened.error()));
    control_store = opened->store;

    auto server = std::make_shared<control::ControlServer>();
    server->mesh_domain = context->mesh_domain;
    server->identity = context->identity;
    server->store = opened->store;
    server->static_join_tokens = opened->static_join_tokens;
    server->address_pool = *settings.address_pool;
    if (settings.relay) server->relay_endpoints.push_back(settings.relay->endpoint);
    server->acl_policy = context->acl_policy;
    server->shared_pushers = pushers;
    server->clock = clock;
    if (settings.control) {
      // A configured limit above the protocol maximum is lowered to it. For example, a too-large
      // setting yields wire::kMaxControlFrameBody.
      server->frame_body_limit = std::min(settings.control->frame_body_limit, wire::kMaxControlFrameBody);
    }
    // The store refuses a node change after which this server's answers would not fit in a frame.
    opened->store->set_peer_map_budget(control::make_peer_map_budget(server));
    auto hub = control::new_control_hub(server, std::make_shared<runtime::AsyncMutex>(), pushers);

    ControlComponents components;
    components.settings = std::move(*settings.control);
    components.address_pool = settings.address_pool;
    components.store = opened->store;
    components.server = std::move(server);
    components.hub = std::move(hub);
    components.pushers = std::move(pushers);
    components.node_id = context->identity->node_id();
    components.direct_endpoints = std::make_shared<control::DirectEndpointRegistry>();
    components.stun_counters = std::make_shared<stun::StunServerCounters>();
    // The hub gets the same registry object stored in the components, which
    // require_roles_connected checks by identity.
    share_direct_endpoints(*components.hub, components.direct_endpoints);
    roles.control = std::move(components);
  }

  if (parsed->relay) {
    // A relay without a configured relay ID is refused before any relay object is built.
    if (!settings.relay || settings.relay->relay_id.empty()) {
      return fail(E::Kind::NetworkConfigMissing, "relay", "relay_id");
    }
    // Membership reads the control store, so the relay cannot exist without the control role built
    // above.
    if (!control_store) return fail(E::Kind::NetworkConfigMissing, "relay", "control_store");
    RelayComponents relay;
    relay.settings = std::move(*settings.relay);
    // Zero becomes one, so a hub never has a zero connection limit or a zero-capacity queue.
    // hub_settings then caps the values at the 32-bit maximum.
    relay.settings.max_conns_per_node = std::max<std::uint64_t>(relay.settings.max_conns_per_node, 1);
    relay.settings.data_queue_capacity = std::max<std::uint64_t>(relay.settings.data_queue_capacity, 1);
    relay.control_public_key = context->identity->ed25519_public_key();
    relay.membership = std::make_shared<StoreRelayMembership>(control_store);
    // The relay hub runs on the same clock as the control server, so tickets are issued and
    // checked against one time.
    relay.hub = std::make_shared<mesh::relay::RelayHub>(hub_settings(relay.settings), clock);
    roles.relay = std::move(relay);
  }

  // The control role reaches the relay hub only through these two: eviction drops a disabled or
  // removed node's relay sessions, and the per-session ticket task nudges a node that stays
  // connected to the control without a relay session.
  if (roles.control && roles.relay) {
    const std::shared_ptr<relay::RelayHub>& relay_hub = roles.relay->hub;
    roles.control->hub->handles().set_relay_evictor(std::make_shared<RelayHubEvictor>(relay_hub));
    // The lambda captures the relay hub by value, keeping the hub alive for as long as the control
    // server holds the query.
    roles.control->server->relay_presence.install(
        [relay_hub](const NodeId& node) { return relay_hub->has_relay_session(node); });
  }
  // Runs before returning, so a caller never receives roles with an empty link.
  require_roles_connected(roles);
  return roles;
}

void require_roles_connected(const MeshRoles& roles) {
  auto missing = [](std::string_view what) {
    // Ends the process as an invariant failure. Every missing link is fatal, even though this
    // lambda returns normally when the call does not end the process.
    commons::invariant_failure(fmt::format("mesh role assembly left {} unconnected", what));
  };
  if (!roles.clock) missing("the roles' clock");
  if (roles.control) {
    const ControlComponents& control = *roles.control;
    // Compares pointers, so the control server must hold the very clock object the roles hold, not
    // merely an equal one.
    if (control.server->clock != roles.clock) missing("the control role's clock");
    if (!control.direct_endpoints || !shares_direct_endpoints(*control.hub, *control.direct_endpoints)) {
      missing("the control hub's direct-endpoint registry");
    }
    if (!control.stun_counters) missing("the STUN service's counters");
    if (!control.store->peer_map_budget()) missing("the control store's peer-map budget");
    // The nudge is installed by the start, so it is only required once tasks are present.
    if (roles.tasks && !has_endpoint_push_nudge(*control.hub)) missing("the control hub's endpoint push nudge");
  }
  if (roles.relay) {
    if (!roles.relay->membership) missing("the relay's membership view of the control store");
    // The hub exposes its clock by reference, so identity is checked by address against the roles'
    // clock.
    if (&roles.relay->hub->clock() != roles.clock.get()) missing("the relay hub's clock");
  }
  if (roles.control && roles.relay) {
    if (!roles.control->server->relay_presence.installed()) missing("the control server's relay presence slot");
    if (!roles.control->hub->handles().relay_evictor()) missing("the control hub's relay evictor");
  }
}

}  // namespace trovane::mesh::roles
