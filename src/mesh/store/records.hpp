#pragma once

// What the control store keeps: table names, metadata keys and their encodings, the three stored
// JSON records with their writers and readers, the join-token hash and the join-token checks.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/acl/acl_policy.hpp"
#include "mesh/store/store_error.hpp"

namespace trovane::mesh::store {

namespace table {
inline constexpr const char* kNodes = "trovane-mesh/v1/nodes";
inline constexpr const char* kNameIndex = "trovane-mesh/v1/name_index";
inline constexpr const char* kIpIndex = "trovane-mesh/v1/ip_index";
inline constexpr const char* kTokenUsage = "trovane-mesh/v1/token_usage";
inline constexpr const char* kJoinTokenSpecs = "trovane-mesh/v1/join_token_specs";
inline constexpr const char* kJoinTokenHashIndex = "trovane-mesh/v1/join_token_hash_index";
inline constexpr const char* kMetadata = "trovane-mesh/v1/metadata";
}  // namespace table

namespace meta {
inline constexpr std::string_view kSchemaVersion = "schema_version";
inline constexpr std::string_view kControlNodeId = "control_node_id";
inline constexpr std::string_view kControlPublicKey = "control_public_key";
inline constexpr std::string_view kLastPeerMapEpoch = "last_peer_map_epoch";
inline constexpr std::string_view kLastAclPolicyEpoch = "last_acl_policy_epoch";
inline constexpr std::string_view kLastSnapshotBatchId = "last_snapshot_batch_id";
inline constexpr std::string_view kLastAclPolicyFingerprint = "last_acl_policy_fingerprint";
}  // namespace meta

inline constexpr std::uint32_t kSchemaVersion = 1;

// Fixed byte encodings of metadata values and index keys.
std::string encode_u32_be(std::uint32_t value);
std::string encode_u64_be(std::uint64_t value);
std::uint32_t decode_u32_be(std::span<const std::uint8_t> bytes);  // exactly 4 bytes
std::uint64_t decode_u64_be(std::span<const std::uint8_t> bytes);  // exactly 8 bytes

// A 32-byte value as the raw bytes of a store key or value, and back (a shorter value is padded
// with zeros; callers check lengths first).
inline std::string_view key_of(const Bytes32& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::string_view key_of(const NodeId& id) { return key_of(id.bytes); }
Bytes32 to_bytes32(std::string_view bytes);
// The address of an ip_index key: its first four bytes, first octet most significant.
std::uint32_t ip_from_index_key(std::string_view key);

struct StoreEpochs {
  std::uint64_t last_peer_map_epoch = 0;
  std::uint64_t last_acl_policy_epoch = 0;
  std::uint64_t last_snapshot_batch_id = 0;
  friend bool operator==(const StoreEpochs&, const StoreEpochs&) = default;
};

enum class AllocationState : std::uint8_t { Allocated, Disabled };

struct NodeRecord {
  NodeId node_id{};
  Bytes32 ed25519_public_key{};
  std::string wireguard_public_key;
  std::uint32_t key_epoch = 1;
  std::string node_name;
  std::vector<std::string> roles{"edge"};
  std::vector<std::string> capabilities;
  std::uint32_t mesh_ip = 0;
  std::vector<std::string> advertised_routes;
  std::uint64_t first_seen_unix = 0;
  std::uint64_t last_seen_unix = 0;
  AllocationState allocation_state = AllocationState::Allocated;
  std::optional<std::uint64_t> disabled_at_unix;
  std::optional<std::string> disabled_reason;

  // Neither disabled by state nor carrying a disable time.
  bool active() const {
    return allocation_state == AllocationState::Allocated && !disabled_at_unix.has_value();
  }
  friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

struct JoinTokenSpecRecord {
  std::uint32_t schema_version = 1;
  std::string token_id;
  Bytes32 token_hash{};
  std::uint64_t created_at_unix_seconds = 0;
  std::string created_by;
  std::optional<std::string> label;
  bool reusable = false;
  std::optional<std::uint32_t> max_uses;
  std::uint64_t expires_at_unix_seconds = 0;
  std::vector<std::string> bind_roles;
  std::optional<std::uint64_t> revoked_at_unix_seconds;
  std::optional<std::string> revoked_by;
  std::optional<std::string> revoked_reason;
  friend bool operator==(const JoinTokenSpecRecord&, const JoinTokenSpecRecord&) = default;
};

struct TokenUsageRecord {
  Bytes32 token_hash{};
  std::uint32_t use_count = 0;
  std::vector<NodeId> used_by_node_ids;
  std::optional<std::uint64_t> first_used_unix;
  std::optional<std::uint64_t> last_used_unix;
  std::optional<std::uint64_t> revoked_at_unix;
  friend bool operator==(const TokenUsageRecord&, const TokenUsageRecord&) = default;
};

// Compact JSON, members in their fixed order, absent optionals as null.
std::expected<std::string, ControlStoreError> encode_node_record(const NodeRecord& record);
std::expected<std::string, ControlStoreError> encode_join_token_spec_record(
    const JoinTokenSpecRecord& record);
std::expected<std::string, ControlStoreError> encode_token_usage_record(
    const TokenUsageRecord& record);

// A usage record's id list kept as its stored text between writes ("[..],[..]", the items
// without the brackets around them), so that a join adds its id to the text instead of encoding
// the whole list again.
std::string encode_node_id_items(const std::vector<NodeId>& ids);
void append_node_id_item(std::string& items, const NodeId& id);
// The bytes encode_token_usage_record gives for `record` with the ids of `id_items` (and then
// `appended`, when given) as its list, put together around that text without copying it until
// written out; `record.used_by_node_ids` is not read. `id_items` must outlive the value.
class UsageRecordBytes {
 public:
  static std::expected<UsageRecordBytes, ControlStoreError> make(const TokenUsageRecord& record,
                                                                 std::string_view id_items,
                                                                 const NodeId* appended = nullptr);
  std::size_t size() const { return bare_.size() + items_.size() + appended_.size(); }
  // Writes the bytes to `out`, which must hold exactly size() of them.
  void write_to(std::span<char> out) const;

 private:
  std::string bare_;        // the record with an empty list
  std::size_t close_ = 0;   // where the list's ']' stands in bare_
  std::string_view items_;  // the kept text
  std::string appended_;    // the added id's text, after a ',' when items_ has any
};
// The same bytes, as one string.
std::expected<std::string, ControlStoreError> encode_token_usage_record(const TokenUsageRecord& record,
                                                                        std::string_view id_items,
                                                                        const NodeId* appended = nullptr);

std::expected<NodeRecord, ControlStoreError> decode_node_record(std::string_view bytes);
std::expected<JoinTokenSpecRecord, ControlStoreError> decode_join_token_spec_record(
    std::string_view bytes);
std::expected<TokenUsageRecord, ControlStoreError> decode_token_usage_record(
    std::string_view bytes);

std::expected<void, ControlStoreError> validate_bind_roles(const std::vector<std::string>& roles);
std::expected<void, ControlStoreError> validate_join_token_spec(const JoinTokenSpecRecord& spec);

// BLAKE3 over the join-token label and the token text exactly as given.
Bytes32 hash_join_token(std::string_view token);
// Plain BLAKE3 of some bytes (node ids are the hash of the Ed25519 public key).
Bytes32 blake3_hash(std::span<const std::uint8_t> bytes);

// Node names follow the ACL compiler's rule: 1 to 63 bytes of a-z, 0-9 and "-", no leading or
// trailing "-".
using acl::is_dns_safe_label;

}  // namespace trovane::mesh::store
