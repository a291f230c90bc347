#pragma once

// The long-term identity of a mesh node: a 32-byte secret seed and the keys derived from it (an
// Ed25519 signing key, an X25519 key pair for WireGuard, the node id). Every node derives its keys
// by the same rule, so a node's id and public keys follow from its seed alone.
//
// An identity is built once, never changed, and shared read-only through a shared pointer; the
// last holder to let go wipes its secrets (seed, signing key, WireGuard private key).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "commons/crypto/bytes.hpp"
#include "commons/crypto/ed25519.hpp"
#include "commons/crypto/node_id.hpp"

namespace trovane::mesh::identity {

using commons::crypto::Bytes32;
using commons::crypto::NodeId;
using commons::crypto::node_id_hex;
using commons::crypto::node_id_short_hex;

// The key file's name in the state directory.
inline constexpr std::string_view kNodeIdentityFileName = "mesh-identity.key";
inline constexpr std::size_t kNodeIdentitySeedBytes = 32;

class NodeIdentity {
 public:
  // Derives every key from the seed; pure and deterministic.
  explicit NodeIdentity(const Bytes32& seed);
  ~NodeIdentity();
  NodeIdentity(const NodeIdentity&) = delete;
  NodeIdentity& operator=(const NodeIdentity&) = delete;

  const Bytes32& seed() const { return seed_; }
  const NodeId& node_id() const { return node_id_; }
  const commons::crypto::Ed25519SigningKey& signing_key() const { return signing_key_; }
  const Bytes32& ed25519_public_key() const { return signing_key_.public_key(); }
  // Exactly as derived, not clamped.
  const Bytes32& wireguard_private_key() const { return wireguard_private_key_; }
  const Bytes32& wireguard_public_key() const { return wireguard_public_key_; }

 private:
  struct Derived;
  NodeIdentity(const Bytes32& seed, const Derived& derived);

  Bytes32 seed_;
  commons::crypto::Ed25519SigningKey signing_key_;
  NodeId node_id_;
  Bytes32 wireguard_private_key_;
  Bytes32 wireguard_public_key_;
};

// Why the key file gave no identity. `kind` follows the operating system's error for a failed read
// (a missing file is `NotFound`, which lets start-up create one); a file of the wrong length, or
// one that is not a readable path, is `InvalidData`.
struct IdentityLoadError {
  enum class Kind : std::uint8_t { NotFound, PermissionDenied, AlreadyExists, InvalidData, Other };
  Kind kind = Kind::Other;
  std::string text;
  std::error_code os_error;  // the read's error, when there was one

  const std::string& message() const { return text; }
};

std::shared_ptr<const NodeIdentity> derive_node_identity(const Bytes32& seed);

// Reads the key file (exactly 32 raw bytes) and derives the identity. Reads only: the file is never
// created or changed here. The read buffer is wiped whatever the outcome.
std::expected<std::shared_ptr<const NodeIdentity>, IdentityLoadError> load_node_identity(
    const std::filesystem::path& path);

}  // namespace trovane::mesh::identity
