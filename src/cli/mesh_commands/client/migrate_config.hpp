#pragma once

// `mesh migrate-config`: neutralises a legacy raw `mesh.join_token` in the configuration file.
// Only that line changes; the result is validated before the file is replaced atomically, and the
// file keeps its mode and owner.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trovane::cli::mesh_commands::client {

bool roles_include_edge(const std::vector<std::string>& roles);

std::expected<void, std::string> run_mesh_migrate_config(const std::optional<std::string>& config_option,
                                                         const std::filesystem::path& state_dir, std::FILE* out);

}  // namespace trovane::cli::mesh_commands::client
