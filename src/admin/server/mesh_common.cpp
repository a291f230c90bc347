/*
 * Implements the shared mesh-route helpers: the request's Unix time from the injected clock, node
 * ids as lowercase hex, and resolution of a hex prefix to one stored node.
 */
#include "admin/server/mesh_common.hpp"

#include <fmt/format.h>

#include "commons/crypto/hex.hpp"
#include "commons/unicode.hpp"

namespace trovane::admin::server {


std::expected<std::uint64_t, MeshAdminError> current_unix_seconds(const runtime::Clock& clock) {
  auto since = clock.wall_now().time_since_epoch();
  // A clock before the epoch is refused rather than wrapped into a huge unsigned value.
  if (since.count() < 0) {
    auto before = std::chrono::duration_cast<std::chrono::duration<double>>(-since).count();
    return std::unexpected(MeshAdminError::internal(
        fmt::format("system clock before unix epoch: the clock reads {}s before the epoch", before)));
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string hex_node_id(const NodeId& id) { return commons::crypto::hex_encode(id.bytes); }

std::expected<NodeId, MeshAdminError> resolve_node_ref(const mesh::store::ControlStore& store,
                                                       std::string_view node_ref) {
  // Trimmed text is scanned for hex digits, lowercased as they go; any non-hex character makes the
  // lengths differ, so "ab g" is refused as well as empty input.
  std::string_view trimmed = commons::unicode_trim(node_ref);
  std::string prefix;
  for (char c : trimmed) {
    if (commons::crypto::hex_digit_value(c) < 0) break;
    prefix.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (prefix.empty() || prefix.size() != trimmed.size()) {
    return std::unexpected(MeshAdminError::bad_request("node id must be a non-empty hex prefix"));
  }
  // Every node is compared, so "ab" matching two ids is a conflict instead of the first match; no
  // match is not found.
  auto nodes = store.list_nodes();
  if (!nodes) return std::unexpected(store_error_to_admin_error(nodes.error()));
  std::optional<NodeId> found;
  for (const auto& n : *nodes) {
    if (!hex_node_id(n.node_id).starts_with(prefix)) continue;
    if (found) return std::unexpected(MeshAdminError::conflict("node id prefix is ambiguous"));
    found = n.node_id;
  }
  if (!found) return std::unexpected(MeshAdminError::not_found("node not found"));
  return *found;
}

}  // namespace trovane::admin::server
