#pragma once

// `mesh init-server`: bootstraps a control+relay server offline. One run decides every value a
// first server needs, checks the configuration it renders exactly as `start` will, writes the
// certificates, the admin token and the configuration, and prints the first join code with the
// commands that come next. No running instance is contacted, no connection opened.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/mesh_commands/mesh_commands.hpp"

namespace trovane::cli::mesh_commands::server {

inline constexpr std::uint16_t kControlPort = 8088;
inline constexpr std::uint16_t kRelayPort = 51820;
inline constexpr std::string_view kDefaultAddressPool = "172.31.240.0/20";
inline constexpr std::string_view kMeshDomain = "trovane.mesh";
inline constexpr std::uint64_t kBootstrapTokenLifetimeSecs = 3600;
inline constexpr std::size_t kMinJoinTokenBytes = 32;
inline constexpr std::uint16_t kJoinCodeWireguardMtu = 1280;

// The values the configuration template takes besides the command's own.
struct InitServerConfigValues {
  std::filesystem::path config_dir;
  std::string address_pool;
  std::string token_hash;  // "blake3:" and 64 hexadecimal digits
  std::string join_token;
  std::uint64_t expires_at_unix_seconds = 0;
  std::string relay_endpoint;  // bracketed host, ":", the relay port
  std::filesystem::path control_cert;
  std::filesystem::path control_key;
  std::filesystem::path relay_cert;
  std::filesystem::path relay_key;
  bool external_tls = false;  // --cert/--key given
};

// The configuration document `start` reads.
std::string render_init_server_config(const MeshInitServerCommand& command, const InitServerConfigValues& values);

// A TLS path as a TOML string: generated files inside the configuration directory relative to it,
// everything else absolute.
std::string toml_path_value(bool external, const std::filesystem::path& config_dir, const std::filesystem::path& path);

// The whole run. The error is the text the entry prints.
std::expected<void, std::string> run_mesh_init_server(const MeshInitServerCommand& command,
                                                      const std::optional<std::string>& config_option,
                                                      const std::filesystem::path& state_dir, std::FILE* out,
                                                      std::FILE* err);

}  // namespace trovane::cli::mesh_commands::server
