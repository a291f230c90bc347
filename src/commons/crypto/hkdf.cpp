#include "commons/crypto/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "commons/exit_status.hpp"

namespace trovane::commons::crypto {

void hkdf_sha256(ByteView input_key, std::string_view info, std::span<std::uint8_t> out) {
  // The fetched algorithm is immutable and shared by every derivation of the process.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (kdf == nullptr) invariant_failure("OpenSSL has no HKDF implementation");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf), &EVP_KDF_CTX_free);
  if (!ctx) invariant_failure("HKDF context allocation failed");
  char digest[] = "SHA256";
  // OpenSSL takes the buffers as non-const pointers but only reads them.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(input_key.data()),
                                        input_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) invariant_failure("HKDF-SHA256 derivation failed");
}

}  // namespace trovane::commons::crypto
