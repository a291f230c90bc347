/*
 * Thin adapters between the offline `mesh` commands and the storage helpers. Each storage call's
 * structured error is turned into its message text, so callers deal only in std::string errors.
 * Shell quoting and the epoch clock are computed here directly.
 */
#include "cli/mesh_commands/operator_files.hpp"

#include <chrono>

#include <fmt/format.h>

#include "commons/storage/storage_paths.hpp"

namespace trovane::cli::mesh_commands {

namespace fs = std::filesystem;

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, writes a double-quoted single quote, and reopens, so it's becomes
      // 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::expected<std::uint64_t, std::string> unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count. It is reported with fractional seconds rather
  // than wrapped by the unsigned cast.
  if (since.count() < 0) {
    const auto before = std::chrono::duration<double>(-since);
    return std::unexpected(fmt::format("system clock is before UNIX_EPOCH: {}s", before.count()));
  }
  // duration_cast truncates, so 12.9 s after the epoch reads as 12.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::expected<commons::storage::StoragePaths, std::string> resolve_mesh_storage_paths(
    const std::optional<std::string>& config_option, const fs::path& state_dir) {
  // The configuration path is chosen first, then handed to the storage resolver with the same
  // state directory.
  const commons::storage::ConfigPathChoice choice = commons::storage::resolve_config_path(config_option, state_dir);
  auto paths = commons::storage::resolve_start_storage_paths(choice, state_dir);
  if (!paths) return std::unexpected(paths.error().message());
  return std::move(*paths);
}

std::expected<fs::path, std::string> resolve_cli_path(std::string_view text) {
  auto resolved = commons::storage::resolve_absolute_path(text);
  if (!resolved) return std::unexpected(resolved.error().message());
  return std::move(*resolved);
}

std::expected<void, std::string> preflight_managed_file(const fs::path& path, bool allow_replace) {
  auto checked = commons::storage::prepare_managed_write_target(path, allow_replace);
  if (!checked) return std::unexpected(checked.error().message());
  return {};
}

std::expected<void, std::string> write_managed_text_file(const fs::path& path, std::string_view text,
                                                         bool allow_replace, commons::storage::FileSecrecy secrecy) {
  auto written = commons::storage::write_managed_file_atomic(path, text, allow_replace, secrecy);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

}  // namespace trovane::cli::mesh_commands
