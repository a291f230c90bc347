/*
 * Turns Admin API answer bodies into the text shown for node lists, the peer table, join tokens
 * and node-mutation convergence. Each renderer unwraps the envelope with unwrap_admin_envelope and
 * fails only when that fails or a required top-level member is missing. Every other member goes
 * through the lenient json_text readers and gets a placeholder. Node rows are built as seven
 * cells, sorted by mesh IP (the peer table puts the local node first), and laid out by
 * render_node_table.
 */
#include "cli/mesh_commands/reports/listings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "admin/api/documents.hpp"
#include "admin/client/admin_client.hpp"
#include "cli/mesh_commands/reports/json_text.hpp"
#include "commons/text.hpp"

namespace trovane::cli::mesh_commands::reports {
namespace {

using formats::ValueKind;

// The order must match the MeshNodeRow cell indexes the renderers fill; only the first six columns
// are padded.
constexpr std::array<std::string_view, 7> kHeaders = {"MESH-IP", "NODE-ID", "NODE-NAME", "ROLES",
                                                       "LAST-SEEN", "STATE", "CAPABILITIES"};

std::optional<std::uint32_t> strict_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  std::uint32_t value = 0;
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t end = part < 3 ? text.find('.', start) : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view digits = text.substr(start, end - start);
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    unsigned number = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number > 255) return std::nullopt;
    value = (value << 8) | number;
    start = end + 1;
  }
  return value;
}

std::string age_cell(const Value* node, std::optional<std::uint64_t> now) {
  auto seen = count_of(member(node, "last_seen_unix"));
  // A zero or absent last_seen_unix shows "-".
  if (!seen || *seen == 0) return "-";
  // A missing clock, or a last-seen at or after now, gives age 0 and "0s". Now 1000 and seen 880
  // give 120, shown as "2m".
  std::uint64_t age = now && *now > *seen ? *now - *seen : 0;
  return format_age(age);
}

std::string roles_cell(const Value* node) { return roles_display_text(json_string_list_text(member(node, "roles"))); }

const Value* nodes_array(const Value& data) {
  const Value* nodes = member(data, "nodes");
  if (nodes == nullptr || nodes->kind != ValueKind::Array) return nullptr;
  return nodes;
}

// Names the member under the envelope's data, e.g. "Admin response missing data.nodes".
std::string missing(std::string_view what) { return fmt::format("Admin response missing data.{}", what); }

}  // namespace

// The flag is false for a valid IPv4 text and true otherwise, followed by the packed value (0 for
// non-addresses) and the original text. mesh_ip_less orders rows by comparing these keys.
MeshIpSortKey mesh_ip_sort_key(std::string_view text) {
  if (auto v = strict_ipv4(text)) return {false, *v, std::string(text)};
  return {true, 0, std::string(text)};
}

bool mesh_ip_less(std::string_view a, std::string_view b) { return mesh_ip_sort_key(a) < mesh_ip_sort_key(b); }

bool peer_row_less(const MeshNodeRow& a, const MeshNodeRow& b) {
  const bool a_this = a.state() == "this";
  const bool b_this = b.state() == "this";
  // A row in state "this" comes before any other; otherwise rows compare by mesh IP.
  if (a_this != b_this) return a_this;
  return mesh_ip_less(a.mesh_ip(), b.mesh_ip());
}

std::string render_node_table(const std::vector<MeshNodeRow>& rows) {
  if (rows.empty()) return {};
  std::array<std::size_t, 6> widths{};
  for (std::size_t i = 0; i < widths.size(); ++i) {
    widths[i] = kHeaders[i].size();
    // Each of the first six widths is the longest of header and cells. The seventh column is
    // written unpadded at line end, so a long capabilities list never widens the table.
    for (const auto& row : rows) widths[i] = std::max(widths[i], row.cells[i].size());
  }
  std::string out;
  auto line = [&](const auto& cells) {
    for (std::size_t i = 0; i < widths.size(); ++i) {
      std::string_view cell = cells[i];
      out += cell;
      // Two spaces separate columns: with width 9, the cell "online" is followed by 5 spaces.
      out.append(widths[i] - cell.size() + 2, ' ');
    }
    out += cells[6];
    out.push_back('\n');
  };
  line(kHeaders);
  for (const auto& row : rows) line(row.cells);
  return out;
}

