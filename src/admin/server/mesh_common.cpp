#include "admin/server/mesh_common.hpp"

#include <fmt/format.h>

#include "commons/crypto/hex.hpp"
#include "commons/unicode.hpp"
#include "formats/json/writer.hpp"

namespace trovane::admin::server {

namespace json = formats::json;

std::expected<std::uint64_t, MeshAdminError> current_unix_seconds(const runtime::Clock& clock) {
  auto since = clock.wall_now().time_since_epoch();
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
  std::string_view trimmed = commons::unicode_trim(node_ref);
  std::string prefix;
  for (char c : trimmed) {
    if (commons::crypto::hex_digit_value(c) < 0) break;
    prefix.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (prefix.empty() || prefix.size() != trimmed.size()) {
    return std::unexpected(MeshAdminError::bad_request("node id must be a non-empty hex prefix"));
  }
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

void write_string_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, items[i]);
  }
  out += ']';
}

void write_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::write_string(out, *text);
  } else {
    json::write_null(out);
  }
}

template <class T>
void write_optional_number(std::string& out, const std::optional<T>& v) {
  if (!v) {
    json::write_null(out);
  } else if constexpr (std::is_signed_v<T>) {
    json::write_i64(out, *v);
  } else {
    json::write_u64(out, *v);
  }
}

template void write_optional_number<std::uint64_t>(std::string&, const std::optional<std::uint64_t>&);
template void write_optional_number<std::uint32_t>(std::string&, const std::optional<std::uint32_t>&);
template void write_optional_number<std::int64_t>(std::string&, const std::optional<std::int64_t>&);

}  // namespace trovane::admin::server
