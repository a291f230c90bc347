#pragma once

// Where an instance keeps its state and which configuration file it reads.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commons/storage/storage_paths.hpp"

namespace trovane::config {

using commons::storage::StoragePathError;
using commons::storage::StoragePaths;

// The state directory, absolute: --state-dir, then TROVANE_STATE_DIR (both operator text,
// expanded once), then /var/lib/trovane for root, then $XDG_STATE_HOME/trovane, then
// $HOME/.local/state/trovane (environment values, taken as they are). Creates nothing.
// The error is the display text of the StoragePathError.
std::expected<std::filesystem::path, std::string> resolve_state_dir(const std::optional<std::string>& state_dir_option);
// The same with the effective user's rootness given, so that both branches can be exercised.
std::expected<std::filesystem::path, StoragePathError> resolve_state_dir_as(
    const std::optional<std::string>& state_dir_option, bool effective_root);

// The configuration file an instance reads. Operator text (--config, TROVANE_CONF_PATH) is still
// to be expanded; the default inside the resolved state directory is a path already and is never
// expanded.
struct ConfigPathChoice {
  std::filesystem::path path;
  bool operator_text = false;

  // As it appears in messages before it is resolved.
  std::string display() const;
};
ConfigPathChoice resolve_config_path(const std::optional<std::string>& config_option,
                                     const std::filesystem::path& state_dir);

// The paths of an instance run from a file: the configuration file (expanded when it is operator
// text), its directory and the state directory (already resolved; not expanded again).
std::expected<StoragePaths, StoragePathError> resolve_start_storage_paths(const ConfigPathChoice& config,
                                                                          const std::filesystem::path& state_dir);

// The instance's paths with the configuration directory replaced (a resolved path, not expanded).
std::expected<StoragePaths, StoragePathError> resolve_reload_paths(const StoragePaths& instance,
                                                                   const std::filesystem::path& config_dir);

// A configured path of the operator's own files (TLS certificates and keys), relative to the
// configuration directory.
std::expected<std::filesystem::path, StoragePathError> resolve_config_relative_path(const StoragePaths& paths,
                                                                                    std::string_view text);

// A configured path of program-managed state (log file, identity, control store), relative to the
// state directory. An empty text is refused.
std::expected<std::filesystem::path, StoragePathError> resolve_state_relative_path(
    const std::filesystem::path& state_dir, std::string_view text);

}  // namespace trovane::config
