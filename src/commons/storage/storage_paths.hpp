#pragma once

// Where an instance keeps its state and which configuration file it reads: the state directory's
// layout, the expansion of operator-written paths, the resolution of the state directory, the
// configuration path and configured paths against them, the reserved areas, and the one error
// type of all of it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace trovane::commons::storage {

// The paths of one file-backed instance; every field is absolute.
struct StoragePaths {
  std::optional<std::filesystem::path> config_path;
  std::filesystem::path config_dir;
  std::filesystem::path state_dir;
};

// Fixed names in the state directory.
inline constexpr std::string_view kConfigFileName = "config.toml";
inline constexpr std::string_view kLogFileName = "trovane.log";
inline constexpr std::string_view kAdminTokenFileName = "admin.token";
inline constexpr std::string_view kIdentityFileName = "mesh-identity.key";
inline constexpr std::string_view kControlStoreFileName = "mesh-control.lmdb";
inline constexpr std::string_view kPendingJoinTokenFileName = "mesh-pending-join.token";
inline constexpr std::string_view kEdgeStateFileName = "mesh-edge-state.json";
inline constexpr std::string_view kControlCertFileName = "mesh-control.crt";
inline constexpr std::string_view kControlKeyFileName = "mesh-control.key";
inline constexpr std::string_view kRelayCertFileName = "mesh-relay.crt";
inline constexpr std::string_view kRelayKeyFileName = "mesh-relay.key";
inline constexpr std::string_view kFakeIpStoreFileName = "fake-ip.lmdb";
inline constexpr std::string_view kSystemSettingsStateFileName = "system-settings-state.json";
inline constexpr std::string_view kSystemSettingsLockFileName = "system-settings.lock";
inline constexpr std::string_view kSystemServiceDirName = "system-service";
inline constexpr std::string_view kRootStateDir = "/var/lib/trovane";

class DefaultStateDirError {
 public:
  enum class Kind : std::uint8_t { NoHome, NotAbsolute };
  static DefaultStateDirError no_home() { return DefaultStateDirError(Kind::NoHome, {}); }
  static DefaultStateDirError not_absolute(std::string value) { return DefaultStateDirError(Kind::NotAbsolute, std::move(value)); }
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  DefaultStateDirError(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::string value_;
};

class StoragePathError {
 public:
  enum class Kind : std::uint8_t { CurrentDir, EmptyPath, Reserved, Expand, ConfigNoParent, DefaultStateDir, NulByte };

  static StoragePathError current_dir(std::error_code source);
  static StoragePathError empty_path();
  static StoragePathError reserved(std::filesystem::path path);
  static StoragePathError expand(std::string path, std::string message);
  static StoragePathError config_no_parent(std::filesystem::path config_path);
  static StoragePathError default_state_dir(DefaultStateDirError inner);
  // A path holding a NUL byte would be cut short by every C interface; it is refused whole.
  static StoragePathError nul_byte(std::string path);

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_ = Kind::EmptyPath;
  std::filesystem::path path_;
  std::string text_;     // Expand: the expansion message; NulByte: the path text
  std::error_code source_;
  std::optional<DefaultStateDirError> inner_;
};

// Refuses a path at or below the reserved areas of the state directory ("switches", "identity",
// "system-service") or on "config.previous.toml" in it. Symbolic links of existing directories
// are followed for the comparison; the error carries the path as given.
std::expected<void, StoragePathError> check_reserved_state_path(const std::filesystem::path& path,
                                                                const std::filesystem::path& state_dir);

// The longest existing ancestor canonicalised, the rest normalised lexically. Never fails.
std::filesystem::path normalize_path_for_comparison(const std::filesystem::path& path);

// ---- expansion of operator-written paths ----------------------------------------------------
// The expanded text, or `Expand` naming the variable that could not be read.
std::expected<std::string, StoragePathError> expand_path_text(std::string_view text);

// HOME when set and not empty, else the password database's entry of the real user; nothing when
// neither gives a valid UTF-8 directory.
std::optional<std::string> lookup_home_dir();

// Expands operator text (when it is valid UTF-8; other bytes are taken as they are) and joins a
// relative result to the working directory. Creates nothing; requires nothing to exist.
std::expected<std::filesystem::path, StoragePathError> resolve_absolute_path(std::string_view text);

// Joins an already resolved path to the working directory when it is relative, without expanding
// it again.
std::expected<std::filesystem::path, StoragePathError> absolute_without_expansion(const std::filesystem::path& path);

// ---- the instance's paths ---------------------------------------------------------------------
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

}  // namespace trovane::commons::storage
