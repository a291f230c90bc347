/*
 * Builds the TLS side of a server bootstrap in memory and leaves writing to the caller.
 * `plan_tls_material` is the entry point: with neither `--cert` nor `--key` it calls
 * `generate_self_signed_tls` twice, once for control and once for relay, each going through
 * `certificate_params` and `subject_alt_names`; with both flags it resolves and opens the given
 * files and, in pin mode, reads the pin through `read_cert_sha256_pin`. The address-pool warnings
 * are separate and compare the pool against this host's interface addresses.
 */
#include "cli/mesh_commands/server/tls_material.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include <fmt/format.h>

#include "commons/net/ip_address.hpp"
#include "commons/net/ip_network.hpp"
#include "commons/os_error.hpp"
#include "commons/storage/managed_file.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/storage/storage_paths.hpp"
#include "commons/utf8.hpp"
#include "mesh/roles/tls_config.hpp"

namespace trovane::cli::mesh_commands::server {

namespace fs = std::filesystem;
using commons::storage::display_path;

namespace {

// Nobody reads the subject; the pins and the one alternative name are what peers check.
constexpr const char* kSubjectCommonName = "trovane self signed cert";
constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;
using BignumPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using mesh::roles::library_error_text;

// The memory BIO keeps owning its buffer, so the text is copied out before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The alternative name: an address entry when the host is an IP address (an IPv6 host arrives in
// brackets), a DNS entry otherwise.
std::expected<NamesPtr, std::string> subject_alt_names(std::string_view host) {
  // The host reaches this function bracketed when it is IPv6, but the IP parser and
  // `a2i_IPADDRESS` take the bare address, so "[fd00::1]" is stripped to "fd00::1" first.
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  NamesPtr names(sk_GENERAL_NAME_new_null(), &GENERAL_NAMES_free);
  GENERAL_NAME* name = GENERAL_NAME_new();
  // `GENERAL_NAME_free` accepts null, so one call covers a failure of either allocation.
  if (!names || name == nullptr) {
    GENERAL_NAME_free(name);
    return std::unexpected(library_error_text());
  }
  if (commons::net::parse_ip_address(bare)) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(std::string(bare).c_str());
    if (address == nullptr) {
      GENERAL_NAME_free(name);
      return std::unexpected(fmt::format("invalid IP address {}", bare));
    }
    // `set0` moves ownership of the address into `name`, and pushing `name` moves it into `names`,
    // so `NamesPtr` frees everything on return.
    GENERAL_NAME_set0_value(name, GEN_IPADD, address);
  } else {
    // An IA5String holds only ASCII, so a byte above 0x7f is refused here rather than being
    // written into the DNS entry.
    for (char c : host) {
      if (static_cast<unsigned char>(c) > 0x7f) {
        GENERAL_NAME_free(name);
        return std::unexpected(fmt::format("DNS name {} is not ASCII", host));
      }
    }
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (dns == nullptr || ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size())) != 1) {
      ASN1_IA5STRING_free(dns);
      GENERAL_NAME_free(name);
      return std::unexpected(library_error_text());
    }
    GENERAL_NAME_set0_value(name, GEN_DNS, dns);
  }
  sk_GENERAL_NAME_push(names.get(), name);
  return names;
}

// Everything of the certificate but its key and signature.
std::expected<X509Ptr, std::string> certificate_params(std::string_view host) {
  // Version 3 is needed because the certificate carries an extension, the subject alternative
  // name.
  X509Ptr cert(X509_new(), &X509_free);
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return std::unexpected(library_error_text());
  // A random positive 127-bit serial, as generators commonly choose.
  BignumPtr serial(BN_new(), &BN_free);
  // With `BN_RAND_TOP_ANY` the highest bit may be zero, so the serial is a non-negative value
  // below 2^127 and fits in 16 bytes.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return std::unexpected(library_error_text());
  }
  // The bounds are GeneralizedTime text. `ASN1_TIME_set_string_X509` picks UTCTime or
  // GeneralizedTime for each date according to its year.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), kNotBefore) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), kNotAfter) != 1) {
    return std::unexpected(library_error_text());
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The issuer is set equal to the subject because the certificate signs itself.
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(kSubjectCommonName), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1) {
    return std::unexpected(library_error_text());
  }
  auto names = subject_alt_names(host);
  if (!names) return std::unexpected(names.error());
  // `X509_add1_ext_i2d` encodes its own copy of the names, so `names` is freed when it goes out of
  // scope.
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names->get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return std::unexpected(library_error_text());
  }
  return cert;
}

}  // namespace

