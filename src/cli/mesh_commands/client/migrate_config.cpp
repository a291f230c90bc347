/*
 * Implements `mesh migrate-config`. It resolves the config path, loads the file to see whether a
 * non-empty legacy mesh.join_token is present, and if so rewrites only that line. The result is
 * reloaded to validate it, and then the file is replaced. Every refusal comes before the write,
 * and the summary is written to `out` only at the end.
 */
#include "cli/mesh_commands/client/migrate_config.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "cli/mesh_commands/operator_files.hpp"
#include "commons/os_error.hpp"
#include "commons/storage/managed_file.hpp"
#include "commons/storage/path_text.hpp"
#include "config/load.hpp"
#include "config/load_errors.hpp"
#include "mesh/identity/join_code.hpp"

namespace trovane::cli::mesh_commands::client {

using commons::storage::display_path;

// Exact, case-sensitive match on "edge"; an empty list gives false.
bool roles_include_edge(const std::vector<std::string>& roles) {
  for (const auto& role : roles) {
    if (role == "edge") return true;
  }
  return false;
}

std::expected<void, std::string> run_mesh_migrate_config(const std::optional<std::string>& config_option,
                                                         const std::filesystem::path& state_dir, std::FILE* out) {
  auto paths = resolve_mesh_storage_paths(config_option, state_dir);
  if (!paths) return std::unexpected(paths.error());
  const std::filesystem::path& path = *paths->config_path;
  const std::string shown = display_path(path);

  auto text = commons::storage::read_managed_file_string(path);
  if (!text) return std::unexpected(fmt::format("failed to read {}: {}", shown, text.error().message()));
  // The whole file must load first, so an unrelated config error also blocks migration.
  auto loaded = config::load_core_config(*text);
  if (!loaded) {
    return std::unexpected(fmt::format("refusing to migrate invalid/currently unsupported config {}: {}", shown,
                                       config::config_load_error_text(loaded.error())));
  }

  std::string lines;
  // An empty join_token counts as absent: nothing is written and only the notes print.
  const bool legacy = loaded->mesh && loaded->mesh->join_token && !loaded->mesh->join_token->empty();
  if (!legacy) {
    lines += fmt::format("No legacy mesh.join_token found in {} (no changes made).\n", shown);
  } else {
    auto [rewritten, changed] = mesh::identity::migrate_join_token_line(*text);
    // A rewrite that reports no change means the token's form is not handled, so the command
    // refuses rather than writing.
    if (!changed) {
      return std::unexpected(fmt::format(
          "{} contains a non-empty mesh.join_token, but its TOML representation cannot be migrated safely by this "
          "command. Rewrite it as a single-line quoted string and retry; no files were changed.",
          shown));
    }
    // The rewritten text is loaded again to make sure it still parses before anything touches the
    // file.
    if (auto again = config::load_core_config(rewritten); !again) {
      return std::unexpected(fmt::format("internal migration validation failed for {}: {}; no files were changed",
                                         shown, config::config_load_error_text(again.error())));
    }
    // Edge roles are refused after validation and before the preflight, so nothing is written for
    // them.
    if (roles_include_edge(loaded->mesh->roles)) {
      return std::unexpected(std::string("migrating an edge first-join token requires a binary built with mesh-client"));
    }
    // A failing preflight stops the command before write_managed_text_file is called.
    if (auto ok = preflight_managed_file(path, true); !ok) return std::unexpected(ok.error());
    if (auto ok = write_managed_text_file(path, rewritten, true); !ok) return std::unexpected(ok.error());
    lines += fmt::format("Legacy mesh.join_token removed from {}.\n", shown);
  }
  // Printed on both paths, including when nothing was changed.
  lines += "Restart Trovane before reloading any other config changes.\n";
  if (std::fwrite(lines.data(), 1, lines.size(), out) != lines.size() || std::fflush(out) != 0) {
    return std::unexpected(fmt::format("failed to write to standard output: {}", commons::os_error_text(errno)));
  }
  return {};
}

}  // namespace trovane::cli::mesh_commands::client
