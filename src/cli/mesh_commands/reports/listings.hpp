#pragma once

// The node table of `mesh nodes`, the peer table under the status report, the token lines of
// `mesh tokens`, the convergence lines of `node disable` and `node remove`, and the file-name stem
// of a saved join code. Rows are read leniently; only a missing list or convergence member fails.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/value.hpp"

namespace trovane::cli::mesh_commands::reports {

// Cells in column order: mesh IP, node id, node name, roles, last seen, state, capabilities.
struct MeshNodeRow {
  std::array<std::string, 7> cells;
  const std::string& mesh_ip() const { return cells[0]; }
  const std::string& state() const { return cells[5]; }
};

struct MeshIpSortKey {
  bool not_ipv4 = true;
  std::uint32_t value = 0;
  std::string text;
  friend auto operator<=>(const MeshIpSortKey&, const MeshIpSortKey&) = default;
};

MeshIpSortKey mesh_ip_sort_key(std::string_view text);
bool mesh_ip_less(std::string_view a, std::string_view b);
bool peer_row_less(const MeshNodeRow& a, const MeshNodeRow& b);

// The header and the rows, six padded columns and the last one as it is; empty without rows.
std::string render_node_table(const std::vector<MeshNodeRow>& rows);

// `now_unix` is the current Unix time, or nothing when the clock reads before the epoch (every
// age is then 0). Each returns the text to print or the error text.
std::expected<std::string, std::string> render_mesh_nodes(std::string_view nodes_body,
                                                          std::optional<std::uint64_t> now_unix);
std::expected<std::string, std::string> render_peer_table(std::string_view status_body, std::string_view nodes_body,
                                                          std::optional<std::uint64_t> now_unix);
std::expected<std::string, std::string> render_join_tokens(std::string_view tokens_body);
std::expected<std::string, std::string> render_convergence(const formats::Value& data);

std::string join_code_file_stem(std::string_view label);

// The wall clock in whole Unix seconds, or nothing before the epoch.
std::optional<std::uint64_t> unix_now_for_ages();

}  // namespace trovane::cli::mesh_commands::reports
