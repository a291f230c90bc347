#pragma once

// The server TLS configuration of a mesh listener, built from a PEM certificate-chain file and a
// PEM private-key file, announcing exactly one application protocol. Built once per listener
// before it binds and shared by its accept loop and every connection.

#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace trovane::mesh::supervisor {

inline constexpr std::string_view kControlAlpn = "trovane-mesh-control/1";
inline constexpr std::string_view kRelayAlpn = "trovane-mesh-relay/1";

// One of "parse cert {}: {}", "no valid certificates found in {}", "parse key {}: {}",
// "no private key found in {}", "invalid certificate or key: {}", or the operating system's text
// for a file that could not be read.
struct TlsMaterialError {
  std::string text;
  const std::string& message() const { return text; }
};

// The listener's failure as the supervisor start reports it: "{role} server tls acceptor build
// failed: {cause}".
struct TlsConfigError {
  std::string role;  // "control" or "relay"
  TlsMaterialError cause;
  std::string message() const;
};

// The chain keeps the file's order (the first certificate is the server's own); sections other
// than certificates are skipped. The key is the first RSA, PKCS#8 or EC private-key section of the
// key file. Nothing read stays in memory after a failure; key bytes are wiped once parsed.
std::expected<std::shared_ptr<boost::asio::ssl::context>, TlsMaterialError> build_tls_server_config(
    const std::string& cert_path, const std::string& key_path, std::string_view alpn);

}  // namespace trovane::mesh::supervisor
