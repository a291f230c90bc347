#pragma once

// The server TLS configuration of a mesh listener, built from a PEM certificate-chain file and a
// PEM private-key file, announcing exactly one application protocol. Built once per listener
// before it binds and shared by its accept loop and every connection.

#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/relay/relay_frame.hpp"
#include "mesh/wire/constants.hpp"

namespace trovane::mesh::roles {

using wire::kControlAlpn;
using relay::kRelayAlpn;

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

// The first queued TLS library error, then an empty queue; "unknown error" when none was queued.
std::string library_error_text();

// One section of a PEM file: its label ("CERTIFICATE", "PRIVATE KEY", ...) and decoded bytes,
// wiped when the section goes.
struct PemSection {
  PemSection() = default;
  PemSection(PemSection&&) = default;
  PemSection& operator=(PemSection&&) = default;
  ~PemSection();
  std::string label;
  std::vector<unsigned char> der;
};

// Calls `visit` for every PEM section in order until it returns false. Text between sections is
// ignored. On a decoding error: the decoder's text.
std::expected<void, std::string> walk_pem(const std::string& bytes, const std::function<bool(PemSection&)>& visit);

// A certificate's pin: the SHA-256 of its DER as 64 lowercase hexadecimal digits.
std::string certificate_sha256_pin(std::span<const unsigned char> der);

}  // namespace trovane::mesh::roles
