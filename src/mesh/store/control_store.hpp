#pragma once

// The control role's store: reads, join-token administration, first join and node updates, each
// one synchronous call in its own LMDB transaction. A mutator makes every check inside its write
// transaction and commits everything or nothing.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mesh/store/database.hpp"
#include "mesh/store/peer_map_budget.hpp"
#include "mesh/store/records.hpp"

namespace trovane::mesh::store {

struct StaticJoinTokenPolicy {
  std::vector<std::string> bind_roles;
  std::optional<std::uint32_t> max_uses;
  bool reusable = false;
  std::uint64_t expires_at_unix_seconds = 0;  // 0: never expires
};
using StaticJoinTokenMap = std::map<Bytes32, StaticJoinTokenPolicy>;

struct FirstJoinRequest {
  std::string wireguard_public_key;
  std::string node_name;
  std::vector<std::string> roles;
  std::vector<std::string> capabilities;
  std::vector<std::string> advertised_routes;
  Bytes32 ed25519_public_key{};
};

// Whether a first join's outcome lists every node that used its token. A token shared by a whole
// mesh has a list as long as the mesh, and a node's join needs only its record and the epochs: a
// copy of that list per join would grow with the mesh.
enum class UsageList : std::uint8_t { Listed, Omitted };

struct FirstJoinOutcome {
  // The token's use after the join; its used_by_node_ids is empty when the join asked for
  // UsageList::Omitted (the stored record lists them all the same).
  TokenUsageRecord usage;
  StoreEpochs epochs;
  NodeRecord node;
};

struct RoleTransition {
  std::vector<std::string> previous_roles;
  std::vector<std::string> new_roles;
};

struct ResumeUpdate {
  std::string wireguard_public_key;
  std::vector<std::string> capabilities;
  std::optional<RoleTransition> role_transition;
  std::uint64_t now = 0;
};

struct ResumeOutcome {
  NodeRecord node;
  StoreEpochs epochs;
};

struct RemoveOutcome {
  std::string node_name;
  std::uint32_t mesh_ip = 0;
  AllocationState allocation_state = AllocationState::Allocated;
  StoreEpochs epochs;
  bool peer_map_changed = false;
};

struct RenameOutcome {
  NodeRecord node;
  StoreEpochs epochs;
  bool name_changed = false;
  bool peer_map_changed = false;
};

// Where the cleanup of expired dynamic join tokens goes on: each batch carries on where the
// previous one stopped, so that expired tokens sorting after many live ones are reached too. Shared
// by every caller of the cleanup; a record that cannot be read is reported once, not per batch.
class TokenCleanupCursor {
 public:
  std::string position() const;
  void set_position(std::string key);
  // True the first time a key is reported corrupt; later batches skip it quietly.
  bool first_report(const std::string& key);

 private:
  mutable std::mutex mutex_;
  std::string after_;  // the last key examined; empty: start at the first key
  std::set<std::string> reported_;
};

// Tokens whose expiry lies at least `retention_secs` in the past go; a batch stays small so that
// it can run before every issue and every listing.
struct TokenCleanupLimits {
  std::uint64_t retention_secs = 604800;
  std::size_t max_examined = 64;
  std::size_t max_deleted = 16;
};

struct TokenCleanupOutcome {
  std::size_t scanned = 0;
  std::size_t deleted = 0;
  std::size_t skipped_corrupt = 0;
  bool has_more = false;
  std::optional<ControlStoreError> error;  // nothing of the batch took effect
};

// The counter rule over the metadata table of the caller's transaction (sees its own writes).
std::expected<std::uint64_t, ControlStoreError> read_metadata_u64(Txn& txn, std::string_view key);
// The three counters by that rule, in the order peer map, ACL policy, snapshot batch.
std::expected<StoreEpochs, ControlStoreError> read_counters(Txn& txn);
// A counter as its 8 big-endian bytes.
std::expected<void, ControlStoreError> write_metadata_u64(Txn& txn, std::string_view key,
                                                          std::uint64_t value);

// Picks a free address of `pool` for node `b` in the mesh of control node `a`.
std::expected<std::uint32_t, ControlStoreError> allocate_mesh_ip(
    const NodeId& a, const NodeId& b, const Ipv4Network& pool,
    const std::unordered_set<std::uint32_t>& used);

// Refuses the first route that overlaps an earlier route of the same list.
std::expected<void, ControlStoreError> check_same_node_route_overlap(
    const std::vector<Ipv4Network>& routes);

// Where a reader of the node records stands: the state of the store it read last, and of which
// database (a state of one database says nothing of another's).
struct NodeRecordsMark {
  std::uint64_t database = 0;  // Database::serial(); 0 before the first read
  std::uint64_t state = 0;
};

// What a call of visit_node_records_since read: where it leaves its reader, and whether it
// visited every record (it did not know what was written since the reader's mark).
struct NodeRecordsRead {
  NodeRecordsMark mark;
  bool whole = false;
};

class ControlStore {
 public:
  ControlStore(std::shared_ptr<Database> database, NodeId control_node_id);