std::expected<std::string, std::string> render_mesh_nodes(std::string_view nodes_body,
                                                          std::optional<std::uint64_t> now_unix) {
  auto data = admin::client::unwrap_admin_envelope(nodes_body);
  if (!data) return std::unexpected(std::move(data.error()));
  const Value* nodes = nodes_array(*data);
  // A missing or non-array nodes member is an error, but an empty array is the normal "No mesh
  // nodes." answer.
  if (nodes == nullptr) return std::unexpected(missing("nodes"));
  if (nodes->items.empty()) return std::string("No mesh nodes.\n");
  std::vector<MeshNodeRow> rows;
  rows.reserve(nodes->items.size());
  for (const Value& node : nodes->items) {
    MeshNodeRow row;
    row.cells[0] = text_or(&node, "mesh_ip", "-");
    if (const std::string* full = text_member(&node, "node_id")) {
      row.cells[1] = *full;
    } else {
      row.cells[1] = text_or(&node, "node_id_short", "<unknown>");
    }
    row.cells[2] = text_or(&node, "node_name", "<unknown>");
    row.cells[3] = roles_cell(&node);
    row.cells[4] = age_cell(&node, now_unix);
    // disabled wins over online, and an absent or non-boolean online flag gives "unknown".
    if (flag_of(member(node, "disabled")).value_or(false)) {
      row.cells[5] = "disabled";
    } else if (auto online = flag_of(member(node, "online"))) {
      row.cells[5] = *online ? "online" : "offline";
    } else {
      row.cells[5] = "unknown";
    }
    row.cells[6] = strict_string_list_text(member(node, "capabilities"));
    rows.push_back(std::move(row));
  }
  // stable_sort keeps the Admin API's order among rows with equal keys.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const MeshNodeRow& a, const MeshNodeRow& b) { return mesh_ip_less(a.mesh_ip(), b.mesh_ip()); });
  return render_node_table(rows);
}

