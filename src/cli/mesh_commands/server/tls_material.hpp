#pragma once

// The TLS side of a server bootstrap: self-signed P-256 certificates for the control and relay
// listeners made in memory, existing certificate and key files checked without being touched, the
// certificate pins that join codes carry, and the warning about an address pool that covers an
// address of this host. Nothing here writes a file.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/server/status_documents.hpp"
#include "cli/mesh_commands/mesh_commands.hpp"
#include "commons/storage/storage_paths.hpp"

namespace trovane::cli::mesh_commands::server {

struct GeneratedTlsPair {
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
  std::string cert_sha256;
  std::string cert_pem;
  std::string key_pem;
};

// Where each listener's certificate and key are, the pins the join code announces, and the pairs
// still to be written (none, or control then relay).
struct TlsPlan {
  std::filesystem::path control_cert;
  std::filesystem::path control_key;
  std::filesystem::path relay_cert;
  std::filesystem::path relay_key;
  std::optional<std::string> control_pin;
  std::optional<std::string> relay_pin;
  TrustMode trust = TrustMode::Pin;
  bool external = false;
  std::vector<GeneratedTlsPair> generated;
};

// An ECDSA P-256 key and a certificate it signs itself (SHA-256), with the host as its one
// subject alternative name (an address entry for an IP address, a DNS entry otherwise), valid
// from 1975-01-01 to 4096-01-01 UTC so that no host clock can make it expire or not yet valid.
std::expected<GeneratedTlsPair, std::string> generate_self_signed_tls(std::filesystem::path cert_path,
                                                                      std::filesystem::path key_path,
                                                                      std::string_view host);

// The pin of the first certificate section of a PEM file; other sections are skipped.
std::expected<std::string, std::string> read_cert_sha256_pin(const std::filesystem::path& path);

// `--cert`/`--key` text resolved against the configuration directory.
std::expected<std::filesystem::path, std::string> resolve_tls_input_path(const commons::storage::StoragePaths& paths,
                                                                         const std::filesystem::path& path,
                                                                         std::string_view label);

// The file exists, is a regular file and opens for reading; nothing is read.
std::expected<void, std::string> read_tls_input_file(const std::filesystem::path& path, std::string_view label);

inline constexpr std::string_view kCertInputLabel = "TLS certificate file";
inline constexpr std::string_view kKeyInputLabel = "TLS private key file";

// The plan for `--cert`, `--key` and `--trust`: generated pairs in the state directory for the
// host, or the given files for both listeners.
std::expected<TlsPlan, std::string> plan_tls_material(const MeshInitServerCommand& command,
                                                      const commons::storage::StoragePaths& paths,
                                                      std::string_view host);

// One warning line per non-loopback IPv4 address of `addresses` inside the pool (network and
// broadcast addresses included); nothing when the pool is not an IPv4 network.
std::vector<std::string> address_pool_local_ip_warnings(
    std::string_view pool, const std::vector<admin::server::InterfaceAddress>& addresses);

// The warnings above for this host's addresses, each on its own line of `err`. Never fails.
void warn_address_pool_local_ip(std::string_view pool, std::FILE* err);

}  // namespace trovane::cli::mesh_commands::server
