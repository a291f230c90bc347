/*
 * Builds a node's identity from a 32-byte seed and loads that seed from its key file. The seed is
 * expanded by HKDF-SHA256 under two labels into a signing secret and a WireGuard secret; the
 * signing key yields the node id, and the WireGuard secret yields its X25519 public key. A private
 * helper struct holds both secrets only while the identity is constructed and wipes them
 * afterwards. Loading maps storage errors to identity error kinds, rejects files of the wrong
 * length, and wipes its copies of the seed before returning.
 */
#include "mesh/identity/node_identity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "commons/crypto/hkdf.hpp"
#include "commons/crypto/labels.hpp"
#include "commons/crypto/secure.hpp"
#include "commons/crypto/x25519.hpp"
#include "commons/storage/managed_file.hpp"
#include "commons/storage/path_text.hpp"

namespace trovane::mesh::identity {

namespace crypto = commons::crypto;

// The two HKDF outputs while the identity is built; wiped when the constructor is done with them.
struct NodeIdentity::Derived {
  Bytes32 signing_secret{};
  Bytes32 wireguard_secret{};
  explicit Derived(const Bytes32& seed) {
    crypto::hkdf_sha256(seed, commons::crypto::kIdentitySigningKeyLabel, signing_secret);
    crypto::hkdf_sha256(seed, commons::crypto::kIdentityWireguardKeyLabel, wireguard_secret);
  }
  ~Derived() {
    crypto::secure_wipe(signing_secret);
    crypto::secure_wipe(wireguard_secret);
  }
  Derived(const Derived&) = delete;
  Derived& operator=(const Derived&) = delete;
};

// Derived is a temporary that lasts until the end of this full expression, so the delegated
// constructor reads both secrets, and they are wiped as soon as it returns.
NodeIdentity::NodeIdentity(const Bytes32& seed) : NodeIdentity(seed, Derived(seed)) {}

// Members initialise in declaration order, so signing_key_ exists before node_id_ reads its public
// key.
NodeIdentity::NodeIdentity(const Bytes32& seed, const Derived& derived)
    : seed_(seed),
      signing_key_(derived.signing_secret),
      node_id_(crypto::node_id_from_public_key(signing_key_.public_key())),
      wireguard_private_key_(derived.wireguard_secret),
      wireguard_public_key_(crypto::x25519_public_key(derived.wireguard_secret)) {}

NodeIdentity::~NodeIdentity() {
  crypto::secure_wipe(seed_);
  crypto::secure_wipe(wireguard_private_key_);
}

std::shared_ptr<const NodeIdentity> derive_node_identity(const Bytes32& seed) {
  return std::make_shared<const NodeIdentity>(seed);
}

namespace {

using commons::storage::ManagedFileError;

// Compares by error condition, so the platform's codes for a missing file or denied access match
// portably; anything unmatched becomes Other.
IdentityLoadError::Kind kind_of_os_error(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return IdentityLoadError::Kind::NotFound;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return IdentityLoadError::Kind::PermissionDenied;
  }
  if (ec == std::errc::file_exists) return IdentityLoadError::Kind::AlreadyExists;
  return IdentityLoadError::Kind::Other;
}

IdentityLoadError from_managed_file_error(const ManagedFileError& e) {
  IdentityLoadError out;
  out.text = e.message();
  switch (e.kind()) {
    case ManagedFileError::Kind::AlreadyExists: out.kind = IdentityLoadError::Kind::AlreadyExists; break;
    case ManagedFileError::Kind::Io:
      out.os_error = e.source();
      out.kind = kind_of_os_error(e.source());
      break;
    case ManagedFileError::Kind::InvalidPath:
    case ManagedFileError::Kind::Utf8: out.kind = IdentityLoadError::Kind::InvalidData; break;
  }
  return out;
}

// The whole allocation, not only the length: a read may have reserved more than it filled.
void wipe_buffer(std::string& buffer) {
  buffer.resize(buffer.capacity());
  crypto::secure_wipe(buffer.data(), buffer.size());
  buffer.clear();
  buffer.shrink_to_fit();
}

}  // namespace

std::expected<std::shared_ptr<const NodeIdentity>, IdentityLoadError> load_node_identity(
    const std::filesystem::path& path) {
  auto content = commons::storage::read_managed_file_bytes(path);
  if (!content) return std::unexpected(from_managed_file_error(content.error()));
  std::string& buffer = *content;
  // Any length other than exactly 32 bytes fails, including an empty file; the length is saved
  // before the wipe so the message can still report it.
  if (buffer.size() != kNodeIdentitySeedBytes) {
    const std::size_t length = buffer.size();
    wipe_buffer(buffer);
    return std::unexpected(IdentityLoadError{
        IdentityLoadError::Kind::InvalidData,
        fmt::format("mesh identity seed file {} has length {} bytes, expected {}", commons::storage::display_path(path), length,
                    kNodeIdentitySeedBytes),
        {}});
  }
  Bytes32 seed;
  // The bytes are reinterpreted as unsigned; seed is a stack copy, wiped right after derivation.
  std::copy_n(reinterpret_cast<const std::uint8_t*>(buffer.data()), seed.size(), seed.begin());
  auto identity = derive_node_identity(seed);
  crypto::secure_wipe(seed);
  wipe_buffer(buffer);
  return identity;
}

}  // namespace trovane::mesh::identity