  const NodeId& control_node_id() const { return control_node_id_; }
  Database& database() const { return *database_; }

  // From now on, a first join, resume, rename or route advertisement after which a join result
  // would no longer fit in a control frame is refused before anything is written: PeerMapTooLarge
  // (for a route advertisement RouteAdvertiseRejected, with the same reason), and a WARN names the
  // sizes. A join or resume is refused when its own answer would not fit; every change is refused
  // when it makes the largest join result grow past the limit (a change that keeps or shrinks an
  // oversized map stands, so that removals and renames can bring the mesh back). The WARN is
  // logged once while the mesh keeps its size, its repeats at DEBUG. Without a budget nothing is
  // checked. Set before the first write, by the control role's assembly.
  void set_peer_map_budget(std::shared_ptr<const PeerMapBudget> budget);
  const std::shared_ptr<const PeerMapBudget>& peer_map_budget() const { return peer_map_budget_; }

  std::expected<std::optional<NodeRecord>, ControlStoreError> get_node(const NodeId& id) const;
  std::expected<std::vector<NodeRecord>, ControlStoreError> list_nodes() const;
  // Calls `visit(key, value)` with every node record as stored, in key order, inside one read
  // transaction whose views end with the call; stops at the first failure `visit` returns.
  using NodeRecordVisitor =
      std::function<std::expected<void, ControlStoreError>(std::string_view key, std::string_view value)>;
  std::expected<void, ControlStoreError> visit_node_records(const NodeRecordVisitor& visit) const;
  // Inside one read transaction, in key order: `visit(key, value)` with every node record as stored
  // when the records written since `since` are not known (`whole`); otherwise only with those
  // written since, and with those of `again` (keys the caller reads on every call), a record no
  // longer stored without its value. Stops at the first failure `visit` returns.
  using NodeChangeVisitor = std::function<std::expected<void, ControlStoreError>(
      std::string_view key, std::optional<std::string_view> value)>;
  std::expected<NodeRecordsRead, ControlStoreError> visit_node_records_since(const NodeRecordsMark& since,
                                                                            const std::vector<std::string>& again,
                                                                            const NodeChangeVisitor& visit) const;
  std::expected<StoreEpochs, ControlStoreError> read_epochs() const;
  std::expected<std::vector<JoinTokenSpecRecord>, ControlStoreError> list_join_token_specs() const;
  std::expected<void, ControlStoreError> insert_join_token_spec(JoinTokenSpecRecord spec);
  // Marks a dynamic join token revoked at `now` by `revoked_by` for `reason`; a token revoked
  // before keeps its first revocation. Gives the record as it stands after the call. A stored
  // record that breaks a record rule is the store's fault: StateCorrupted.
  std::expected<JoinTokenSpecRecord, ControlStoreError> revoke_join_token(const std::string& token_id,
                                                                          const std::string& revoked_by,
                                                                          const std::string& reason, std::uint64_t now);
  // One cleanup batch from the cursor's position, in one write transaction. A record that cannot
  // be read is skipped (and logged once) instead of blocking the cleanup of every other. Logs its
  // own outcome; callers carry on whatever it returns.
  TokenCleanupOutcome cleanup_expired_join_tokens(std::uint64_t now, TokenCleanupCursor& cursor,
                                                  const TokenCleanupLimits& limits = {});

  std::expected<FirstJoinOutcome, ControlStoreError> first_join(
      const Bytes32& token_hash, const NodeId& node_id, std::uint64_t now,
      const StaticJoinTokenMap& static_tokens, const Ipv4Network& address_pool,
      const FirstJoinRequest& request);
  // As `first_join`, awaited (see Database::async_write): may be awaited on an async worker.
  boost::asio::awaitable<std::expected<FirstJoinOutcome, ControlStoreError>> async_first_join(
      Bytes32 token_hash, NodeId node_id, std::uint64_t now, const StaticJoinTokenMap& static_tokens,
      Ipv4Network address_pool, FirstJoinRequest request, UsageList usage_list = UsageList::Listed);

  std::expected<ResumeOutcome, ControlStoreError> apply_resume_update(const NodeId& node_id,
                                                                      const ResumeUpdate& update);
  // As `apply_resume_update`, awaited (see Database::async_write): may be awaited on an async worker.
  boost::asio::awaitable<std::expected<ResumeOutcome, ControlStoreError>> async_apply_resume_update(
      NodeId node_id, ResumeUpdate update);
  std::expected<StoreEpochs, ControlStoreError> disable_node(const NodeId& node_id,
                                                             std::string reason, std::uint64_t now);
  std::expected<RemoveOutcome, ControlStoreError> remove_node(const NodeId& node_id);
  std::expected<RenameOutcome, ControlStoreError> rename_node(const NodeId& node_id,
                                                              std::string new_name);