std::expected<GeneratedTlsPair, std::string> generate_self_signed_tls(fs::path cert_path, fs::path key_path,
                                                                      std::string_view host) {
  // The OpenSSL error queue is emptied first, so that entries left over from earlier calls do not
  // end up in the error texts of this run.
  ERR_clear_error();
  auto cert = certificate_params(host);
  if (!cert) return std::unexpected("failed to build certificate params: " + cert.error());

  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) return std::unexpected("failed to generate TLS key: " + library_error_text());

  // The certificate has to hold its public key before it is signed. `X509_sign` returns the
  // signature length, so failure shows up as zero rather than as a value other than one.
  if (X509_set_pubkey(cert->get(), key.get()) != 1 || X509_sign(cert->get(), key.get(), EVP_sha256()) == 0) {
    return std::unexpected("failed to generate self-signed certificate: " + library_error_text());
  }

  // Only the target paths are stored here and no file is touched; the caller writes the PEM texts
  // to these paths.
  GeneratedTlsPair pair;
  pair.cert_path = std::move(cert_path);
  pair.key_path = std::move(key_path);
  BioPtr cert_bio(BIO_new(BIO_s_mem()), &BIO_free);
  BioPtr key_bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert->get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected("failed to generate self-signed certificate: " + library_error_text());
  }
  pair.cert_pem = bio_text(cert_bio.get());
  pair.key_pem = bio_text(key_bio.get());

  // The pin is taken over the DER encoding of the whole signed certificate. Each call uses a fresh
  // key and a fresh serial, so the control and relay pins differ even when the host is the same.
  // `i2d_X509` allocates `der`, and it is released with `OPENSSL_free`.
  unsigned char* der = nullptr;
  const int der_size = i2d_X509(cert->get(), &der);
  if (der_size <= 0) return std::unexpected("failed to generate self-signed certificate: " + library_error_text());
  pair.cert_sha256 = mesh::roles::certificate_sha256_pin({der, static_cast<std::size_t>(der_size)});
  OPENSSL_free(der);
  return pair;
}

std::expected<std::string, std::string> read_cert_sha256_pin(const fs::path& path) {
  auto bytes = commons::storage::read_regular_file_nonblocking(path);
  if (!bytes) {
    // Error value 0 marks a path that exists but is not a regular file, for example a directory;
    // any other value is an OS error number.
    const std::string cause =
        bytes.error() == 0 ? std::string("expected a regular file") : commons::os_error_text(bytes.error());
    return std::unexpected(fmt::format("failed to read cert {}: {}", display_path(path), cause));
  }
  std::optional<std::string> pin;
  // The callback returns true to keep walking and false to stop, so sections labelled otherwise,
  // such as a key, are skipped and walking stops at the first certificate. A later certificate in
  // a chain file never changes the pin.
  auto walked = mesh::roles::walk_pem(*bytes, [&](mesh::roles::PemSection& section) {
    if (section.label != "CERTIFICATE") return true;
    pin = mesh::roles::certificate_sha256_pin(section.der);
    return false;
  });
  if (!walked) return std::unexpected(fmt::format("failed to parse cert {}: {}", display_path(path), walked.error()));
  if (!pin) return std::unexpected(fmt::format("cert {} does not contain a PEM certificate", display_path(path)));
  return std::move(*pin);
}

std::expected<fs::path, std::string> resolve_tls_input_path(const commons::storage::StoragePaths& paths,
                                                            const fs::path& path, std::string_view label) {
  // A path that is not valid UTF-8 could not be written into the TOML configuration as a string,
  // so it is refused before resolution.
  if (!commons::is_valid_utf8(path.native())) {
    return std::unexpected(fmt::format("{} path is not valid UTF-8: {}", label, display_path(path)));
  }
  auto resolved = commons::storage::resolve_config_relative_path(paths, path.native());
  if (!resolved) {
    return std::unexpected(
        fmt::format("failed to resolve {} {}: {}", label, display_path(path), resolved.error().message()));
  }
  return std::move(*resolved);
}

std::expected<void, std::string> read_tls_input_file(const fs::path& path, std::string_view label) {
  // The file is opened only to prove now that it exists, is a regular file and is readable. The
  // handle is dropped without reading, so a bad path fails at init time rather than at `start`.
  auto opened = commons::storage::open_managed_file(path);
  if (!opened) {
    return std::unexpected(fmt::format("failed to read {} {}: {}", label, display_path(path), opened.error().message()));
  }
  return {};
}

