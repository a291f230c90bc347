#pragma once

// Every domain label this system mixes into a signature, a hash, a key derivation, a checksum or a
// fingerprint, in one place. Each label is part of every value ever made with it: stored hashes,
// configured token hashes, node keys, join codes and signatures held by peers. A label never
// changes once it has shipped, and a new purpose gets a new label here ("trovane-…/v1") rather
// than reusing one. The sizes are checked so that an edit cannot slip through unnoticed.

#include <string_view>

namespace trovane::commons::crypto {

// Signatures of the mesh control protocol.
inline constexpr std::string_view kRelayTicketSigningLabel = "trovane-mesh-relay-ticket-signing/v1";
inline constexpr std::string_view kPeerMapSigningLabel = "trovane-mesh-peer-map-snapshot-signing/v1";
inline constexpr std::string_view kAclSnapshotSigningLabel = "trovane-mesh-acl-snapshot-signing/v1";
inline constexpr std::string_view kDirectEndpointSigningLabel = "trovane-mesh-direct-endpoint-snapshot-signing/v1";
static_assert(kRelayTicketSigningLabel.size() == 36);
static_assert(kPeerMapSigningLabel.size() == 41);
static_assert(kAclSnapshotSigningLabel.size() == 36);
static_assert(kDirectEndpointSigningLabel.size() == 48);

// HKDF info texts of the node identity: every node derives its keys from its seed with these.
inline constexpr std::string_view kIdentitySigningKeyLabel = "trovane-mesh-node-ed25519-secret/v1";
inline constexpr std::string_view kIdentityWireguardKeyLabel = "trovane-mesh-node-wireguard-secret/v1";
static_assert(kIdentitySigningKeyLabel.size() == 35);
static_assert(kIdentityWireguardKeyLabel.size() == 37);

// Hashes of secrets: the store and the configuration keep only these, never the secret.
inline constexpr std::string_view kJoinTokenHashLabel = "trovane-mesh/join-token/v1";
inline constexpr std::string_view kAdminTokenHashLabel = "trovane-admin/v1/bearer-token";
static_assert(kJoinTokenHashLabel.size() == 26);
static_assert(kAdminTokenHashLabel.size() == 29);

// Fingerprints and checksums: a different ACL label would read as a changed policy; join codes
// are only exchanged between builds sharing theirs.
inline constexpr std::string_view kAclPolicyFingerprintLabel = "trovane-mesh/acl-policy-fingerprint/v1";
inline constexpr std::string_view kJoinCodeChecksumLabel = "trovane-mesh-join-code-checksum/v1";
static_assert(kAclPolicyFingerprintLabel.size() == 38);
static_assert(kJoinCodeChecksumLabel.size() == 34);

}  // namespace trovane::commons::crypto
