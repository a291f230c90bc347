/*
 * Makes throwaway TLS material with OpenSSL: an EC key, a self-signed certificate built and signed
 * with it, and both rendered as PEM text through memory BIOs. use_test_certificate loads such a
 * pair into a Boost.Asio SSL context. A failure in key generation, signing or PEM output throws
 * std::runtime_error.
 */
#include "support/test_certificate.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace trovane::testing {
namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // A memory BIO's data is not NUL-terminated, so the returned length bounds the copy.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

}  // namespace

TestCertificate make_test_certificate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  require(key != nullptr, "key generation failed");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  // Version value 2 is X.509 v3, since the field counts from zero.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Back-dated by 60 seconds and expiring 3600 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The issuer is the subject itself, which makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing failed");

  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), &BIO_free);
  require(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "certificate PEM failed");
  // The key is written without encryption, so it loads with no passphrase.
  require(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM failed");
  return TestCertificate{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

void use_test_certificate(boost::asio::ssl::context& context) {
  const TestCertificate material = make_test_certificate();
  context.use_certificate_chain(boost::asio::buffer(material.certificate_pem));
  context.use_private_key(boost::asio::buffer(material.private_key_pem), boost::asio::ssl::context::pem);
}

}  // namespace trovane::testing