std::expected<TlsPlan, std::string> plan_tls_material(const MeshInitServerCommand& command,
                                                      const commons::storage::StoragePaths& paths,
                                                      std::string_view host) {
  TlsPlan plan;
  plan.trust = command.trust;
  // With neither flag given, both listeners get fresh self-signed pairs in the state directory.
  // `webpki` trust needs certificates that clients can verify without a pin, which a self-signed
  // pair cannot be.
  if (!command.cert && !command.key) {
    if (command.trust == TrustMode::Webpki) return std::unexpected(std::string("--trust webpki requires --cert and --key"));
    const fs::path& dir = paths.state_dir;
    auto control = generate_self_signed_tls(dir / commons::storage::kControlCertFileName,
                                            dir / commons::storage::kControlKeyFileName, host);
    // If the relay pair fails after the control pair succeeded, nothing has been written yet, so
    // returning the error leaves no partial state on disk.
    if (!control) return std::unexpected(control.error());
    auto relay = generate_self_signed_tls(dir / commons::storage::kRelayCertFileName,
                                          dir / commons::storage::kRelayKeyFileName, host);
    if (!relay) return std::unexpected(relay.error());
    plan.control_cert = control->cert_path;
    plan.control_key = control->key_path;
    plan.relay_cert = relay->cert_path;
    plan.relay_key = relay->key_path;
    plan.control_pin = control->cert_sha256;
    plan.relay_pin = relay->cert_sha256;
    plan.generated.push_back(std::move(*control));
    plan.generated.push_back(std::move(*relay));
    return plan;
  }
  // Exactly one of the two flags is an error; for example `--cert server.pem` without `--key`
  // stops here.
  if (!command.cert || !command.key) return std::unexpected(std::string("--cert and --key must be provided together"));
  // Both paths are resolved before either file is opened, so a path error is reported ahead of any
  // read error.
  auto cert = resolve_tls_input_path(paths, *command.cert, kCertInputLabel);
  if (!cert) return std::unexpected(cert.error());
  auto key = resolve_tls_input_path(paths, *command.key, kKeyInputLabel);
  if (!key) return std::unexpected(key.error());
  if (auto read = read_tls_input_file(*cert, kCertInputLabel); !read) return std::unexpected(read.error());
  if (auto read = read_tls_input_file(*key, kKeyInputLabel); !read) return std::unexpected(read.error());
  // Only pin mode announces pins. In webpki mode the pins stay empty and clients rely on the
  // certificate chain.
  if (command.trust == TrustMode::Pin) {
    auto pin = read_cert_sha256_pin(*cert);
    if (!pin) return std::unexpected(pin.error());
    // One certificate serves both listeners, so the same pin is used for control and relay.
    plan.control_pin = *pin;
    plan.relay_pin = *pin;
  }
  // `generated` stays empty here: the given files are used in place and are never copied or
  // rewritten.
  plan.external = true;
  plan.control_cert = plan.relay_cert = *cert;
  plan.control_key = plan.relay_key = *key;
  return plan;
}

std::vector<std::string> address_pool_local_ip_warnings(
    std::string_view pool, const std::vector<admin::server::InterfaceAddress>& addresses) {
  std::vector<std::string> lines;
  auto network = commons::net::parse_ip_network(pool);
  // A pool that does not parse, or that is IPv6, yields no warnings.
  if (!network || !network->address().is_v4()) return lines;
  for (const auto& entry : addresses) {
    const commons::net::IpAddress& address = entry.address;
    if (!address.is_v4() || (address.v4_bits() >> 24) == 127 || !network->contains(address)) continue;
    lines.push_back(fmt::format(
        "Warning: mesh address_pool {} contains local interface IP {} on {}; choose --address-pool explicitly if "
        "this is not intended.",
        network->to_string(), address.to_string(), entry.name));
  }
  return lines;
}

void warn_address_pool_local_ip(std::string_view pool, std::FILE* err) {
  for (const auto& line : address_pool_local_ip_warnings(pool, admin::server::read_interface_addresses())) {
    fmt::print(err, "{}\n", line);
  }
  // The flush makes the warnings appear ahead of anything the caller prints to the other stream.
  std::fflush(err);
}

}  // namespace trovane::cli::mesh_commands::server
