/*
 * Decides where the state directory, the configuration file and the paths named inside the
 * configuration live. resolve_state_dir picks the state directory from the option, the environment
 * or a default; resolve_config_path picks the configuration file and records whether it came from
 * operator text. resolve_start_storage_paths makes both absolute as `StoragePaths`, which
 * resolve_reload_paths updates and the two relative resolvers use as bases. Operator text is
 * expanded once; paths taken from HOME, XDG_STATE_HOME or earlier resolution are only made
 * absolute.
 */
#include "config/paths.hpp"

#include <unistd.h>

#include <cstdlib>

#include "commons/storage/managed_file.hpp"
#include "commons/storage/path_text.hpp"
#include "config/path_expansion.hpp"

namespace trovane::config {

namespace fs = std::filesystem;
using commons::storage::check_reserved_state_path;
using commons::storage::contains_nul;
using commons::storage::DefaultStateDirError;
using commons::storage::display_path;
using commons::storage::is_valid_utf8;

namespace {

// An environment variable that is set, valid UTF-8 and not empty.
std::optional<std::string> usable_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// An absolute text replaces the base, and an empty one yields the base. With base "/etc/t",
// "certs/a.pem" gives "/etc/t/certs/a.pem" and "/srv/a.pem" gives "/srv/a.pem".
fs::path join_or_absolute(const fs::path& base, const std::string& expanded) {
  if (!expanded.empty() && expanded.front() == '/') return fs::path(expanded);
  if (expanded.empty()) return base;
  return base / expanded;
}

}  // namespace

// The order of precedence is the option, then TROVANE_STATE_DIR, then the fixed root directory
// when running as effective root, then XDG_STATE_HOME/trovane, then HOME/.local/state/trovane. An
// option that is present but empty still wins, and it resolves to the working directory.
std::expected<fs::path, StoragePathError> resolve_state_dir_as(const std::optional<std::string>& option,
                                                               bool effective_root) {
  if (option) return resolve_absolute_path(*option);
  if (auto env = usable_env("TROVANE_STATE_DIR")) return resolve_absolute_path(*env);
  if (effective_root) return fs::path(commons::storage::k_root_state_dir);
  // The values of XDG_STATE_HOME and HOME are paths already; expanding them would turn a "$" in a
  // home directory into a variable lookup.
  if (auto xdg = usable_env("XDG_STATE_HOME")) {
    // A relative XDG_STATE_HOME or HOME is refused rather than joined to the working directory.
    if (xdg->front() != '/') return std::unexpected(StoragePathError::default_state_dir(DefaultStateDirError::not_absolute(*xdg)));
    return absolute_without_expansion(fs::path(*xdg) / "trovane");
  }
  auto home = usable_env("HOME");
  if (!home) return std::unexpected(StoragePathError::default_state_dir(DefaultStateDirError::no_home()));
  if (home->front() != '/') return std::unexpected(StoragePathError::default_state_dir(DefaultStateDirError::not_absolute(*home)));
  return absolute_without_expansion(fs::path(*home) / ".local" / "state" / "trovane");
}

std::expected<fs::path, std::string> resolve_state_dir(const std::optional<std::string>& state_dir_option) {
  // Root is judged by the effective user id, and the structured error is reduced to its message.
  auto resolved = resolve_state_dir_as(state_dir_option, ::geteuid() == 0);
  if (!resolved) return std::unexpected(resolved.error().message());
  return *resolved;
}

std::string ConfigPathChoice::display() const { return display_path(path); }

ConfigPathChoice resolve_config_path(const std::optional<std::string>& config_option, const fs::path& state_dir) {
  // Unlike the state-directory option, an empty config option is ignored. The lookup then falls
  // through to TROVANE_CONF_PATH and finally to the state directory.
  if (config_option && !config_option->empty()) return ConfigPathChoice{fs::path(*config_option), true};
  if (auto env = usable_env("TROVANE_CONF_PATH")) return ConfigPathChoice{fs::path(*env), true};
  return ConfigPathChoice{state_dir / commons::storage::k_config_file_name, false};
}

std::expected<StoragePaths, StoragePathError> resolve_start_storage_paths(const ConfigPathChoice& config,
                                                                          const fs::path& state_dir) {
  // Only operator text is expanded. The default under the state directory is already resolved, so
  // any "$" in it stays literal.
  auto config_path = config.operator_text ? resolve_absolute_path(config.path.native())
                                          : absolute_without_expansion(config.path);
  if (!config_path) return std::unexpected(config_path.error());
  // A path with no relative part, such as "/", has no parent directory to hold the configuration
  // and is refused.
  if (!config_path->has_relative_path()) return std::unexpected(StoragePathError::config_no_parent(*config_path));
  fs::path config_dir = config_path->parent_path();
  if (config_dir.empty()) return std::unexpected(StoragePathError::config_no_parent(*config_path));
  auto state = absolute_without_expansion(state_dir);
  if (!state) return std::unexpected(state.error());
  // The configuration path is refused when check_reserved_state_path rejects it against the
  // absolute state directory.
  if (auto reserved = check_reserved_state_path(*config_path, *state); !reserved) {
    return std::unexpected(reserved.error());
  }
  return StoragePaths{*config_path, std::move(config_dir), std::move(*state)};
}

std::expected<StoragePaths, StoragePathError> resolve_reload_paths(const StoragePaths& instance,
                                                                   const fs::path& config_dir) {
  auto dir = absolute_without_expansion(config_dir);
  if (!dir) return std::unexpected(dir.error());
  // Copies the running instance's paths and replaces only the configuration directory, so the
  // configuration file and the state directory stay as they were.
  StoragePaths paths = instance;
  paths.config_dir = std::move(*dir);
  return paths;
}

std::expected<fs::path, StoragePathError> resolve_config_relative_path(const StoragePaths& paths,
                                                                       std::string_view text) {
  // Relative text is joined to the configuration directory, not to the working directory. Empty
  // text resolves to that directory itself.
  if (contains_nul(text)) return std::unexpected(StoragePathError::nul_byte(std::string(text)));
  auto expanded = expand_path_text(text);
  if (!expanded) return std::unexpected(expanded.error());
  fs::path result = join_or_absolute(paths.config_dir, *expanded);
  if (auto reserved = check_reserved_state_path(result, paths.state_dir); !reserved) {
    return std::unexpected(reserved.error());
  }
  return result;
}

std::expected<fs::path, StoragePathError> resolve_state_relative_path(const fs::path& state_dir,
                                                                      std::string_view text) {
  // Empty text is refused here, unlike in the configuration-relative resolver, so empty text
  // cannot stand for the state directory itself.
  if (text.empty()) return std::unexpected(StoragePathError::empty_path());
  if (contains_nul(text)) return std::unexpected(StoragePathError::nul_byte(std::string(text)));
  auto expanded = expand_path_text(text);
  if (!expanded) return std::unexpected(expanded.error());
  fs::path result = join_or_absolute(state_dir, *expanded);
  if (auto reserved = check_reserved_state_path(result, state_dir); !reserved) {
    return std::unexpected(reserved.error());
  }
  return result;
}

}  // namespace trovane::config
