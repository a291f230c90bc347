#include "cli/mesh_commands/server/tls_material.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>

#include "commons/crypto/hex.hpp"
#include "support/binary.hpp"

namespace trovane::cli::mesh_commands::server {
namespace {

namespace fs = std::filesystem;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

X509Ptr read_certificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
}

KeyPtr read_key(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
}

std::string der_pin(X509* cert) {
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  ::SHA256(der, static_cast<std::size_t>(size), digest.data());
  OPENSSL_free(der);
  return commons::crypto::hex_encode(digest);
}

// The one subject alternative name as "IP:..." or "DNS:...".
std::vector<std::string> alt_names(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                         static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName))));
    } else if (name->type == GEN_IPADD) {
      out.push_back("IP:" + std::to_string(ASN1_STRING_length(name->d.iPAddress)) + "bytes");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string time_text(const ASN1_TIME* time) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  ASN1_TIME_print(bio.get(), time);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

TEST(SelfSignedTls, IsAP256KeyAndASelfSignedCertificateForTheHostAlone) {
  struct Case {
    std::string_view host;
    std::string_view alt_name;
  };
  const Case cases[] = {
      {"192.0.2.10", "IP:4bytes"},
      {"[2001:db8::1]", "IP:16bytes"},
      {"vpn.example.com", "DNS:vpn.example.com"},
      {"xn--bcher-kva.example", "DNS:xn--bcher-kva.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto pair = generate_self_signed_tls("/s/a.crt", "/s/a.key", c.host);
    ASSERT_TRUE(pair.has_value()) << pair.error();
    EXPECT_EQ(pair->cert_path, fs::path("/s/a.crt"));
    EXPECT_EQ(pair->key_path, fs::path("/s/a.key"));
    EXPECT_TRUE(pair->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(pair->cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));

    X509Ptr cert = read_certificate(pair->cert_pem);
    KeyPtr key = read_key(pair->key_pem);
    ASSERT_TRUE(cert && key);
    char group[64] = {};
    size_t group_len = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, &group_len), 1);
    EXPECT_EQ(std::string(group), "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    EXPECT_EQ(X509_get_extension_flags(cert.get()) & (EXFLAG_KUSAGE | EXFLAG_XKUSAGE), 0u);
    EXPECT_EQ(alt_names(cert.get()), std::vector<std::string>{std::string(c.alt_name)});
    EXPECT_EQ(time_text(X509_get0_notBefore(cert.get())), "Jan  1 00:00:00 1975 GMT");
    EXPECT_EQ(time_text(X509_get0_notAfter(cert.get())), "Jan  1 00:00:00 4096 GMT");
    EXPECT_EQ(pair->cert_sha256, der_pin(cert.get()));
  }

  // Every pair is new: two calls never share a key or a pin.
  auto a = generate_self_signed_tls("a", "b", "192.0.2.10");
  auto b = generate_self_signed_tls("a", "b", "192.0.2.10");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->cert_sha256, b->cert_sha256);
  EXPECT_NE(a->key_pem, b->key_pem);
}

TEST(SelfSignedTls, RefusesANonAsciiDnsName) {
  auto pair = generate_self_signed_tls("a", "b", "bücher.example");
  ASSERT_FALSE(pair.has_value());
  EXPECT_TRUE(pair.error().starts_with("failed to build certificate params: ")) << pair.error();
}

class TlsFiles : public ::testing::Test {
 protected:
  void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  commons::storage::StoragePaths paths() const {
    return {dir_.path() / "etc" / "config.toml", dir_.path() / "etc", dir_.path() / "state"};
  }
  testing::TempDir dir_;
};

TEST_F(TlsFiles, PinIsTheFirstCertificateOfTheFile) {
  auto pair = generate_self_signed_tls("a", "b", "192.0.2.10");
  auto other = generate_self_signed_tls("a", "b", "192.0.2.11");
  ASSERT_TRUE(pair && other);
  const fs::path both = dir_.path() / "key-then-cert.pem";
  write(both, pair->key_pem + pair->cert_pem + other->cert_pem);
  EXPECT_EQ(read_cert_sha256_pin(both), pair->cert_sha256);

  const fs::path key_only = dir_.path() / "key.pem";
  write(key_only, pair->key_pem);
  EXPECT_EQ(read_cert_sha256_pin(key_only).error(), "cert " + key_only.string() + " does not contain a PEM certificate");

  const fs::path broken = dir_.path() / "broken.pem";
  write(broken, "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  EXPECT_TRUE(read_cert_sha256_pin(broken).error().starts_with("failed to parse cert " + broken.string() + ": "));

  const fs::path missing = dir_.path() / "missing.pem";
  EXPECT_EQ(read_cert_sha256_pin(missing).error(),
            "failed to read cert " + missing.string() + ": No such file or directory (os error 2)");
}

TEST_F(TlsFiles, PlanRefusesIncompleteOrUnreadableInputs) {
  fs::create_directories(dir_.path() / "etc" / "key-dir");
  auto pair = generate_self_signed_tls("a", "b", "192.0.2.10");
  ASSERT_TRUE(pair);
  write(dir_.path() / "etc" / "server.crt", pair->cert_pem);
  write(dir_.path() / "etc" / "server.key", pair->key_pem);
  const std::string key_dir = (dir_.path() / "etc" / "key-dir").string();
  struct Case {
    std::optional<std::string> cert;
    std::optional<std::string> key;
    TrustMode trust;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, TrustMode::Webpki, "--trust webpki requires --cert and --key"},
      {"server.crt", std::nullopt, TrustMode::Pin, "--cert and --key must be provided together"},
      {std::nullopt, "server.key", TrustMode::Webpki, "--cert and --key must be provided together"},
      {"server.crt", "key-dir", TrustMode::Pin,
       "failed to read TLS private key file " + key_dir + ": invalid file path " + key_dir + ": expected a regular file"},
      {"server.key", "server.key", TrustMode::Pin,
       "cert " + (dir_.path() / "etc" / "server.key").string() + " does not contain a PEM certificate"},
      {"nope.crt", "server.key", TrustMode::Webpki,
       "failed to read TLS certificate file " + (dir_.path() / "etc" / "nope.crt").string() + ": failed to stat file " +
           (dir_.path() / "etc" / "nope.crt").string() + ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    MeshInitServerCommand command;
    if (c.cert) command.cert = *c.cert;
    if (c.key) command.key = *c.key;
    command.trust = c.trust;
    auto plan = plan_tls_material(command, paths(), "192.0.2.10");
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error);
  }
}