std::expected<std::string, std::string> render_peer_table(std::string_view status_body, std::string_view nodes_body,
                                                          std::optional<std::uint64_t> now_unix) {
  // The status body is unwrapped first, so when both bodies are bad its error is returned.
  auto status = admin::client::unwrap_admin_envelope(status_body);
  if (!status) return std::unexpected(std::move(status.error()));
  auto data = admin::client::unwrap_admin_envelope(nodes_body);
  if (!data) return std::unexpected(std::move(data.error()));
  const Value* nodes = nodes_array(*data);
  if (nodes == nullptr) return std::unexpected(missing("nodes"));

  std::optional<std::string> this_id;
  // An absent or empty node_id_short leaves this_id unset. Then no row is marked "this" and no row
  // is built from the status.
  if (const std::string* id = text_member(&*status, "node_id_short"); id && !id->empty()) this_id = *id;

  struct AdvertisedRoutesEntry {
    std::string name;
    std::vector<std::string> routes;
  };
  std::vector<AdvertisedRoutesEntry> advertised;
  std::vector<MeshNodeRow> rows;
  bool found_this = false;
  for (const Value& node : nodes->items) {
    const std::string* short_id = text_member(&node, "node_id_short");
    // Matching uses the short id only. A node without node_id_short gets an empty NODE-ID cell and
    // is never the local node.
    const bool is_this = this_id && short_id && *short_id == *this_id;
    found_this = found_this || is_this;
    MeshNodeRow row;
    row.cells[0] = text_or(&node, "mesh_ip", "-");
    row.cells[1] = short_id ? *short_id : std::string();
    row.cells[2] = text_or(&node, "node_name", "-");
    row.cells[3] = roles_cell(&node);
    row.cells[4] = is_this ? std::string("-") : age_cell(&node, now_unix);
    if (flag_of(member(node, "disabled")).value_or(false)) {
      row.cells[5] = "disabled";
    } else if (is_this) {
      row.cells[5] = "this";
    } else if (auto online = flag_of(member(node, "online"))) {
      row.cells[5] = *online ? "online" : "offline";
    } else {
      row.cells[5] = "active";
    }
    row.cells[6] = strict_string_list_text(member(node, "capabilities"));
    rows.push_back(std::move(row));

    // Routes are gathered in Admin API order, before sorting, skipping non-string entries; a node
    // whose array holds no strings adds nothing.
    if (const Value* routes = member(node, "advertised_routes"); routes && routes->kind == ValueKind::Array) {
      AdvertisedRoutesEntry entry{text_or(&node, "node_name", "-"), {}};
      for (const Value& route : routes->items) {
        if (route.kind == ValueKind::String) entry.routes.push_back(route.text);
      }
      if (!entry.routes.empty()) advertised.push_back(std::move(entry));
    }
  }
  // When the local node is not in the list, its row is built from the status answer itself, with
  // "<unknown>" capabilities.
  if (this_id && !found_this) {
    MeshNodeRow row;
    row.cells = {text_or(&*status, "mesh_ip", "-"), *this_id,       text_or(&*status, "node_name", "-"),
                 roles_cell(&*status),               "-",            "this",
                 "<unknown>"};
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return std::string("\nPeers\n  (none)\n");
  std::stable_sort(rows.begin(), rows.end(), peer_row_less);
  std::string out = "\nPeers\n" + render_node_table(rows);
  if (!advertised.empty()) {
    out += "\nAdvertised subnet routes:\n";
    for (const auto& entry : advertised) {
      for (const auto& route : entry.routes) out += fmt::format("  {}: {}\n", entry.name, route);
    }
  }
  return out;
}

std::expected<std::string, std::string> render_join_tokens(std::string_view tokens_body) {
  auto data = admin::client::unwrap_admin_envelope(tokens_body);
  if (!data) return std::unexpected(std::move(data.error()));
  const Value* tokens = member(*data, "tokens");
  if (tokens == nullptr || tokens->kind != ValueKind::Array) return std::unexpected(missing("tokens"));
  if (tokens->items.empty()) return std::string("No dynamic join tokens.\n");
  std::string out;
  for (const Value& token : tokens->items) {
    // An absent max_uses shows "unlimited" and an absent use_count shows 0. revoked is true
    // whenever revoked_at_unix_seconds holds a non-negative integer, e.g. "t1  label=-
    // roles=relay  uses=0/1  revoked=false".
    auto max_uses = count_of(member(token, "max_uses"));
    out += fmt::format("{}  label={}  roles={}  uses={}/{}  revoked={}\n", text_or(&token, "token_id", "<unknown>"),
                       text_or(&token, "label", "-"), json_string_list_text(member(token, "roles")),
                       count_of(member(token, "use_count")).value_or(0),
                       max_uses ? std::to_string(*max_uses) : std::string("unlimited"),
                       count_of(member(token, "revoked_at_unix_seconds")) ? "true" : "false");
  }
  return out;
}

std::expected<std::string, std::string> render_convergence(const formats::Value& data) {
  // Disabling and removing a node answer with the same two convergence members.
  using Answer = admin::api::NodeDisabled;
  // read_partial reads what it can from the data, then each of the two members is checked. The
  // error names the wire key taken from the record descriptor, and the output lines use the same
  // keys.
  const auto answer = formats::record::read_partial(admin::api::kNodeDisabled.reader, data);
  const auto& desc = answer.desc;
  if (!answer.has<&Answer::control_converged>()) {
    return std::unexpected(missing(*formats::record::key_of<&Answer::control_converged>(desc)));
  }
  if (!answer.has<&Answer::relay_convergence>()) {
    return std::unexpected(missing(*formats::record::key_of<&Answer::relay_convergence>(desc)));
  }
  return fmt::format("{}: {}\n{}: {}\n", *formats::record::key_of<&Answer::control_converged>(desc),
                     answer.value.control_converged ? "true" : "false",
                     *formats::record::key_of<&Answer::relay_convergence>(desc), answer.value.relay_convergence);
}

std::string join_code_file_stem(std::string_view label) {
  std::string out;
  // Walks the label by UTF-8 sequence. An ASCII letter, digit, '_' or '-' is kept; any other byte
  // or whole multi-byte character becomes one '_', and an undecodable byte counts as length one.
  // "Café 1" gives "Caf__1".
  for (std::size_t i = 0; i < label.size();) {
    char32_t ignored = 0;
    std::size_t length = commons::decode_utf8(label, i, ignored);
    if (length == 0) length = 1;
    const char c = label[i];
    const bool keep = length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                      c == '_' || c == '-');
    out.push_back(keep ? c : '_');
    i += length;
  }
  // Leading and trailing '_' and '-' are trimmed, so "My Node!" gives "My_Node". A label left with
  // no kept character, including an empty label, gives "join".
  const std::size_t first = out.find_first_not_of("_-");
  if (first == std::string::npos) return "join";
  out = out.substr(first, out.find_last_not_of("_-") - first + 1);
  return out;
}

std::optional<std::uint64_t> unix_now_for_ages() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Before the epoch this gives nullopt. age_cell then shows "0s" for every node with a last-seen
  // time, and the report still renders.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace trovane::cli::mesh_commands::reports
