#pragma once

// The state directory's layout and the errors of resolving paths against it.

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
inline constexpr std::string_view k_config_file_name = "config.toml";
inline constexpr std::string_view k_log_file_name = "trovane.log";
inline constexpr std::string_view k_admin_token_file_name = "admin.token";
inline constexpr std::string_view k_identity_file_name = "mesh-identity.key";
inline constexpr std::string_view k_control_store_file_name = "mesh-control.lmdb";
inline constexpr std::string_view k_pending_join_token_file_name = "mesh-pending-join.token";
inline constexpr std::string_view k_edge_state_file_name = "mesh-edge-state.json";
inline constexpr std::string_view k_control_cert_file_name = "mesh-control.crt";
inline constexpr std::string_view k_control_key_file_name = "mesh-control.key";
inline constexpr std::string_view k_relay_cert_file_name = "mesh-relay.crt";
inline constexpr std::string_view k_relay_key_file_name = "mesh-relay.key";
inline constexpr std::string_view k_fake_ip_store_file_name = "fake-ip.lmdb";
inline constexpr std::string_view k_system_settings_state_file_name = "system-settings-state.json";
inline constexpr std::string_view k_system_settings_lock_file_name = "system-settings.lock";
inline constexpr std::string_view k_system_service_dir_name = "system-service";
inline constexpr std::string_view k_root_state_dir = "/var/lib/trovane";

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

}  // namespace trovane::commons::storage