TEST_F(TlsFiles, GivenFilesServeBothListenersAndAreResolvedAgainstTheConfigDirectory) {
  auto pair = generate_self_signed_tls("a", "b", "192.0.2.10");
  ASSERT_TRUE(pair);
  fs::create_directories(dir_.path() / "etc");
  write(dir_.path() / "etc" / "server.crt", pair->cert_pem);
  write(dir_.path() / "etc" / "server.key", pair->key_pem);
  MeshInitServerCommand command;
  command.cert = "server.crt";
  command.key = "server.key";
  auto pinned = plan_tls_material(command, paths(), "192.0.2.10");
  ASSERT_TRUE(pinned.has_value()) << pinned.error();
  EXPECT_TRUE(pinned->external);
  EXPECT_TRUE(pinned->generated.empty());
  EXPECT_EQ(pinned->control_cert, dir_.path() / "etc" / "server.crt");
  EXPECT_EQ(pinned->relay_key, dir_.path() / "etc" / "server.key");
  EXPECT_EQ(pinned->control_pin, pair->cert_sha256);
  EXPECT_EQ(pinned->relay_pin, pair->cert_sha256);

  command.trust = TrustMode::Webpki;
  auto webpki = plan_tls_material(command, paths(), "192.0.2.10");
  ASSERT_TRUE(webpki.has_value()) << webpki.error();
  EXPECT_FALSE(webpki->control_pin.has_value());
  EXPECT_FALSE(webpki->relay_pin.has_value());

  // Without files, two pairs are made for the state directory, each with its own pin.
  auto generated = plan_tls_material(MeshInitServerCommand{}, paths(), "192.0.2.10");
  ASSERT_TRUE(generated.has_value()) << generated.error();
  ASSERT_EQ(generated->generated.size(), 2u);
  EXPECT_EQ(generated->control_cert, dir_.path() / "state" / "mesh-control.crt");
  EXPECT_EQ(generated->relay_key, dir_.path() / "state" / "mesh-relay.key");
  EXPECT_NE(generated->control_pin, generated->relay_pin);
  EXPECT_FALSE(fs::exists(dir_.path() / "state"));
}

TEST(AddressPoolWarning, NamesEveryNonLoopbackAddressInsideThePool) {
  using commons::net::IpAddress;
  auto v4 = [](std::string_view text) { return *commons::net::parse_ip_address(text); };
  const std::vector<admin::server::InterfaceAddress> addresses = {
      {"lo", v4("127.0.0.1")},          {"eth0", v4("172.31.240.5")}, {"eth1", v4("172.31.255.255")},
      {"eth2", v4("172.31.240.0")},     {"eth3", v4("172.32.0.1")},   {"eth4", v4("::1")},
  };
  EXPECT_EQ(address_pool_local_ip_warnings("172.31.240.0/20", addresses),
            (std::vector<std::string>{
                "Warning: mesh address_pool 172.31.240.0/20 contains local interface IP 172.31.240.5 on eth0; choose "
                "--address-pool explicitly if this is not intended.",
                "Warning: mesh address_pool 172.31.240.0/20 contains local interface IP 172.31.255.255 on eth1; choose "
                "--address-pool explicitly if this is not intended.",
                "Warning: mesh address_pool 172.31.240.0/20 contains local interface IP 172.31.240.0 on eth2; choose "
                "--address-pool explicitly if this is not intended.",
            }));
  // A pool covering loopback still never warns about it; an unreadable pool warns about nothing.
  EXPECT_TRUE(address_pool_local_ip_warnings("127.0.0.0/8", addresses).empty());
  EXPECT_TRUE(address_pool_local_ip_warnings("not a pool", addresses).empty());
}

}  // namespace
}  // namespace trovane::cli::mesh_commands::server
