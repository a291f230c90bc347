/*
 * Tests `build_tls_server_config`, which reads a chain file and a key file and builds a server
 * context restricted to one ALPN protocol, and the text of `TlsConfigError`. The helpers build a
 * root → intermediate → leaf chain with fresh P-256 keys and write the keys and certificates as
 * PEM in several forms. `handshake` runs a real client handshake against the built context over an
 * in-memory BIO pair and reports the negotiated ALPN, the chain names the client received and
 * whether a session could be resumed. The tests cover chain order and ALPN restriction, finding
 * the private key among PEM sections, and error messages that name the file and the cause.
 */
#include "mesh/roles/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/binary.hpp"

namespace trovane::mesh::roles {
namespace {

namespace fs = std::filesystem;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// `EVP_EC_gen` makes a key on the named curve; the `unique_ptr` frees it with `EVP_PKEY_free`.
KeyPtr new_key() { return KeyPtr(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// A certificate for `name` signed by `issuer_key` (self-signed when no issuer is given).
CertPtr new_cert(const std::string& name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new(), &X509_free);
  // X.509 version numbers start at zero, so 2 means a v3 certificate.
  X509_set_version(cert.get(), 2);
  // The serial is taken from a hash of the name, masked to 16 bits so it fits in a `long`.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::hash<std::string>{}(name) & 0xffff));
  // Valid from one minute ago until one hour from now, so a small clock difference cannot make it
  // not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  // With no issuer the certificate is self-signed: its issuer name is its own subject.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509_set_pubkey(cert.get(), key);
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

template <typename F>
std::string pem(F write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  write(bio.get());
  char* data = nullptr;
  // `data` points into the BIO's own memory, so it is copied into the string before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}
std::string cert_pem(X509* c) {
  return pem([&](BIO* b) { PEM_write_bio_X509(b, c); });
}
std::string pkcs8_pem(EVP_PKEY* k) {
  // PKCS#8 form, the "PRIVATE KEY" PEM section.
  return pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}
std::string ec_pem(EVP_PKEY* k) {
  // Traditional form; for an EC key this is the "EC PRIVATE KEY" section.
  return pem([&](BIO* b) { PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}
std::string public_pem(EVP_PKEY* k) {
  // Public key only, in a "PUBLIC KEY" section, so it carries no private key.
  return pem([&](BIO* b) { PEM_write_bio_PUBKEY(b, k); });
}
std::string common_name(X509* c) {
  // Longer names are truncated to fit the buffer; the names used here are short.
  char buffer[128];
  X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, buffer, sizeof buffer);
  return buffer;
}

struct Handshake {
  std::string alpn;
  std::vector<std::string> chain;  // the names the client was sent, in order
  bool done = false;
  bool resumable = false;  // the client holds a session it could resume
};

// A client handshake against the context over an in-memory pipe.
Handshake handshake(boost::asio::ssl::context& server, std::string_view offer, int version) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> cctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  // Setting the minimum and maximum to the same value pins the client to exactly that TLS version.
  SSL_CTX_set_min_proto_version(cctx.get(), version);
  SSL_CTX_set_max_proto_version(cctx.get(), version);
  std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(cctx.get()), &SSL_free);
  // The server side is a fresh `SSL` from the context under test.
  std::unique_ptr<SSL, decltype(&SSL_free)> srv(SSL_new(server.native_handle()), &SSL_free);
  BIO* a = nullptr;
  BIO* b = nullptr;
  // Zero sizes take the default buffers; each `SSL` reads and writes through its own end of the
  // pair.
  BIO_new_bio_pair(&a, 0, &b, 0);
  SSL_set_bio(client.get(), a, a);
  SSL_set_bio(srv.get(), b, b);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(srv.get());
  // ALPN wire format is a length byte followed by the protocol name, so `offer` must be shorter
  // than 256 bytes.
  std::string wire(1, static_cast<char>(offer.size()));
  wire += offer;
  SSL_set_alpn_protos(client.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                      static_cast<unsigned>(wire.size()));
  Handshake out;
  // Each call advances its side as far as the pipe allows; 50 alternating rounds stop a handshake
  // that cannot complete, such as an ALPN mismatch, from looping forever.
  for (int i = 0; i < 50 && !out.done; ++i) {
    int c = SSL_do_handshake(client.get());
    int s = SSL_do_handshake(srv.get());
    out.done = c == 1 && s == 1;
  }
  // Clears the would-block errors the stepping left queued, so later OpenSSL calls in the test do
  // not see them.
  ERR_clear_error();
  if (!out.done) return out;
  // A TLS 1.3 client takes the server's tickets in with its first read.
  char byte = 0;
  (void)SSL_read(client.get(), &byte, 1);
  ERR_clear_error();
  // Checked after the read so that TLS 1.3 session tickets have been taken in.
  out.resumable = SSL_SESSION_is_resumable(SSL_get0_session(client.get())) == 1;
  const unsigned char* selected = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(client.get(), &selected, &length);
  // When no protocol was selected the length is 0, so `alpn` stays empty.
  out.alpn.assign(reinterpret_cast<const char*>(selected), length);
  // On the client side the peer chain starts with the leaf, so the names come in the order the
  // server sent them.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.get())) {
    for (int i = 0; i < sk_X509_num(chain); ++i) out.chain.push_back(common_name(sk_X509_value(chain, i)));
  }
  return out;
}

class TlsConfigTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, which lets each certificate use the key and issuer
  // built just before it.
  TlsConfigTest()
      : ca_key_(new_key()),
        ca_(new_cert("root", ca_key_.get(), nullptr, nullptr)),
        intermediate_key_(new_key()),
        intermediate_(new_cert("intermediate", intermediate_key_.get(), ca_.get(), ca_key_.get())),
        leaf_key_(new_key()),
        leaf_(new_cert("leaf", leaf_key_.get(), intermediate_.get(), intermediate_key_.get())) {}

  // Writing the same name again overwrites the file, which the case loops rely on.
  std::string write(const std::string& name, const std::string& content) const {
    fs::path p = dir_.path() / name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  trovane::testing::TempDir dir_;
  KeyPtr ca_key_;
  CertPtr ca_;
  KeyPtr intermediate_key_;
  CertPtr intermediate_;
  KeyPtr leaf_key_;
  CertPtr leaf_;
};

TEST_F(TlsConfigTest, ChainKeepsTheFileOrderAndTheOnlyProtocolIsTheListenersOwn) {
  // One file holding the key, the leaf and the intermediate, used as both inputs.
  std::string both = write("server.pem", pkcs8_pem(leaf_key_.get()) + "some text between sections\n" +
                                             cert_pem(leaf_.get()) + cert_pem(intermediate_.get()));
  for (auto alpn : {kControlAlpn, kRelayAlpn}) {
    // The same file serves as both the chain file and the key file.
    auto context = build_tls_server_config(both, both, alpn);
    ASSERT_TRUE(context) << context.error().message();
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      SCOPED_TRACE(std::string(alpn) + " " + std::to_string(version));
      auto done = handshake(**context, alpn, version);
      ASSERT_TRUE(done.done);
      EXPECT_EQ(done.alpn, alpn);
      EXPECT_EQ(done.chain, (std::vector<std::string>{"leaf", "intermediate"}));
      // Every connection is opened anew: a session to resume would only cost the handshake.
      EXPECT_FALSE(done.resumable);
    }
    // Offering the protocol of the other listener must fail the handshake.
    std::string_view other = alpn == kControlAlpn ? kRelayAlpn : kControlAlpn;
    EXPECT_FALSE(handshake(**context, other, TLS1_3_VERSION).done);
  }
}

TEST_F(TlsConfigTest, TheKeyIsTheFirstPrivateKeySectionInAnyOfItsForms) {
  std::string chain = write("chain.pem", cert_pem(leaf_.get()));
  KeyPtr other = new_key();
  struct Case {
    std::string name;
    std::string key_file;
  };
  // In each case the leaf key is the first private key section in the file.
  const std::vector<Case> cases = {
      {"certificate, then an EC key", cert_pem(leaf_.get()) + ec_pem(leaf_key_.get())},
      {"two keys, the first used", pkcs8_pem(leaf_key_.get()) + pkcs8_pem(other.get())},
      {"public key skipped", public_pem(leaf_key_.get()) + ec_pem(leaf_key_.get())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key file is rewritten for each case, while the chain file stays the same.
    auto context = build_tls_server_config(chain, write("key.pem", c.key_file), kControlAlpn);
    ASSERT_TRUE(context) << context.error().message();
    EXPECT_TRUE(handshake(**context, kControlAlpn, TLS1_3_VERSION).done);
  }
}

TEST_F(TlsConfigTest, FailuresNameTheFileAndTheCause) {
  const std::string good_chain = cert_pem(leaf_.get());
  const std::string good_key = pkcs8_pem(leaf_key_.get());
  KeyPtr stranger = new_key();
  // Cuts the PEM just before its END line.
  std::string truncated = good_chain.substr(0, good_chain.find("-----END"));
  std::string bad_base64 = good_chain;
  // '!' is not a base64 character, and index 40 lies inside the body, past the 28-character
  // "-----BEGIN CERTIFICATE-----" line.
  bad_base64[40] = '!';
  struct Case {
    std::string name;
    std::string chain;
    std::string key;
    std::string prefix;  // the error text starts with it
  };
  const fs::path d = dir_.path();
  const std::vector<Case> cases = {
      {"empty certificate file", "", good_key, "no valid certificates found in " + (d / "chain.pem").string()},
      {"only a key in the certificate file", good_key, good_key,
       "no valid certificates found in " + (d / "chain.pem").string()},
      {"certificate without its end line", truncated, good_key, "parse cert " + (d / "chain.pem").string() + ": "},
      {"certificate with a broken body", bad_base64, good_key, "parse cert " + (d / "chain.pem").string() + ": "},
      {"only a public key in the key file", good_chain, public_pem(leaf_key_.get()),
       "no private key found in " + (d / "key.pem").string()},
      {"key without its end line", good_chain, good_key.substr(0, good_key.find("-----END")),
       "parse key " + (d / "key.pem").string() + ": "},
      {"key of another certificate", good_chain, pkcs8_pem(stranger.get()), "invalid certificate or key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are rewritten for each case, so no file is left over from the previous case.
    auto context = build_tls_server_config(write("chain.pem", c.chain), write("key.pem", c.key), kRelayAlpn);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().message().substr(0, c.prefix.size()), c.prefix) << context.error().message();
    EXPECT_GT(context.error().message().size(), c.prefix.size() - 1);
  }

  // For a missing file the message is only the operating system's error text, without the path.
  auto missing = build_tls_server_config((d / "absent.pem").string(), write("key.pem", good_key), kRelayAlpn);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  // Prefixes the material error with the role name and "server tls acceptor build failed: ".
  TlsConfigError wrapped{"relay", TlsMaterialError{"no valid certificates found in /x.pem"}};
  EXPECT_EQ(wrapped.message(), "relay server tls acceptor build failed: no valid certificates found in /x.pem");
}

}  // namespace
}  // namespace trovane::mesh::roles
