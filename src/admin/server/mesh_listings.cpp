// GET "/api/v1/mesh/nodes" and GET "/api/v1/mesh/tokens".

#include <algorithm>
#include <map>

#include "admin/server/mesh_common.hpp"
#include "admin/server/mesh_routes.hpp"
#include "formats/json/writer.hpp"

namespace trovane::admin::server {

namespace asio = boost::asio;
namespace json = formats::json;
namespace store = mesh::store;

namespace {

struct Presence {
  bool session_present = false;
  std::int64_t last_heartbeat = 0;
};

void write_node_entry(std::string& out, const store::NodeRecord& n, bool full, const Presence* presence,
                      bool hub_available) {
  out += R"({"node_id_short":)";
  json::write_string(out, store::node_id_short_hex(n.node_id));
  if (full) {
    out += R"(,"node_id":)";
    json::write_string(out, hex_node_id(n.node_id));
  }
  out += R"(,"node_name":)";
  json::write_string(out, n.node_name);
  out += R"(,"mesh_ip":)";
  json::write_string(out, store::format_ipv4(n.mesh_ip));
  out += R"(,"roles":)";
  write_string_list(out, n.roles);
  out += R"(,"capabilities":)";
  write_string_list(out, n.capabilities);
  std::uint64_t heartbeat = presence && presence->last_heartbeat > 0 ? static_cast<std::uint64_t>(presence->last_heartbeat) : 0;
  out += R"(,"last_seen_unix":)";
  json::write_u64(out, std::max(n.last_seen_unix, heartbeat));
  if (hub_available) {
    out += R"(,"online":)";
    json::write_bool(out, presence && presence->session_present);
  }
  out += R"(,"disabled":)";
  json::write_bool(out, !n.active());
  out += R"(,"disabled_reason":)";
  write_optional_text(out, n.disabled_reason);
  out += R"(,"advertised_routes":)";
  write_string_list(out, n.advertised_routes);
  out += '}';
}

void write_token_entry(std::string& out, const store::JoinTokenSpecRecord& t, std::uint32_t use_count) {
  out += R"({"token_id":)";
  json::write_string(out, t.token_id);
  out += R"(,"label":)";
  write_optional_text(out, t.label);
  out += R"(,"roles":)";
  write_string_list(out, t.bind_roles);
  out += R"(,"created_at_unix_seconds":)";
  json::write_u64(out, t.created_at_unix_seconds);
  out += R"(,"expires_at_unix_seconds":)";
  json::write_u64(out, t.expires_at_unix_seconds);
  out += R"(,"reusable":)";
  json::write_bool(out, t.reusable);
  out += R"(,"max_uses":)";
  write_optional_number(out, t.max_uses);
  out += R"(,"use_count":)";
  json::write_u64(out, use_count);
  out += R"(,"revoked_at_unix_seconds":)";
  write_optional_number(out, t.revoked_at_unix_seconds);
  out += R"(,"revoked_reason":)";
  write_optional_text(out, t.revoked_reason);
  out += '}';
}

// Every token with its use count, each count read in a transaction of its own.
std::expected<std::string, store::ControlStoreError> token_listing(const store::ControlStore& s) {
  auto specs = s.list_join_token_specs();
  if (!specs) return std::unexpected(specs.error());
  std::string out = R"({"tokens":[)";
  bool first = true;
  for (const auto& spec : *specs) {
    auto txn = s.database().begin_read();
    if (!txn) return std::unexpected(txn.error());
    auto usage = txn->get(store::Table::TokenUsage, store::key_of(spec.token_hash));
    if (!usage) return std::unexpected(usage.error());
    std::uint32_t use_count = 0;
    if (*usage) {
      auto record = store::decode_token_usage_record(**usage);
      if (!record) return std::unexpected(record.error());
      use_count = record->use_count;
    }
    if (!first) out += ',';
    first = false;
    write_token_entry(out, spec, use_count);
  }
  out += "]}";
  return out;
}

}  // namespace

asio::awaitable<AdminResponse> list_mesh_nodes(AdminServerState state, bool full) {
  if (!state.mesh) co_return mesh_admin_error_response(MeshAdminError::mesh_not_enabled());
  MeshAdminContext mesh = *state.mesh;
  auto* control = mesh.control_store();
  if (!control) co_return mesh_admin_error_response(MeshAdminError::control_required());
  std::map<std::string, Presence> presence;
  ControlHubView* hub = mesh.control_hub();
  if (hub) {
    const NodePresenceSnapshot snapshot = hub->presence_snapshot();
    for (const auto& e : snapshot.nodes) {
      presence[hex_node_id(e.node_id)] = Presence{e.session_present, e.last_heartbeat_unix_seconds};
    }
  }
  auto job = [control] { return control->list_nodes(); };
  auto op = on_store(std::move(job));
  auto nodes = co_await std::move(op);
  if (!nodes) co_return mesh_admin_error_response(store_error_to_admin_error(nodes.error()));
  std::sort(nodes->begin(), nodes->end(), [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
  std::string out = R"({"nodes":[)";
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const auto& n = (*nodes)[i];
    if (i) out += ',';
    auto it = presence.find(hex_node_id(n.node_id));
    write_node_entry(out, n, full, it == presence.end() ? nullptr : &it->second, hub != nullptr);
  }
  out += "]}";
  co_return admin_success_response(200, std::move(out));
}

asio::awaitable<AdminResponse> list_join_tokens(AdminServerState state) {
  if (!state.mesh) co_return mesh_admin_error_response(MeshAdminError::mesh_not_enabled());
  MeshAdminContext mesh = *state.mesh;
  auto* control = mesh.control_store();
  if (!control) co_return mesh_admin_error_response(MeshAdminError::control_required());
  auto now = current_unix_seconds(*state.clock);
  if (!now) co_return mesh_admin_error_response(now.error());
  auto cursor = state.cleanup_cursor;
  const std::uint64_t at = *now;
  auto listing_op = on_store([control, cursor, at]() -> std::expected<std::string, store::ControlStoreError> {
    (void)cleanup_dynamic_join_tokens(*control, at, *cursor);
    return token_listing(*control);
  });
  auto listing = co_await std::move(listing_op);
  if (!listing) co_return mesh_admin_error_response(store_error_to_admin_error(listing.error()));
  co_return admin_success_response(200, std::move(*listing));
}

}  // namespace trovane::admin::server
