// GET "/api/v1/mesh/nodes" and GET "/api/v1/mesh/tokens".

#include <algorithm>
#include <map>

#include "admin/api/documents.hpp"
#include "admin/server/mesh_common.hpp"
#include "admin/server/mesh_routes.hpp"
#include "admin/server/node_listing_cache.hpp"

namespace trovane::admin::server {

namespace asio = boost::asio;
namespace store = mesh::store;

namespace {

// Presence of one node as the control hub's snapshot reports it. A last_heartbeat of zero or below
// counts as no heartbeat when an entry is built.
struct Presence {
  bool session_present = false;
  std::int64_t last_heartbeat = 0;
};

// Builds one node's listing entry from its stored record. The full hex id is included only when
// full is set. last_seen takes the newer of the stored time and a positive heartbeat: with a
// stored 100 and a heartbeat of 160, the entry reads 160. Presence is null for a node the hub has
// no snapshot entry for.
api::NodeEntry node_entry(const store::NodeRecord& n, bool full, const Presence* presence, bool hub_available) {
  api::NodeEntry e;
  e.node_id_short = store::node_id_short_hex(n.node_id);
  if (full) e.node_id = hex_node_id(n.node_id);
  e.node_name = n.node_name;
  e.mesh_ip = store::format_ipv4(n.mesh_ip);
  e.roles = n.roles;
  e.capabilities = n.capabilities;
  // A zero or negative heartbeat becomes 0, so the cast to unsigned never turns a negative value
  // into a huge time.
  std::uint64_t heartbeat = presence && presence->last_heartbeat > 0 ? static_cast<std::uint64_t>(presence->last_heartbeat) : 0;
  e.last_seen_unix = std::max(n.last_seen_unix, heartbeat);
  // Without a hub, online is left as api::NodeEntry sets it. With a hub, a node that has no
  // presence entry is reported offline.
  if (hub_available) e.online = presence && presence->session_present;
  e.disabled = !n.active();
  e.disabled_reason = n.disabled_reason;
  e.advertised_routes = n.advertised_routes;
  return e;
}

// Copies the token spec's own fields. The use count is passed in because it lives in the
// TokenUsage table, not in the spec.
api::TokenEntry token_entry(const store::JoinTokenSpecRecord& t, std::uint32_t use_count) {
  api::TokenEntry e;
  e.token_id = t.token_id;
  e.label = t.label;
  e.roles = t.bind_roles;
  e.created_at_unix_seconds = t.created_at_unix_seconds;
  e.expires_at_unix_seconds = t.expires_at_unix_seconds;
  e.reusable = t.reusable;
  e.max_uses = t.max_uses;
  e.use_count = use_count;
  e.revoked_at_unix_seconds = t.revoked_at_unix_seconds;
  e.revoked_reason = t.revoked_reason;
  return e;
}

// Every token with its use count, each count read in a transaction of its own.
std::expected<std::string, store::ControlStoreError> token_listing(const store::ControlStore& s) {
  auto specs = s.list_join_token_specs();
  if (!specs) return std::unexpected(specs.error());
  api::TokenListing listing;
  listing.tokens.reserve(specs->size());
  for (const auto& spec : *specs) {
    // Each token gets a fresh read transaction, so a count may come from a later store state than
    // the spec list read above.
    auto txn = s.database().begin_read();
    if (!txn) return std::unexpected(txn.error());
    // Usage rows are keyed by the token's hash, not by its token_id.
    auto usage = txn->get(store::Table::TokenUsage, store::key_of(spec.token_hash));
    if (!usage) return std::unexpected(usage.error());
    // A missing usage row means the token has not been used, so its count stays 0. A read or
    // decode error fails the whole listing instead.
    std::uint32_t use_count = 0;
    if (*usage) {
      auto record = store::decode_token_usage_record(**usage);
      if (!record) return std::unexpected(record.error());
      use_count = record->use_count;
    }
    listing.tokens.push_back(token_entry(spec, use_count));
  }
  return api::write_document(api::kTokenListing, listing);
}

}  // namespace

// Builds the node listing from the control store, joined with the hub's presence. Presence and the
// store state id together form the cache key. On a cache hit, the kept response is returned and no
// nodes are listed.
asio::awaitable<AdminResponse> list_mesh_nodes(AdminServerState state, bool full) {
  if (!state.mesh) co_return mesh_admin_error_response(MeshAdminError::mesh_not_enabled());
  MeshAdminContext mesh = *state.mesh;
  auto* control = mesh.control_store();
  if (!control) co_return mesh_admin_error_response(MeshAdminError::control_required());
  NodeListingSources sources;
  sources.store = mesh.server_handles->control_store;
  sources.full = full;
  ControlHubView* hub = mesh.control_hub();
  sources.hub_available = hub != nullptr;
  if (hub) {
    // Presence goes into the cache key, so any change in sessions or heartbeats misses the kept
    // listing.
    const NodePresenceSnapshot snapshot = hub->presence_snapshot();
    sources.presence.reserve(snapshot.nodes.size());
    for (const auto& e : snapshot.nodes) {
      sources.presence.push_back({e.node_id, e.session_present, e.last_heartbeat_unix_seconds});
    }
  }
  // The id of a fresh read transaction stands for the store state. It runs through on_store, like
  // the listing, rather than on the calling coroutine.
  auto state_job = [control]() -> std::expected<std::uint64_t, store::ControlStoreError> {
    auto txn = control->database().begin_read();
    if (!txn) return std::unexpected(txn.error());
    return txn->id();
  };
  auto state_op = on_store(std::move(state_job));
  auto committed = co_await std::move(state_op);
  if (!committed) co_return mesh_admin_error_response(store_error_to_admin_error(committed.error()));
  // Read after the state it is kept under, the listing is at least as new as that state: kept
  // under an older one it is only written again, never answered stale.
  sources.store_state = *committed;
  // The key carries the state read just above, before the listing below is read.
  if (auto kept = state.node_listings->find(sources)) co_return std::move(*kept);

  auto job = [control] { return control->list_nodes(); };
  auto op = on_store(std::move(job));
  auto nodes = co_await std::move(op);
  if (!nodes) co_return mesh_admin_error_response(store_error_to_admin_error(nodes.error()));
  // Sorting by node_id gives a fixed order whatever order the store returns.
  std::sort(nodes->begin(), nodes->end(), [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
  std::map<NodeId, Presence> presence;
  // If presence holds the same node_id twice, the later entry wins.
  for (const auto& e : sources.presence) presence[e.node_id] = Presence{e.session_present, e.last_heartbeat_unix_seconds};
  api::NodeListing listing;
  listing.nodes.reserve(nodes->size());
  for (const auto& n : *nodes) {
    auto it = presence.find(n.node_id);
    listing.nodes.push_back(node_entry(n, full, it == presence.end() ? nullptr : &it->second, hub != nullptr));
  }
  AdminResponse response = admin_success_response(200, api::write_document(api::kNodeListing, listing));
  // Only a 200 response is kept, under the same sources it was looked up by.
  if (response.status == 200) state.node_listings->keep(std::move(sources), response);
  co_return response;
}

// Lists join tokens after first asking the store to clean up tokens expired at the clock's current
// time. Both steps run in one on_store job. The cleanup result is discarded, so a cleanup failure
// never stops the listing.
asio::awaitable<AdminResponse> list_join_tokens(AdminServerState state) {
  if (!state.mesh) co_return mesh_admin_error_response(MeshAdminError::mesh_not_enabled());
  MeshAdminContext mesh = *state.mesh;
  auto* control = mesh.control_store();
  if (!control) co_return mesh_admin_error_response(MeshAdminError::control_required());
  auto now = current_unix_seconds(*state.clock);
  if (!now) co_return mesh_admin_error_response(now.error());
  // The cursor handle is copied into the job and dereferenced on the store side. Every listing
  // call passes the same state.cleanup_cursor.
  auto cursor = state.cleanup_cursor;
  const std::uint64_t at = *now;
  auto listing_op = on_store([control, cursor, at]() -> std::expected<std::string, store::ControlStoreError> {
    (void)control->cleanup_expired_join_tokens(at, *cursor);
    return token_listing(*control);
  });
  auto listing = co_await std::move(listing_op);
  if (!listing) co_return mesh_admin_error_response(store_error_to_admin_error(listing.error()));
  co_return admin_success_response(200, std::move(*listing));
}

}  // namespace trovane::admin::server
