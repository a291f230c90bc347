/*
 * Builds a TLS server context from PEM certificate and key files, and provides PEM walking,
 * library error text and certificate pins. build_tls_server_config first collects every
 * CERTIFICATE section of the certificate file in order, then takes the first private-key section
 * of the key file. It decodes both and loads them into a server context with TLS 1.2 as the
 * minimum, no client verification, no session resumption and the given ALPN. Key bytes are
 * cleansed from the file buffer and the PEM buffers once they are copied or decoded. Each failure
 * becomes a TlsMaterialError carrying text.
 */
#include "mesh/roles/tls_config.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "commons/crypto/hex.hpp"
#include "commons/os_error.hpp"
#include "commons/storage/managed_file.hpp"
#include "mesh/transport/tls_transport.hpp"

namespace trovane::mesh::roles {

namespace {

namespace ssl = boost::asio::ssl;

std::unexpected<TlsMaterialError> fail(std::string text) { return std::unexpected(TlsMaterialError{std::move(text)}); }


std::expected<std::string, TlsMaterialError> read_file(const std::string& path) {
  auto bytes = commons::storage::read_regular_file_nonblocking(path);
  if (!bytes) {
    // An error code of 0 from the reader marks a path that was read but is not a regular file; any
    // other code is turned into the OS error text.
    if (bytes.error() == 0) return fail(fmt::format("{} is not a regular file", path));
    return fail(commons::os_error_text(bytes.error()));
  }
  return std::move(*bytes);
}

// The bytes are cleansed before the string is cleared, and shrink_to_fit then asks to release the
// buffer, so key text is overwritten before its memory is given back.
void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
  bytes.shrink_to_fit();
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

}  // namespace

std::string library_error_text() {
  // Peeks at the earliest queued error, then clears the whole queue so the next failure starts
  // fresh; an empty queue gives "unknown error".
  unsigned long code = ERR_peek_error();
  std::string text = "unknown error";
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  ERR_clear_error();
  return text;
}

PemSection::~PemSection() {
  if (!der.empty()) OPENSSL_cleanse(der.data(), der.size());
}

// Reads PEM sections one by one from an in-memory buffer and hands each to visit, until visit
// returns false or the input runs out.
std::expected<void, std::string> walk_pem(const std::string& bytes, const std::function<bool(PemSection&)>& visit) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                &BIO_free);
  if (!bio) return std::unexpected(library_error_text());
  for (;;) {
    // The queue is cleared before each read, so the end-of-input check below sees only this read's
    // errors.
    ERR_clear_error();
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) == 0) {
      unsigned long code = ERR_peek_last_error();
      // The library signals "no more sections" as a no-start-line error, which counts as a normal
      // end; an input with no PEM block at all also returns success here.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return {};
      }
      return std::unexpected(library_error_text());
    }
    PemSection section;
    section.label = name;
    // The decoded bytes are copied into the section and the library's buffer is cleansed before it
    // is freed; the section's destructor cleanses its own copy unless visit moved it out.
    section.der.assign(data, data + length);
    OPENSSL_cleanse(data, static_cast<std::size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!visit(section)) return {};
  }
}

// Hashes the DER bytes with SHA-256 and hex-encodes the 32-byte digest, giving 64 characters.
std::string certificate_sha256_pin(std::span<const unsigned char> der) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  ::SHA256(der.data(), der.size(), digest.data());
  return commons::crypto::hex_encode(digest);
}

std::string TlsConfigError::message() const {
  return fmt::format("{} server tls acceptor build failed: {}", role, cause.message());
}

std::expected<std::shared_ptr<ssl::context>, TlsMaterialError> build_tls_server_config(const std::string& cert_path,
                                                                                       const std::string& key_path,
                                                                                       std::string_view alpn) {
  // The library's default provider; initialising again is a no-op.
  OPENSSL_init_ssl(0, nullptr);

  std::vector<std::vector<unsigned char>> chain;
  {
    auto bytes = read_file(cert_path);
    if (!bytes) return std::unexpected(bytes.error());
    auto walked = walk_pem(*bytes, [&](PemSection& section) {
      // Sections with other labels are skipped; certificates keep file order, and the first one is
      // used as the leaf below.
      if (section.label == "CERTIFICATE") chain.push_back(std::move(section.der));
      return true;
    });
    if (!walked) return fail(fmt::format("parse cert {}: {}", cert_path, walked.error()));
  }
  // A file that parses but holds no CERTIFICATE section fails here.
  if (chain.empty()) return fail(fmt::format("no valid certificates found in {}", cert_path));

  std::optional<PemSection> key_section;
  {
    auto bytes = read_file(key_path);
    if (!bytes) return std::unexpected(bytes.error());
    auto walked = walk_pem(*bytes, [&](PemSection& section) {
      // The first section with one of the three key labels wins; returning false stops the walk,
      // so later sections are never decoded.
      if (section.label == "RSA PRIVATE KEY" || section.label == "PRIVATE KEY" || section.label == "EC PRIVATE KEY") {
        key_section.emplace();
        key_section->label = section.label;
        key_section->der = std::move(section.der);
        return false;
      }
      return true;
    });
    // The raw key file is cleansed before the parse result is checked, so it is also wiped when
    // parsing failed.
    wipe(*bytes);
    if (!walked) return fail(fmt::format("parse key {}: {}", key_path, walked.error()));
  }
  if (!key_section) return fail(fmt::format("no private key found in {}", key_path));

  // Each failure from here on reports the first queued library error, which is why the queue is
  // cleared first.
  auto invalid = [] { return fail("invalid certificate or key: " + library_error_text()); };
  ERR_clear_error();
  std::vector<X509Ptr> certificates;
  for (const auto& der : chain) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
    if (!cert) return invalid();
    certificates.push_back(std::move(cert));
  }
  KeyPtr key(nullptr, &EVP_PKEY_free);
  {
    const unsigned char* p = key_section->der.data();
    const long n = static_cast<long>(key_section->der.size());
    // The label picks the decoder: traditional RSA and EC keys need their type named, while
    // "PRIVATE KEY" is handed to auto-detection.
    if (key_section->label == "RSA PRIVATE KEY") {
      key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n));
    } else if (key_section->label == "EC PRIVATE KEY") {
      key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n));
    } else {
      key.reset(d2i_AutoPrivateKey(nullptr, &p, n));
    }
    // The DER copy of the key is dropped, and its destructor cleanses it, as soon as decoding has
    // been tried, before any later failure.
    key_section.reset();
    if (!key) return invalid();
  }

  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Clients are not asked for certificates at the TLS layer.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_use_certificate(ctx, certificates.front().get()) != 1) return invalid();
  for (std::size_t i = 1; i < certificates.size(); ++i) {
    // The remaining certificates are added, in file order, as the chain sent after the leaf.
    if (SSL_CTX_add1_chain_cert(ctx, certificates[i].get()) != 1) return invalid();
  }
  // check_private_key makes a key that does not match the leaf certificate fail the build.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) return invalid();
  // Nodes and relays open every connection with a full handshake and keep it: a session ticket or a
  // cached session would only add to each handshake the encoding, encryption and bookkeeping of a
  // session that is never resumed.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // The ALPN protocol is set last, from the value each role passes in.
  transport::select_alpn(*context, alpn);
  return context;
}

}  // namespace trovane::mesh::roles
