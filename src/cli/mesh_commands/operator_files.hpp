#pragma once

// What the offline `mesh` commands share for the files they read and write for the operator: the
// configuration path every subcommand resolves the same way, paths made absolute, the clock in
// whole seconds, the managed-file writer with its error text, and shell quoting for the command
// lines they print.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commons/storage/managed_file.hpp"
#include "commons/storage/storage_paths.hpp"

namespace trovane::cli::mesh_commands {

// The text in single quotes, each single quote inside written as '"'"', ready to paste into a
// POSIX shell.
std::string shell_quote(std::string_view text);

// Whole seconds since the Unix epoch; "system clock is before UNIX_EPOCH: {}" otherwise.
std::expected<std::uint64_t, std::string> unix_now_secs();

// `--config`, else TROVANE_CONF_PATH, else config.toml in the state directory, made absolute; its
// directory; the state directory made absolute. Refuses a configuration path without a parent or
// inside the state directory's reserved areas. The error is the path error's text.
std::expected<commons::storage::StoragePaths, std::string> resolve_mesh_storage_paths(
    const std::optional<std::string>& config_option, const std::filesystem::path& state_dir);

// Operator text ("~", environment variables) made absolute against the working directory.
std::expected<std::filesystem::path, std::string> resolve_cli_path(std::string_view text);

// The write target check alone (creates a missing parent 0700); the managed-file error text.
std::expected<void, std::string> preflight_managed_file(const std::filesystem::path& path, bool allow_replace);

// An atomic write through the managed-file writer; the managed-file error text. A secret is 0600
// and ours even where it replaces a looser file.
std::expected<void, std::string> write_managed_text_file(
    const std::filesystem::path& path, std::string_view text, bool allow_replace,
    commons::storage::FileSecrecy secrecy = commons::storage::FileSecrecy::Ordinary);

}  // namespace trovane::cli::mesh_commands