  // Replaces an active node's advertised routes (host bits cleared), checked inside the write:
  // routes need the gateway role and may overlap neither each other nor an active node's. Routes
  // equal to the stored ones (in any order) write nothing and give nothing; otherwise the node
  // keeps them sorted by address and the epochs after the peer-map epoch and the batch id moved.
  std::expected<std::optional<StoreEpochs>, ControlStoreError> advertise_routes(
      const NodeId& node_id, std::vector<Ipv4Network> routes);

 private:
  // What first join needs of every other node, kept between joins so that a join does not decode
  // every stored node again: valid only for the committed state `txn_id` it was built from (this
  // process is the store's only writer, so an unchanged id means unchanged tables). Touched only
  // inside write transactions, under the database's writer lock.
  struct StoredRoute {
    bool valid = false;
    Ipv4Network net;
    std::string text;
    // A record that does not decode stands in the walk, at its key, for the failure it is.
    std::optional<ControlStoreError> unreadable;
  };
  // A token's usage record as stored, with its id list also as stored text.
  struct KeptUsage {
    TokenUsageRecord record;
    std::string id_items;
  };
  struct JoinView {
    std::uint64_t txn_id = 0;
    std::map<NodeId, std::vector<StoredRoute>> active_routes;  // nodes with routes, in key order
    std::unordered_set<std::uint32_t> used_ips;                // keys of ip_index
    std::map<Bytes32, KeptUsage> usage;                        // records joins wrote
    // Every active node's share of the peer map, kept when a budget is installed. Incomplete when
    // a stored record does not decode: then nothing is judged by it (no peer map can be built).
    PeerMapTally peer_map;
    bool peer_map_complete = true;
  };
  std::expected<JoinView*, ControlStoreError> join_view(Txn& txn);
  // Refuses the first of `routes` that overlaps an active node's stored route (other than
  // `node_id`'s). A stored route that does not parse is logged and skipped; `owner` names the
  // caller in that log.
  static std::expected<void, ControlStoreError> check_other_nodes_routes(const JoinView& view, const NodeId& node_id,
                                                                         const std::vector<Ipv4Network>& routes,
                                                                         std::string_view owner);
  // Whether a node change that leaves `next` as the node's record may be written (see
  // set_peer_map_budget): the counters are `before` the write and `after` it; `answered` when the
  // node is sent a join result for it. `operation` names the write in the refusal's log.
  std::expected<void, ControlStoreError> check_peer_map_growth(const JoinView& view, const NodeRecord& next,
                                                               const StoreEpochs& before, const StoreEpochs& after,
                                                               bool answered, std::string_view operation);
  // The view's share of `record`'s node after a write of it.
  void note_peer_map_share(JoinView& view, const NodeRecord& record) const;
  // After a commit of `write_id`: keeps the view current by applying `change`, or drops it when it
  // no longer matches the committed state.
  template <class F>
  void note_commit(std::uint64_t write_id, F&& change);
  // The ending of every write: with `bump_epochs`, raises the peer-map epoch and the batch id past
  // `counters`; commits; keeps the view current through `change`. Gives the epochs as committed.
  template <class F>
  std::expected<StoreEpochs, ControlStoreError> commit_write(Txn& txn, StoreEpochs counters, bool bump_epochs,
                                                             F&& change);
  // The view's record of `node_id`'s routes after a write that gave it `routes`.
  static void set_active_routes(JoinView& view, const NodeId& node_id, const std::vector<Ipv4Network>& routes);

  // First join's steps that read or keep the view: the token's use so far (none when unused; the
  // view's record when it has it, else the stored one, read into `loaded`), and the joining node's
  // record (refreshed, or new with an address from `address_pool` and a checked name).
  std::expected<const KeptUsage*, ControlStoreError> token_usage(Txn& txn, const Bytes32& token_hash,
                                                                 std::optional<KeptUsage>& loaded);
  // The resume update inside its write transaction.
  std::expected<ResumeOutcome, ControlStoreError> apply_resume_update_in(Txn& txn, const NodeId& node_id,
                                                                         const ResumeUpdate& update);
  // First join inside its write transaction.
  std::expected<FirstJoinOutcome, ControlStoreError> first_join_in(Txn& txn, const Bytes32& token_hash,
                                                                   const NodeId& node_id, std::uint64_t now,
                                                                   const StaticJoinTokenMap& static_tokens,
                                                                   const Ipv4Network& address_pool,
                                                                   const FirstJoinRequest& request,
                                                                   UsageList usage_list);
  std::expected<NodeRecord, ControlStoreError> joining_node_record(Txn& txn, JoinView& view, const NodeId& node_id,
                                                                   const Ipv4Network& address_pool,
                                                                   const FirstJoinRequest& request, std::uint64_t now);

  std::shared_ptr<Database> database_;
  NodeId control_node_id_;
  std::shared_ptr<const PeerMapBudget> peer_map_budget_;
  // The largest join result of the mesh when a refusal for the frame limit was last logged at
  // WARN: a refusal while the mesh still has that size belongs to the same episode. Touched only
  // inside write transactions.
  std::optional<std::size_t> refusal_warned_at_;
  std::optional<JoinView> join_view_;
};

}  // namespace trovane::mesh::store
