#pragma once

// Opening the control store at start-up: the file is prepared (or refused), the database opened
// under its lock, the metadata initialised or checked, the tables scanned, the configured static
// ACL policy reconciled with the stored fingerprint and the static join-token map built. Opening
// never repairs anything: any finding refuses the store and leaves the file as it was.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/mesh_lists.hpp"
#include "mesh/acl/acl_policy.hpp"
#include "mesh/acl/acl_policy_cell.hpp"
#include "mesh/store/control_store.hpp"

namespace trovane::mesh::store {

// The default store file in the state directory.
inline constexpr std::string_view kDefaultStoreFileName = "mesh-control.lmdb";

struct OpenStoreRequest {
  std::optional<std::filesystem::path> control_state_path;
  std::optional<Ipv4Network> control_address_pool;
  std::string mesh_domain;
  std::vector<config::MeshJoinToken> join_tokens;  // mesh.control.join_tokens
  acl::AclPolicy acl_policy;  // compiled; its orders are part of the fingerprint
  NodeId control_node_id{};
  Bytes32 control_public_key{};
  // Receives `acl_policy` once the stored fingerprint is reconciled; none: nothing is published.
  std::shared_ptr<acl::AclPolicyCell> acl_policy_cell;
};

// What the reconciliation found (also logged on target mesh.supervisor.control).
struct AclReconcileOutcome {
  std::size_t acl_rules = 0;
  std::size_t acl_groups = 0;
  std::uint64_t acl_epoch = 0;
  std::uint64_t snapshot_batch_id = 0;
  bool acl_fingerprint_changed = false;
  bool acl_epoch_bumped = false;
};

struct OpenedControlStore {
  std::shared_ptr<ControlStore> store;
  std::shared_ptr<const StaticJoinTokenMap> static_join_tokens;
  AclReconcileOutcome acl;
};

struct OpenControlStoreError {
  enum class Kind : std::uint8_t { MissingField, Open, AclReconcile, JoinTokenSetup };
  Kind kind = Kind::Open;
  std::string field;             // MissingField
  std::filesystem::path path;    // the others
  ControlStoreError error;

  std::string message() const;
};

std::expected<OpenedControlStore, OpenControlStoreError> open_control_store(
    const OpenStoreRequest& request);

// Succeeds when no stored dynamic token has the hash of a configured static token.
std::expected<void, ControlStoreError> check_static_token_hash_conflicts(
    Database& database, const StaticJoinTokenMap& static_tokens);

// Present, exactly 8 bytes and not zero.
std::expected<void, ControlStoreError> require_metadata_counter(Txn& txn, std::string_view key);

}  // namespace trovane::mesh::store
