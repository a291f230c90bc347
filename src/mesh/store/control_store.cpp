/*
 * Keeps the control plane's nodes, name and address indexes, join-token specifications and
 * token-usage records in a transactional database. Reads open their own read transaction. Writes
 * run as closures inside `database_->write` or `async_write` and finish through `commit_write`,
 * which can raise the peer-map epoch and snapshot batch id in the same transaction, commits, and
 * then updates the cached `JoinView`. The view holds active routes, used addresses, kept token
 * usage and peer-map shares. It is updated only when it was built on the transaction just before
 * the current write; otherwise it is dropped and rebuilt from the tables on next use. When a
 * peer-map budget is set, writes that would make a join result outgrow the control frame limit are
 * refused. Expired dynamic join tokens are removed in bounded batches that resume from a shared
 * cursor.
 */
#include "mesh/store/control_store.hpp"

#include "mesh/store/log_targets.hpp"
#include "runtime/log/log.hpp"

#include <fmt/format.h>

#include "commons/expected.hpp"
#include "commons/text.hpp"
#include "commons/utf8.hpp"

#include <algorithm>

#include "mesh/store/database_async.hpp"
#include "mesh/store/integrity.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace trovane::mesh::store {

namespace {

using Kind = ControlStoreError::Kind;
using Err = ControlStoreError;

// Compares the stored index value byte by byte with a 32-byte id. Each char is cast to uint8 so
// that a stored byte 0xff, read as char -1, still equals the id byte 255. A value of any other
// length is unequal.
bool equals_id(std::string_view value, const Bytes32& id) {
  return value.size() == id.size() && std::equal(value.begin(), value.end(), id.begin(),
                                                 [](char c, std::uint8_t b) {
                                                   return static_cast<std::uint8_t>(c) == b;
                                                 });
}

// Same comparison against the node id's 32 bytes.
bool equals_id(std::string_view value, const NodeId& id) { return equals_id(value, id.bytes); }

}  // namespace

// All three counters come from the metadata table of the given transaction. A missing or malformed
// entry fails with a corruption error from `read_metadata_u64`, and the remaining counters are not
// read.
std::expected<StoreEpochs, ControlStoreError> read_counters(Txn& txn) {
  StoreEpochs e;
  TROVANE_TRY_ASSIGN(e.last_peer_map_epoch, read_metadata_u64(txn, meta::kLastPeerMapEpoch));
  TROVANE_TRY_ASSIGN(e.last_acl_policy_epoch, read_metadata_u64(txn, meta::kLastAclPolicyEpoch));
  TROVANE_TRY_ASSIGN(e.last_snapshot_batch_id, read_metadata_u64(txn, meta::kLastSnapshotBatchId));
  return e;
}

namespace {

// The counters after a write that raises the peer-map epoch and the snapshot batch id by one (the
// ACL epoch stays).
StoreEpochs bumped(StoreEpochs e) {
  // Example: peer map 5, ACL 2, batch 9 becomes 6, 2, 10. Callers pass this to the growth check to
  // size join results with the counters the write will commit.
  e.last_peer_map_epoch += 1;
  e.last_snapshot_batch_id += 1;
  return e;
}

// Writes both raised counters into the open transaction without committing. `commit_write` commits
// them together with the data change, so the epochs and the data become visible at once.
std::expected<StoreEpochs, Err> bump(Txn& txn, StoreEpochs e) {
  e = bumped(e);
  TROVANE_TRY(write_metadata_u64(txn, meta::kLastPeerMapEpoch, e.last_peer_map_epoch));
  TROVANE_TRY(write_metadata_u64(txn, meta::kLastSnapshotBatchId, e.last_snapshot_batch_id));
  return e;
}

// The index entry under `key` must hold exactly `node_id`. `head` begins the mismatch text ("ip_index
// for 10.0.0.2"), `suffix` ends it; `missing` is the text of an absent entry.
std::expected<void, Err> require_index_owner(Txn& txn, Table table, std::string_view key,
                                             const NodeId& node_id, std::string_view value_name,
                                             const std::string& missing, const std::string& head,
                                             std::string_view suffix) {
  // The index read has three outcomes: a store error passes through, an absent entry gives the
  // `missing` text, and a present entry is checked for length and then for owner.
  auto owner = txn.get(table, key);
  if (!owner) return std::unexpected(owner.error());
  if (!*owner) return std::unexpected(Err::corrupted(missing));
  // Index values are raw 32-byte node ids, so any other length means the table is damaged.
  if ((*owner)->size() != 32) {
    return std::unexpected(Err::corrupted(
        fmt::format("{} must be {} bytes, got {}", value_name, 32, (*owner)->size())));
  }
  // The mismatch text puts a hex prefix of the stored owner next to the expected node's short hex.
  if (!equals_id(**owner, node_id)) {
    return std::unexpected(Err::corrupted(
        fmt::format("{} points to {}, expected {}{}", head, hex_prefix(to_bytes32(**owner), 4),
                    node_id_short_hex(node_id), suffix)));
  }
  return {};
}

// Unlike `get_node`, an absent record is an error here (NodeNotFound with the id's short hex),
// because every caller needs the node to exist.
std::expected<NodeRecord, Err> load_node(Txn& txn, const NodeId& node_id) {
  auto raw = txn.get(Table::Nodes, key_of(node_id));
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::unexpected(Err::with_text(Kind::NodeNotFound, node_id_short_hex(node_id)));
  return decode_node_record(**raw);
}

// An encoding failure returns before the put, so nothing is written for a record that cannot be
// encoded.
std::expected<void, Err> put_node(Txn& txn, const NodeRecord& record) {
  auto json = encode_node_record(record);
  if (!json) return std::unexpected(json.error());
  return txn.put(Table::Nodes, key_of(record.node_id), *json);
}

// Sorted, without repeats: the only form in which a capability list may be stored.
std::vector<std::string> normalise_capabilities(std::vector<std::string> caps) {
  // `unique` only removes adjacent repeats, so the sort must come first. Example: ["b","a","b"]
  // becomes ["a","b"].
  std::sort(caps.begin(), caps.end());
  caps.erase(std::unique(caps.begin(), caps.end()), caps.end());
  return caps;
}

// A new name must be a DNS-safe label, checked before it is looked up as an index key.
std::expected<void, Err> check_new_name(std::string_view name) {
  if (is_dns_safe_label(name)) return {};
  return std::unexpected(Err::with_text(
      Kind::NodeRecordRefused,
      fmt::format("node_name `{}` must be a DNS-safe label: 1..=63 chars of [a-z0-9-], not "
                  "starting or ending with '-'",
                  name)));
}

// A record about to be written must pass the checks the next open will make.
std::expected<void, Err> check_before_write(const NodeRecord& record) {
  // The validation error is returned as NodeRecordRefused with the validator's text, so a record
  // the next open would reject is never written.
  if (auto v = validate_node_record(record); !v) {
    return std::unexpected(Err::with_text(Kind::NodeRecordRefused, v.error().text));
  }
  return {};
}

}  // namespace

// An absent key is corruption, since the counters are expected to exist. The value must be exactly
// 8 bytes and is read big-endian, so bytes 00 00 00 00 00 00 01 00 give 256.
std::expected<std::uint64_t, ControlStoreError> read_metadata_u64(Txn& txn, std::string_view key) {
  auto raw = txn.get(Table::Metadata, key);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::unexpected(Err::corrupted(fmt::format("metadata.{} missing", key)));
  if ((*raw)->size() != 8) {
    return std::unexpected(Err::corrupted(fmt::format("metadata.{} is not u64 BE", key)));
  }
  return decode_u64_be(
      std::span(reinterpret_cast<const std::uint8_t*>((*raw)->data()), std::size_t{8}));
}

// Stored in the 8-byte big-endian form that `read_metadata_u64` expects.
std::expected<void, ControlStoreError> write_metadata_u64(Txn& txn, std::string_view key,
                                                         std::uint64_t value) {
  return txn.put(Table::Metadata, key, encode_u64_be(value));
}

// Picks an address deterministically from the control and node ids and probes linearly through the
// usable range until it finds one not in `used`.
std::expected<std::uint32_t, ControlStoreError> allocate_mesh_ip(
    const NodeId& a, const NodeId& b, const Ipv4Network& pool,
    const std::unordered_set<std::uint32_t>& used) {
  // Pools smaller than four addresses are refused up front. A /30 is the smallest that passes.
  if (pool.prefix_len > 30) return std::unexpected(Err::pool_too_small(pool));
  std::uint32_t network = pool.network();
  std::uint32_t broadcast = network | ~pool.mask();
  // Computed in 64 bits because a /0 pool spans 2^32 addresses, which would wrap to 0 in 32 bits.
  std::uint64_t span = std::uint64_t{broadcast} - network + 1;
  // For a /0 pool the size is clamped to 0xffffffff so that it fits the 32-bit arithmetic below.
  std::uint32_t size = span > 0xffffffffull ? 0xffffffffu : static_cast<std::uint32_t>(span);
  if (size < 4) return std::unexpected(Err::pool_too_small(pool));
  std::uint32_t n = size - 3;
  std::uint32_t start = network + 2;
  // Hashing the control id followed by the node id means the same node on the same control starts
  // probing at the same point on every attempt.
  std::array<std::uint8_t, 64> both{};
  std::copy(a.bytes.begin(), a.bytes.end(), both.begin());
  std::copy(b.bytes.begin(), b.bytes.end(), both.begin() + 32);
  Bytes32 h = blake3_hash(both);
  std::uint64_t seed = 0;
  // The first 8 hash bytes are folded big-endian into the starting offset of the probe.
  for (int i = 0; i < 8; ++i) seed = (seed << 8) | h[i];
  // `(seed + i) % n` visits every offset 0..n-1 exactly once, wrapping around, so each usable
  // address is tried at most once.
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t candidate = start + static_cast<std::uint32_t>((seed + i) % n);
    if (candidate == broadcast || used.contains(candidate)) continue;
    return candidate;
  }
  // Every candidate was taken. The error carries the pool and its size.
  return std::unexpected(Err::pool_exhausted(pool, size));
}

std::expected<void, ControlStoreError> check_same_node_route_overlap(
    const std::vector<Ipv4Network>& routes) {
  for (std::size_t i = 0; i < routes.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (overlaps(routes[i], routes[j])) {
        return std::unexpected(Err::with_text(
            Kind::RouteAdvertiseRejected,
            fmt::format("{} overlaps advertised route {} from same node", format_cidr(routes[i]),
                        format_cidr(routes[j]))));
      }
    }
  }
  return {};
}

// `control_node_id_` is the first input to every address allocation made by this store.
ControlStore::ControlStore(std::shared_ptr<Database> database, NodeId control_node_id)
    : database_(std::move(database)), control_node_id_(control_node_id) {}

// ---- reads

std::expected<std::optional<NodeRecord>, ControlStoreError> ControlStore::get_node(
    const NodeId& id) const {
  // An absent node is returned as an empty optional, not as an error. A record that does not
  // decode is an error.
  auto txn = database_->begin_read();
  if (!txn) return std::unexpected(txn.error());
  auto raw = txn->get(Table::Nodes, key_of(id));
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::optional<NodeRecord>{};
  auto record = decode_node_record(**raw);
  if (!record) return std::unexpected(record.error());
  return std::optional<NodeRecord>(std::move(*record));
}

// The first record that fails to decode fails the whole listing. No partial list is returned.
std::expected<std::vector<NodeRecord>, ControlStoreError> ControlStore::list_nodes() const {
  std::vector<NodeRecord> out;
  TROVANE_TRY(visit_node_records([&](std::string_view, std::string_view value) -> std::expected<void, Err> {
    NodeRecord record;
    TROVANE_TRY_ASSIGN(record, decode_node_record(value));
    out.push_back(std::move(record));
    return {};
  }));
  return out;
}

// Every record is visited within the one read transaction opened here. The visitor's errors are
// handed to `check_each`.
std::expected<void, ControlStoreError> ControlStore::visit_node_records(const NodeRecordVisitor& visit) const {
  auto txn = database_->begin_read();
  if (!txn) return std::unexpected(txn.error());
  return txn->check_each(Table::Nodes, visit);
}

// Incremental read. The returned mark pairs the database serial with this transaction's id, and
// the caller passes it back as `since` on its next call.
std::expected<NodeRecordsRead, ControlStoreError> ControlStore::visit_node_records_since(
    const NodeRecordsMark& since, const std::vector<std::string>& again, const NodeChangeVisitor& visit) const {
  auto txn = database_->begin_read();
  if (!txn) return std::unexpected(txn.error());
  NodeRecordsRead read{{database_->serial(), txn->id()}, false};
  std::optional<std::vector<std::string>> written;
  // Only a mark from this same database serial can be answered incrementally. If it is from
  // another serial, or `node_keys_written` gives nothing, the whole table is visited and `whole`
  // is set.
  if (since.database == database_->serial()) written = database_->node_keys_written(since.state, *txn);
  if (!written) {
    read.whole = true;
    TROVANE_TRY(txn->check_each(Table::Nodes,
                                [&](std::string_view key, std::string_view value) { return visit(key, value); }));
    return read;
  }
  std::vector<std::string>& keys = *written;
  // Keys the caller asks to see again are merged with the written keys. Example: written [b, d]
  // and again [a, b] give [a, b, d].
  if (!again.empty()) {
    keys.insert(keys.end(), again.begin(), again.end());
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  for (const std::string& key : keys) {
    // A key written since the mark may since have been deleted. Its value then reaches the visitor
    // as an empty optional, which is how removals are reported.
    auto value = txn->get(Table::Nodes, key);
    if (!value) return std::unexpected(value.error());
    TROVANE_TRY(visit(key, *value));
  }
  return read;
}

std::expected<StoreEpochs, ControlStoreError> ControlStore::read_epochs() const {
  auto txn = database_->begin_read();
  if (!txn) return std::unexpected(txn.error());
  return read_counters(*txn);
}

// Unlike the cleanup, any undecodable, mismatched or invalid specification fails the whole
// listing.
std::expected<std::vector<JoinTokenSpecRecord>, ControlStoreError>
ControlStore::list_join_token_specs() const {
  auto txn = database_->begin_read();
  if (!txn) return std::unexpected(txn.error());
  std::vector<JoinTokenSpecRecord> out;
  TROVANE_TRY(txn->check_each(Table::JoinTokenSpecs,
                              [&](std::string_view key, std::string_view value) -> std::expected<void, Err> {
                                JoinTokenSpecRecord spec;
                                TROVANE_TRY_ASSIGN(spec, decode_join_token_spec_record(value));
                                if (spec.token_id != key) {
                                  return std::unexpected(Err::corrupted(
                                      fmt::format("join_token_specs key `{}` does not match record.token_id `{}`",
                                                  key, spec.token_id)));
                                }
                                TROVANE_TRY(validate_join_token_spec(spec));
                                out.push_back(std::move(spec));
                                return {};
                              }));
  // The listing is ordered by token_id.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.token_id < b.token_id; });
  return out;
}

// The specification is validated before any transaction is opened.
std::expected<void, ControlStoreError> ControlStore::insert_join_token_spec(
    JoinTokenSpecRecord spec) {
  if (auto ok = validate_join_token_spec(spec); !ok) return ok;
  return database_->write([&](Txn& txn) -> std::expected<void, Err> {
    auto existing = txn.get(Table::JoinTokenSpecs, spec.token_id);
    if (!existing) return std::unexpected(existing.error());
    // A token_id that is already stored is refused as JoinTokenExists.
    if (*existing) return std::unexpected(Err::with_text(Kind::JoinTokenExists, spec.token_id));
    auto indexed = txn.get(Table::JoinTokenHashIndex, key_of(spec.token_hash));
    if (!indexed) return std::unexpected(indexed.error());
    // Two tokens may not share a hash, because the hash index maps each hash to exactly one
    // token_id.
    if (*indexed) {
      return std::unexpected(
          Err::with_text(Kind::JoinTokenHashConflict, hex_prefix(spec.token_hash, 4)));
    }
    auto json = encode_join_token_spec_record(spec);
    if (!json) return std::unexpected(json.error());
    // The specification and its hash-index entry are written in the same transaction, so neither
    // exists without the other.
    if (auto r = txn.put(Table::JoinTokenSpecs, spec.token_id, *json); !r) return r;
    if (auto r = txn.put(Table::JoinTokenHashIndex, key_of(spec.token_hash), spec.token_id); !r) {
      return r;
    }
    // The epochs are not raised. The no-op change still moves a matching view's txn_id forward, so
    // the view stays usable for the next write.
    TROVANE_TRY(commit_write(txn, {}, false, [](JoinView&) {}));
    return {};
  });
}

// Revoking is idempotent. A token that is already revoked keeps its first revocation time, revoker
// and reason, and is returned unchanged.
std::expected<JoinTokenSpecRecord, ControlStoreError> ControlStore::revoke_join_token(const std::string& token_id,
                                                                                    const std::string& revoked_by,
                                                                                    const std::string& reason,
                                                                                    std::uint64_t now) {
  JoinTokenSpecRecord result;
  auto written = database_->write([&](Txn& txn) -> std::expected<void, Err> {
    auto raw = txn.get(Table::JoinTokenSpecs, token_id);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::unexpected(Err::with_text(Kind::JoinTokenNotFound, token_id));
    auto spec = decode_join_token_spec_record(**raw);
    if (!spec) return std::unexpected(spec.error());
    // A stored specification that fails validation is reported as store corruption, not as a bad
    // request.
    if (auto valid = validate_join_token_spec(*spec); !valid) {
      const Err& e = valid.error();
      return std::unexpected(Err::corrupted(fmt::format("stored join token `{}` is invalid: {}", token_id,
                                                        e.kind == Kind::JoinTokenSpecInvalid ? e.text : e.message())));
    }
    if (!spec->revoked_at_unix_seconds) {
      spec->revoked_at_unix_seconds = now;
      spec->revoked_by = revoked_by;
      spec->revoked_reason = reason;
      auto encoded = encode_join_token_spec_record(*spec);
      if (!encoded) return std::unexpected(encoded.error());
      if (auto put = txn.put(Table::JoinTokenSpecs, token_id, *encoded); !put) return put;
    }
    result = std::move(*spec);
    TROVANE_TRY(commit_write(txn, {}, false, [](JoinView&) {}));
    return {};
  });
  // `result` is filled only inside a successful write, so it is returned only when that write
  // succeeded.
  if (!written) return std::unexpected(written.error());
  return result;
}

// ---- expired dynamic join tokens

std::string TokenCleanupCursor::position() const {
  // The cursor's members are read and written under its mutex, so cleanup calls that share a
  // cursor see a consistent position.
  std::lock_guard lock(mutex_);
  return after_;
}

// An empty key means the next batch starts at the first key of the table.
void TokenCleanupCursor::set_position(std::string key) {
  std::lock_guard lock(mutex_);
  after_ = std::move(key);
}

// True only the first time a key is reported through this cursor. Later calls with the same key
// return false.
bool TokenCleanupCursor::first_report(const std::string& key) {
  std::lock_guard lock(mutex_);
  return reported_.insert(key).second;
}

namespace {

// The outcome of one cleanup pass over the join token specifications, built during the table walk
// and read after the write returns.
struct CleanupBatch {
  struct Delete {
    std::string token_id;
    std::string hash_key;
  };
  struct Corrupt {
    std::string key;
    std::string error;
  };
  // Counts the records examined, including corrupt ones. Records at or before the cursor are not
  // counted.
  std::size_t scanned = 0;
  // Set when the walk stopped at a limit rather than at the end of the table.
  bool has_more = false;
  // The last key examined, which becomes the cursor when the walk stopped at a limit.
  std::string last_key;
  // Collected during the walk and deleted afterwards, so the table is not changed while `for_each`
  // is still walking it.
  std::vector<Delete> deletes;
  std::vector<Corrupt> corrupt;
};

// Why a record cannot take part in the cleanup, or nothing when it can.
std::optional<std::string> cleanup_record_fault(std::string_view key,
                                                const std::expected<JoinTokenSpecRecord, Err>& spec) {
  // The three faults are checked in order: the record does not decode, its token_id differs from
  // its key, or it fails validation. The first one found is returned as text.
  if (!spec) return spec.error().message();
  if (spec->token_id != key) {
    return Err::corrupted(
               fmt::format("join_token_specs key `{}` does not match record.token_id `{}`", key, spec->token_id))
        .message();
  }
  if (auto ok = validate_join_token_spec(*spec); !ok) return ok.error().message();
  return std::nullopt;
}

}  // namespace

TokenCleanupOutcome ControlStore::cleanup_expired_join_tokens(std::uint64_t now, TokenCleanupCursor& cursor,
                                                              const TokenCleanupLimits& limits) {
  // The cutoff is clamped at 0 when the retention exceeds the current time. Example: now 10000 and
  // retention 3600 give a cutoff of 6400, so a token expiring at 6400 is deleted and one expiring
  // at 6401 is kept. With now 1000 the cutoff is 0 and nothing is deleted.
  const std::uint64_t cutoff = now >= limits.retention_secs ? now - limits.retention_secs : 0;
  const std::string after = cursor.position();
  CleanupBatch plan;
  auto written = database_->write([&](Txn& txn) -> std::expected<void, Err> {
    // The plan is reset at the start of the closure, so that a second run of the same write does
    // not add to the results of the first.
    plan = CleanupBatch{};
    std::optional<Err> failure;
    auto walked = txn.for_each(Table::JoinTokenSpecs, [&](std::string_view key, std::string_view value) {
      // The walk starts at the first key, and keys up to and including the cursor are passed over
      // without counting.
      if (!after.empty() && key <= after) return true;
      // The limit is checked before counting. With max_examined 100, the 101st key stops the walk
      // with has_more set. With max_examined 0 the walk stops at once and scanned is 0.
      if (plan.scanned == limits.max_examined) {
        plan.has_more = true;
        return false;
      }
      ++plan.scanned;
      plan.last_key = std::string(key);
      auto spec = decode_join_token_spec_record(value);
      // Deliberate: an unreadable record is skipped and reported, not a failure of the whole batch.
      if (auto fault = cleanup_record_fault(key, spec)) {
        plan.corrupt.push_back({std::string(key), std::move(*fault)});
        return true;
      }
      // An expiry of 0 marks a token that does not expire, so it is never deleted here.
      if (spec->expires_at_unix_seconds == 0 || spec->expires_at_unix_seconds > cutoff) return true;
      // A token is deleted only when its hash-index entry points back to it. Otherwise an entry
      // that belongs to another token could be removed.
      auto indexed = txn.get(Table::JoinTokenHashIndex, key_of(spec->token_hash));
      if (!indexed) {
        // A store read error, unlike a bad record, stops the walk and fails the whole batch.
        failure = indexed.error();
        return false;
      }
      if (!*indexed || **indexed != key) {
        std::string detail = !*indexed ? fmt::format("join_token_hash_index missing for dynamic token `{}`", key)
                                       : fmt::format("join_token_hash_index for `{}` points to `{}`", key, **indexed);
        plan.corrupt.push_back({std::string(key), Err::corrupted(std::move(detail)).message()});
        return true;
      }
      plan.deletes.push_back({std::string(key), std::string(key_of(spec->token_hash))});
      // Reaching the delete limit stops the walk with has_more set. This key then becomes the
      // cursor.
      if (plan.deletes.size() == limits.max_deleted) {
        plan.has_more = true;
        return false;
      }
      return true;
    });
    if (!walked) return std::unexpected(walked.error());
    if (failure) return std::unexpected(*failure);
    // A specification and its hash-index entry are deleted together, in the same transaction.
    for (const auto& d : plan.deletes) {
      if (auto r = txn.del(Table::JoinTokenSpecs, d.token_id); !r) return std::unexpected(r.error());
      if (auto r = txn.del(Table::JoinTokenHashIndex, d.hash_key); !r) return std::unexpected(r.error());
    }
    // Cleanup does not raise the epochs.
    TROVANE_TRY(commit_write(txn, {}, false, [](JoinView&) {}));
    return {};
  });

  TokenCleanupOutcome out;
  // On failure the cursor is not moved, so the next call examines the same range again.
  if (!written) {
    out.error = written.error();
    runtime::log::warn(kJoinTokenCleanupTarget, "dynamic join token cleanup failed",
                       {{"event_kind", "mesh_dynamic_token_cleanup_failure"},
                        {"owner", "mesh_admin"},
                        {"operation", "cleanup_expired_dynamic_tokens"},
                        {"failure_class", "store_error"},
                        {"error", written.error().message()}});
    return out;
  }
  out.scanned = plan.scanned;
  out.deleted = plan.deletes.size();
  out.skipped_corrupt = plan.corrupt.size();
  out.has_more = plan.has_more;
  // The walk ended at the table's end: the next batch starts at the first key again.
  cursor.set_position(plan.has_more ? plan.last_key : std::string());
  // A record that stays corrupt is warned about once per cursor, not on every pass that meets it
  // again.
  for (const auto& c : plan.corrupt) {
    if (!cursor.first_report(c.key)) continue;
    runtime::log::warn(kJoinTokenCleanupTarget, "dynamic join token cleanup skipped an unreadable record",
                       {{"event_kind", "mesh_dynamic_token_cleanup_failure"},
                        {"owner", "mesh_admin"},
                        {"operation", "cleanup_expired_dynamic_tokens"},
                        {"failure_class", "store_corrupt_record"},
                        {"token_id", commons::debug_escape(c.key)},
                        {"error", c.error}});
  }
  // Batches that deleted nothing and reached the end of the table are not logged.
  if (out.deleted > 0 || out.has_more) {
    runtime::log::debug(kJoinTokenCleanupTarget, "dynamic join token cleanup batch completed",
                        {{"scanned", out.scanned}, {"deleted", out.deleted}, {"has_more", out.has_more}});
  }
  return out;
}

// ---- the join view

void ControlStore::set_peer_map_budget(std::shared_ptr<const PeerMapBudget> budget) {
  peer_map_budget_ = std::move(budget);
  // A view built without a budget holds no shares.
  join_view_.reset();
}

// Without a budget nothing is recorded, which is why setting a budget drops the view.
void ControlStore::note_peer_map_share(JoinView& view, const NodeRecord& record) const {
  if (!peer_map_budget_) return;
  view.peer_map.set(record.node_id, peer_map_share(*peer_map_budget_, record));
}

std::expected<void, ControlStoreError> ControlStore::check_peer_map_growth(const JoinView& view, const NodeRecord& next,
                                                                           const StoreEpochs& before,
                                                                           const StoreEpochs& after, bool answered,
                                                                           std::string_view operation) {
  // With no budget, or a view that stopped at an undecodable record, there are no reliable totals
  // and nothing is refused.
  if (!peer_map_budget_ || !view.peer_map_complete) return {};
  const PeerMapBudget& budget = *peer_map_budget_;
  PeerMapTotals totals = view.peer_map.totals();
  // The node's old share is replaced by its new one. If `peer_map_share` gives nothing for the new
  // record, the node only leaves the totals.
  if (const PeerMapShare* old = view.peer_map.share(next.node_id)) totals.remove(*old);
  if (const std::optional<PeerMapShare> share = peer_map_share(budget, next)) totals.add(*share);
  const std::size_t limit = budget.frame_body_limit();
  // The largest join result before this write, computed from the unchanged totals and the old
  // counters.
  const std::size_t largest_before = largest_join_result_bytes(budget, view.peer_map.totals(), before);
  std::size_t refused_at = 0;
  if (answered) {
    const std::size_t own = join_result_bytes(budget, totals, after, format_ipv4(next.mesh_ip).size());
    if (own > limit) refused_at = own;
  }
  if (refused_at == 0) {
    // A map already past the limit may shrink, or stay as it is: only growth past it is refused.
    const std::size_t largest = largest_join_result_bytes(budget, totals, after);
    // Example with a limit of 1000: before 1200 and after 1190 is allowed, before 1200 and after
    // 1210 is refused at 1210, and before 900 and after 1001 is refused at 1001.
    if (largest > limit && largest > largest_before) refused_at = largest;
  }
  if (refused_at == 0) return {};
  // Refused nodes try again (the refusal is retryable), and a mesh past the limit refuses every
  // resume: one WARN while the mesh keeps its size, the repeats at DEBUG.
  const runtime::log::Level level =
      refusal_warned_at_ == largest_before ? runtime::log::Level::Debug : runtime::log::Level::Warn;
  refusal_warned_at_ = largest_before;
  if (runtime::log::enabled(level)) {
    runtime::log::emit(level, kPeerMapLimitTarget,
                       "node change refused: a join result would exceed the control frame limit",
                       {{"event_kind", "mesh_control_peer_map_limit"},
                        {"owner", "control_store"},
                        {"operation", operation},
                        {"failure_class", "frame_limit"},
                        {"node_id", node_id_short_hex(next.node_id)},
                        {"node_name", next.node_name},
                        {"peer_count", totals.count},
                        {"join_result_bytes", refused_at},
                        {"limit_bytes", limit}});
  }
  // The error carries the refused size and the limit. `advertise_routes` reads them back as
  // `number` and `number2`.
  return std::unexpected(Err::peer_map_too_large(refused_at, limit));
}

template <class F>
void ControlStore::note_commit(std::uint64_t write_id, F&& change) {
  // The view may be updated only when it reflects the state just before this write. Example: a
  // view at 41 and write 42 apply the change and the view moves to 42. A later write with id 44
  // drops the view, and it is rebuilt on next use.
  if (join_view_ && join_view_->txn_id + 1 == write_id) {
    change(*join_view_);
    join_view_->txn_id = write_id;
  } else {
    join_view_.reset();
  }
}

template <class F>
std::expected<StoreEpochs, ControlStoreError> ControlStore::commit_write(Txn& txn, StoreEpochs counters,
                                                                         bool bump_epochs, F&& change) {
  // The id is taken before committing because the update of the view is matched against it.
  std::uint64_t write_id = txn.id();
  // Raising the counters goes into the same transaction as the data. With `bump_epochs` false, the
  // given counters are returned as they are; some callers pass {}.
  if (bump_epochs) TROVANE_TRY_ASSIGN(counters, bump(txn, counters));
  if (auto r = txn.commit(); !r) {
    // A failed commit drops the view and does not apply the change, so the next write rebuilds the
    // view from the store.
    join_view_.reset();
    return std::unexpected(r.error());
  }
  note_commit(write_id, std::forward<F>(change));
  return counters;
}

void ControlStore::set_active_routes(JoinView& view, const NodeId& node_id,
                                     const std::vector<Ipv4Network>& routes) {
  // A node with no routes has no entry, which keeps the overlap walk to the nodes that have
  // routes.
  if (routes.empty()) {
    view.active_routes.erase(node_id);
    return;
  }
  auto& stored = view.active_routes[node_id];
  stored.clear();
  // Routes set here come from parsed networks, so they are marked valid and carry no text or
  // error.
  for (const auto& net : routes) stored.push_back(StoredRoute{true, net, {}, {}});
}

std::expected<ControlStore::JoinView*, ControlStoreError> ControlStore::join_view(Txn& txn) {
  // The view describes the state this write transaction sees before its own changes. Every caller
  // in this file asks for it before its own puts.
  std::uint64_t based_on = txn.id() - 1;
  if (join_view_ && join_view_->txn_id == based_on) return &*join_view_;
  join_view_.reset();
  JoinView view;
  view.txn_id = based_on;
  // A record that does not decode fails the join where the route walk meets it, after the
  // checks that come before that walk; records past it are never reached.
  auto walked = txn.for_each(Table::Nodes, [&](std::string_view key, std::string_view value) {
    auto record = decode_node_record(value);
    if (!record) {
      StoredRoute unreadable;
      unreadable.unreadable = record.error();
      // The failing record is kept as a single unreadable route under its key. Overlap checks then
      // fail with its error, the view is marked incomplete, which turns off growth checks, and the
      // walk stops.
      view.active_routes[NodeId{to_bytes32(key)}] = {std::move(unreadable)};
      view.peer_map_complete = false;
      return false;
    }
    // Shares are noted for every decoded record, active or not; `peer_map_share` decides what an
    // inactive record contributes.
    note_peer_map_share(view, *record);
    // Only routes take part in the walk: a node without any has nothing to check.
    if (!record->active() || record->advertised_routes.empty()) return true;
    auto& routes = view.active_routes[record->node_id];
    for (const auto& text : record->advertised_routes) {
      StoredRoute route;
      // A route that does not parse keeps its text for the corruption log in
      // `check_other_nodes_routes`.
      route.valid = parse_cidr(text, route.net);
      if (!route.valid) route.text = text;
      routes.push_back(std::move(route));
    }
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  // Used addresses come from the address index. A disabled node keeps its index entry until it is
  // removed, so its address is not handed out again.
  walked = txn.for_each(Table::IpIndex, [&](std::string_view key, std::string_view) {
    view.used_ips.insert(ip_from_index_key(key));
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  join_view_ = std::move(view);
  return &*join_view_;
}

std::expected<void, ControlStoreError> ControlStore::check_other_nodes_routes(const JoinView& view,
                                                                            const NodeId& node_id,
                                                                            const std::vector<Ipv4Network>& routes,
                                                                            std::string_view owner) {
  // The node's own stored routes are skipped, so a node may replace its routes with ones that
  // overlap its previous ones.
  for (const auto& [other_id, stored_routes] : view.active_routes) {
    if (other_id == node_id) continue;
    for (const auto& stored : stored_routes) {
      // A record that could not be decoded fails every overlap check until the view is rebuilt.
      if (stored.unreadable) return std::unexpected(*stored.unreadable);
      // A stored route that does not parse cannot be overlapped by anything: it is reported and
      // skipped, instead of refusing every later route of every node.
      if (!stored.valid) {
        runtime::log::error(kStoreCorruptionTarget,
                            "stored advertised route is not valid CIDR; skipping it in the overlap check",
                            {{"event_kind", "mesh_control_store_corruption"},
                             {"owner", owner},
                             {"operation", "check_route_overlap"},
                             {"failure_class", "corrupt_record"},
                             {"node_id_short", node_id_short_hex(other_id)},
                             {"route", stored.text}});
        continue;
      }
      for (const auto& mine : routes) {
        if (overlaps(mine, stored.net)) {
          return std::unexpected(Err::with_text(
              Kind::RouteAdvertiseRejected, fmt::format("{} overlaps advertised route {} from another node",
                                                        format_cidr(mine), format_cidr(stored.net))));
        }
      }
    }
  }
  return {};
}

// ---- first join

namespace {

// What a join token allows, whether it came from the store or from the configuration.
struct TokenPolicy {
  std::vector<std::string> bind_roles;
  // Static tokens come from the configuration and have no stored specification.
  bool is_static = false;
  bool reusable = false;
  // Consulted only for reusable tokens. Empty means unlimited uses.
  std::optional<std::uint32_t> max_uses;
};

std::expected<void, Err> check_not_expired(std::uint64_t expires_at, std::uint64_t now) {
  // 0 means the token does not expire. The comparison is strict, so a token expiring at 100 is
  // still accepted at now 100 and refused at 101.
  if (expires_at != 0 && expires_at < now) return std::unexpected(Err::simple(Kind::JoinTokenExpired));
  return {};
}

// A dynamic token through the hash index to its stored specification, which must agree with it.
std::expected<TokenPolicy, Err> resolve_dynamic_token(Txn& txn, const Bytes32& token_hash,
                                                      std::string token_id, std::uint64_t now) {
  // Token ids are text, so an index value that is not valid UTF-8 means the store is damaged.
  if (!commons::is_valid_utf8(token_id)) {
    return std::unexpected(Err::corrupted("join_token_hash_index value is not valid UTF-8 token_id"));
  }
  auto raw = txn.get(Table::JoinTokenSpecs, token_id);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) {
    return std::unexpected(
        Err::corrupted(fmt::format("join_token_hash_index points to missing token `{}`", token_id)));
  }
  JoinTokenSpecRecord spec;
  TROVANE_TRY_ASSIGN(spec, decode_join_token_spec_record(**raw));
  TROVANE_TRY(validate_join_token_spec(spec));
  // The specification found through the index must carry the hash that was looked up; otherwise
  // the index points to the wrong token.
  if (spec.token_hash != token_hash) {
    return std::unexpected(Err::corrupted(
        fmt::format("join_token_specs `{}` token_hash does not match hash index", spec.token_id)));
  }
  // A revoked token is answered like an unknown one, and the check comes before the expiry check.
  if (spec.revoked_at_unix_seconds) return std::unexpected(Err::simple(Kind::JoinTokenInvalid));
  TROVANE_TRY(check_not_expired(spec.expires_at_unix_seconds, now));
  return TokenPolicy{std::move(spec.bind_roles), false, spec.reusable, spec.max_uses};
}

// The token: dynamic from the store, else static from the configuration.
std::expected<TokenPolicy, Err> resolve_token(Txn& txn, const Bytes32& token_hash, std::uint64_t now,
                                              const StaticJoinTokenMap& static_tokens) {
  auto indexed = txn.get(Table::JoinTokenHashIndex, key_of(token_hash));
  if (!indexed) return std::unexpected(indexed.error());
  // A hash present in the store is resolved there, even if the static map also holds it.
  if (*indexed) return resolve_dynamic_token(txn, token_hash, std::string(**indexed), now);
  auto it = static_tokens.find(token_hash);
  // A hash known neither to the store nor to the configuration is JoinTokenInvalid.
  if (it == static_tokens.end()) return std::unexpected(Err::simple(Kind::JoinTokenInvalid));
  const StaticJoinTokenPolicy& policy = it->second;
  TROVANE_TRY(check_not_expired(policy.expires_at_unix_seconds, now));
  return TokenPolicy{policy.bind_roles, true, policy.reusable, policy.max_uses};
}

// The roles asked for must be the token's, in any order; a static token without roles admits
// edge nodes only.
std::expected<void, Err> check_roles(const TokenPolicy& token, const std::vector<std::string>& roles) {
  bool matched;
  if (token.bind_roles.empty()) {
    // The request must be exactly ["edge"]. A dynamic token with no roles matches no request here.
    matched = token.is_static && roles.size() == 1 && roles[0] == "edge";
  } else {
    // Example: bind roles ["gateway","edge"] accept ["edge","gateway"] but refuse ["edge"] and
    // ["edge","edge","gateway"].
    matched = std::is_permutation(token.bind_roles.begin(), token.bind_roles.end(), roles.begin(), roles.end());
  }
  if (!matched) return std::unexpected(Err::simple(Kind::JoinTokenRoleMismatch));
  return {};
}

// Applies to a node joining again as much as to a new one.
std::expected<void, Err> check_token_use(const TokenPolicy& token, const TokenUsageRecord* usage) {
  // A token that has never been used has no usage record and passes.
  if (!usage) return {};
  if (usage->revoked_at_unix) return std::unexpected(Err::simple(Kind::JoinTokenInvalid));
  // A single-use token is consumed by any earlier use, even by the same node. With max_uses 3, use
  // counts 0, 1 and 2 pass and 3 is refused. A reusable token without max_uses has no limit.
  if (!token.reusable ? usage->use_count != 0
                      : (token.max_uses && usage->use_count >= *token.max_uses)) {
    return std::unexpected(Err::simple(Kind::JoinTokenConsumed));
  }
  return {};
}

// What the join sets on the node's record, new or refreshed.
void apply_join_request(NodeRecord& record, const FirstJoinRequest& request, std::uint64_t now) {
  // Name, mesh address, signing key, key epoch and first-seen time are not touched, so a node
  // joining again keeps them.
  record.wireguard_public_key = request.wireguard_public_key;
  record.roles = request.roles;
  record.capabilities = normalise_capabilities(request.capabilities);
  record.advertised_routes = request.advertised_routes;
  record.last_seen_unix = now;
  record.allocation_state = AllocationState::Allocated;
  record.disabled_at_unix.reset();
}

// The address and the name must belong to no other node.
std::expected<void, Err> check_address_and_name_free(Txn& txn, const NodeRecord& record,
                                                     std::string_view ip_key) {
  auto owner = txn.get(Table::IpIndex, ip_key);
  if (!owner) return std::unexpected(owner.error());
  // An entry already held by this same node is allowed, which lets a node join again on its own
  // address.
  if (*owner && !equals_id(**owner, record.node_id)) {
    return std::unexpected(Err::mesh_ip_taken(record.mesh_ip));
  }
  auto name_owner = txn.get(Table::NameIndex, record.node_name);
  if (!name_owner) return std::unexpected(name_owner.error());
  if (*name_owner && !equals_id(**name_owner, record.node_id)) {
    return std::unexpected(Err::with_text(Kind::NodeNameTaken, record.node_name));
  }
  return {};
}

// The join's routes as networks; the session hands over canonical texts only.
std::expected<std::vector<Ipv4Network>, Err> parse_join_routes(const std::vector<std::string>& texts) {
  std::vector<Ipv4Network> routes;
  routes.reserve(texts.size());
  for (const auto& text : texts) {
    Ipv4Network net;
    // A text that does not parse is treated as corruption, because only canonical texts are
    // expected here.
    if (!parse_cidr(text, net)) {
      return std::unexpected(
          Err::corrupted(fmt::format("first_join received non-canonical advertised route `{}`", text)));
    }
    routes.push_back(net);
  }
  return routes;
}

// The token's use after this join: every member but the id list, and whether the join adds the
// node to that list (a token shared by the whole mesh has a long one, kept rather than copied).
struct UsageStep {
  // The usage record without its id list. The list is carried separately as already-encoded text.
  TokenUsageRecord head;
  bool adds_node = false;
};

UsageStep next_usage(const TokenUsageRecord* usage, const Bytes32& token_hash, const NodeId& node_id,
                     std::uint64_t now) {
  UsageStep step;
  TokenUsageRecord& next = step.head;
  if (usage) {
    next.token_hash = usage->token_hash;
    next.use_count = usage->use_count;
    next.first_used_unix = usage->first_used_unix;
    next.revoked_at_unix = usage->revoked_at_unix;
    // The count saturates at UINT32_MAX instead of wrapping to 0.
    if (next.use_count != UINT32_MAX) ++next.use_count;
    const auto& ids = usage->used_by_node_ids;
    // A node that joins again raises the count but is added to the list only once.
    step.adds_node = std::find(ids.begin(), ids.end(), node_id) == ids.end();
    // An earlier first-use time is kept; it is set only when it was unset.
    if (!next.first_used_unix) next.first_used_unix = now;
  } else {
    // First use of this token: the count starts at 1 and the node is the first id.
    next.token_hash = token_hash;
    next.use_count = 1;
    step.adds_node = true;
    next.first_used_unix = now;
  }
  next.last_used_unix = now;
  return step;
}

// The node, both of its index entries and the token's use, whose bytes (with a token shared by a
// whole mesh, mostly its long id list) are written straight into the table's entry.
std::expected<void, Err> write_join(Txn& txn, const NodeRecord& record, std::string_view ip_key,
                                    const Bytes32& token_hash, const UsageRecordBytes& usage) {
  TROVANE_TRY(put_node(txn, record));
  TROVANE_TRY(txn.put(Table::IpIndex, ip_key, key_of(record.node_id)));
  TROVANE_TRY(txn.put(Table::NameIndex, record.node_name, key_of(record.node_id)));
  std::span<char> bytes;
  // Space for the usage bytes is reserved in the table entry and filled in place, so the long id
  // list is not assembled into a separate buffer first.
  TROVANE_TRY_ASSIGN(bytes, txn.put_reserved(Table::TokenUsage, key_of(token_hash), usage.size()));
  usage.write_to(bytes);
  return {};
}

}  // namespace

// Returns nullptr when the token has never been used. A record read from the store is placed in
// the caller's `loaded`, so the returned pointer is valid while `loaded` lives, or while the view
// keeps the entry.
std::expected<const ControlStore::KeptUsage*, ControlStoreError> ControlStore::token_usage(
    Txn& txn, const Bytes32& token_hash, std::optional<KeptUsage>& loaded) {
  // A token shared by many nodes has a large usage record: the one this process wrote last is
  // taken from the kept view instead of being decoded again.
  if (join_view_ && join_view_->txn_id + 1 == txn.id()) {
    auto it = join_view_->usage.find(token_hash);
    if (it != join_view_->usage.end()) return &it->second;
  }
  auto raw = txn.get(Table::TokenUsage, key_of(token_hash));
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return nullptr;
  auto decoded = decode_token_usage_record(**raw);
  if (!decoded) return std::unexpected(decoded.error());
  // The id list is also encoded to text, so the next usage write can append to that text instead
  // of encoding the whole list again.
  std::string id_items = encode_node_id_items(decoded->used_by_node_ids);
  loaded.emplace(KeptUsage{std::move(*decoded), std::move(id_items)});
  return &*loaded;
}

std::expected<NodeRecord, ControlStoreError> ControlStore::joining_node_record(
    Txn& txn, JoinView& view, const NodeId& node_id, const Ipv4Network& address_pool,
    const FirstJoinRequest& request, std::uint64_t now) {
  auto raw = txn.get(Table::Nodes, key_of(node_id));
  if (!raw) return std::unexpected(raw.error());
  NodeRecord record;
  if (*raw) {
    TROVANE_TRY_ASSIGN(record, decode_node_record(**raw));
    // A disabled node may not join again, even with a valid token.
    if (!record.active()) return std::unexpected(Err::simple(Kind::NodeDisabled));
    apply_join_request(record, request, now);
    return record;
  }
  // The addresses offered start at network + 2: network + 1 is never handed out.
  auto ip = allocate_mesh_ip(control_node_id_, node_id, address_pool, view.used_ips);
  if (!ip) return std::unexpected(ip.error());
  record.node_id = node_id;
  record.ed25519_public_key = request.ed25519_public_key;
  // A new node starts at key epoch 1.
  record.key_epoch = 1;
  record.node_name = request.node_name;
  record.mesh_ip = *ip;
  record.first_seen_unix = now;
  apply_join_request(record, request, now);
  TROVANE_TRY(check_new_name(record.node_name));
  return record;
}

std::expected<FirstJoinOutcome, ControlStoreError> ControlStore::first_join(
    const Bytes32& token_hash, const NodeId& node_id, std::uint64_t now,
    const StaticJoinTokenMap& static_tokens, const Ipv4Network& address_pool,
    const FirstJoinRequest& request) {
  // The synchronous path returns the full id list with the usage.
  return database_->write([&](Txn& txn) {
    return first_join_in(txn, token_hash, node_id, now, static_tokens, address_pool, request, UsageList::Listed);
  });
}

boost::asio::awaitable<std::expected<FirstJoinOutcome, ControlStoreError>> ControlStore::async_first_join(
    Bytes32 token_hash, NodeId node_id, std::uint64_t now, const StaticJoinTokenMap& static_tokens,
    Ipv4Network address_pool, FirstJoinRequest request, UsageList usage_list) {
  // The by-value parameters live in the coroutine frame that the lambda refers to until the
  // awaited write completes. `static_tokens` is a reference, so the caller must keep it alive
  // until then.
  auto write = database_->async_write([&](Txn& txn) {
    return first_join_in(txn, token_hash, node_id, now, static_tokens, address_pool, request, usage_list);
  });
  co_return co_await std::move(write);
}

std::expected<FirstJoinOutcome, ControlStoreError> ControlStore::first_join_in(
    Txn& txn, const Bytes32& token_hash, const NodeId& node_id, std::uint64_t now,
    const StaticJoinTokenMap& static_tokens, const Ipv4Network& address_pool,
    const FirstJoinRequest& request, UsageList usage_list) {
  std::optional<KeptUsage> loaded;
  const KeptUsage* usage = nullptr;
  // Usage is read before the token is resolved, within the same transaction. It may come from the
  // kept view rather than from the table.
  TROVANE_TRY_ASSIGN(usage, token_usage(txn, token_hash, loaded));
  const TokenUsageRecord* used = usage ? &usage->record : nullptr;
  TokenPolicy token;
  TROVANE_TRY_ASSIGN(token, resolve_token(txn, token_hash, now, static_tokens));
  // Roles, then use count: checks that only read happen before any view is built or anything is
  // written.
  TROVANE_TRY(check_roles(token, request.roles));
  TROVANE_TRY(check_token_use(token, used));

  JoinView* view = nullptr;
  TROVANE_TRY_ASSIGN(view, join_view(txn));
  NodeRecord record;
  TROVANE_TRY_ASSIGN(record, joining_node_record(txn, *view, node_id, address_pool, request, now));
  // The address index key, from `encode_u32_be`, is the same key that `remove_node` later deletes.
  std::string ip_key = encode_u32_be(record.mesh_ip);
  TROVANE_TRY(check_address_and_name_free(txn, record, ip_key));

  // Routes: well formed, not overlapping each other nor any active node's.
  std::vector<Ipv4Network> routes;
  TROVANE_TRY_ASSIGN(routes, parse_join_routes(record.advertised_routes));
  TROVANE_TRY(check_same_node_route_overlap(routes));
  TROVANE_TRY(check_other_nodes_routes(*view, node_id, routes, "control_store_first_join"));
  TROVANE_TRY(check_before_write(record));
  StoreEpochs counters;
  TROVANE_TRY_ASSIGN(counters, read_counters(txn));
  // `answered` is true because the joining node receives a join result, which must fit with the
  // counters this write will commit.
  TROVANE_TRY(check_peer_map_growth(*view, record, counters, bumped(counters), true, "first_join"));

  // The usage record's new bytes are the old list's text with the node added, not a new encoding
  // of the whole list.
  UsageStep step = next_usage(used, token_hash, node_id, now);
  std::string_view id_items = usage ? std::string_view(usage->id_items) : std::string_view();
  auto usage_bytes = UsageRecordBytes::make(step.head, id_items, step.adds_node ? &node_id : nullptr);
  // A failure to build the usage bytes returns before anything is written.
  if (!usage_bytes) return std::unexpected(std::move(usage_bytes).error());
  TROVANE_TRY(write_join(txn, record, ip_key, token_hash, *usage_bytes));
  TokenUsageRecord new_usage = step.head;
  // Only `Listed` callers get the node id list back; others receive the usage without it, so a
  // long list is not copied.
  if (usage_list == UsageList::Listed) {
    if (used) {
      new_usage.used_by_node_ids.reserve(used->used_by_node_ids.size() + (step.adds_node ? 1 : 0));
      new_usage.used_by_node_ids = used->used_by_node_ids;
    }
    if (step.adds_node) new_usage.used_by_node_ids.push_back(node_id);
  }
  StoreEpochs epochs;
  TROVANE_TRY_ASSIGN(epochs, commit_write(txn, counters, true, [&](JoinView& v) {
    // The kept record is this one (then changed in place) or, read from the store, moves in.
    KeptUsage& kept = v.usage[token_hash];
    // When the usage came from the view, `kept` is that same entry and is updated in place.
    // Otherwise the freshly read record moves in, or an empty one when the token had never been
    // used.
    if (usage != &kept) kept = loaded ? std::move(*loaded) : KeptUsage{};
    std::vector<NodeId> ids = std::move(kept.record.used_by_node_ids);
    kept.record = std::move(step.head);
    kept.record.used_by_node_ids = std::move(ids);
    // The node id is appended to both the list and its encoded text, keeping the two in step for
    // the next join.
    if (step.adds_node) {
      kept.record.used_by_node_ids.push_back(node_id);
      append_node_id_item(kept.id_items, node_id);
    }
    // The view gets the new address, routes and share, matching what this write stored.
    v.used_ips.insert(record.mesh_ip);
    set_active_routes(v, node_id, routes);
    note_peer_map_share(v, record);
  }));
  return FirstJoinOutcome{std::move(new_usage), epochs, std::move(record)};
}

// ---- node updates

std::expected<ResumeOutcome, ControlStoreError> ControlStore::apply_resume_update(
    const NodeId& node_id, const ResumeUpdate& update) {
  return database_->write([&](Txn& txn) { return apply_resume_update_in(txn, node_id, update); });
}

boost::asio::awaitable<std::expected<ResumeOutcome, ControlStoreError>> ControlStore::async_apply_resume_update(
    NodeId node_id, ResumeUpdate update) {
  auto write = database_->async_write([&](Txn& txn) { return apply_resume_update_in(txn, node_id, update); });
  co_return co_await std::move(write);
}

std::expected<ResumeOutcome, ControlStoreError> ControlStore::apply_resume_update_in(Txn& txn, const NodeId& node_id,
                                                                                     const ResumeUpdate& update) {
  auto record = load_node(txn, node_id);
  if (!record) return std::unexpected(record.error());
  if (!record->active()) return std::unexpected(Err::simple(Kind::NodeDisabled));
  bool role_change = false;
  if (update.role_transition) {
    // The node must report the roles the store holds. A different `previous_roles` is StaleRoles,
    // and nothing is written.
    if (record->roles != update.role_transition->previous_roles) {
      return std::unexpected(Err::simple(Kind::StaleRoles));
    }
    // A transition to the same roles is not a change.
    role_change = update.role_transition->new_roles != record->roles;
  }
  // The lists are compared as given, element by element (another order is a change); what is
  // stored is sorted and without repeats, the only form the next open accepts.
  bool key_change = update.wireguard_public_key != record->wireguard_public_key;
  bool caps_change = update.capabilities != record->capabilities;
  auto counters = read_counters(txn);
  if (!counters) return std::unexpected(counters.error());
  // The resume is answered with a join result: one that cannot be sent is refused before anything
  // is written.
  const JoinView* view = nullptr;
  // Without a budget no view is built and no size check is made.
  if (peer_map_budget_) TROVANE_TRY_ASSIGN(view, join_view(txn));
  // Nothing changed: no put and no raised epochs. The size check still runs, so a mesh past the
  // limit refuses the resume.
  if (!role_change && !key_change && !caps_change) {
    if (view) TROVANE_TRY(check_peer_map_growth(*view, *record, *counters, *counters, true, "resume_update"));
    const std::uint64_t write_id = txn.id();
    // The empty transaction is still committed, so `note_commit` can move the view forward to this
    // write.
    if (auto r = txn.commit(); !r) return std::unexpected(r.error());
    note_commit(write_id, [](JoinView&) {});
    return ResumeOutcome{std::move(*record), *counters};
  }
  NodeRecord next = *record;
  next.wireguard_public_key = update.wireguard_public_key;
  next.capabilities = normalise_capabilities(update.capabilities);
  if (role_change) {
    next.roles = update.role_transition->new_roles;
    // A role change drops the node's advertised routes, which then have to be advertised again.
    next.advertised_routes.clear();
  }
  next.last_seen_unix = update.now;
  next.allocation_state = AllocationState::Allocated;
  next.disabled_at_unix.reset();
  TROVANE_TRY(check_before_write(next));
  // Checked after validation and before the put, so a refused resume writes nothing.
  if (view) TROVANE_TRY(check_peer_map_growth(*view, next, *counters, bumped(*counters), true, "resume_update"));
  TROVANE_TRY(put_node(txn, next));
  StoreEpochs epochs;
  TROVANE_TRY_ASSIGN(epochs, commit_write(txn, *counters, true, [&](JoinView& v) {
    // The view drops the node's routes only when the roles changed, matching the cleared
    // `advertised_routes`.
    if (role_change) v.active_routes.erase(node_id);
    note_peer_map_share(v, next);
  }));
  return ResumeOutcome{std::move(next), epochs};
}

std::expected<StoreEpochs, ControlStoreError> ControlStore::disable_node(const NodeId& node_id,
                                                                         std::string reason,
                                                                         std::uint64_t now) {
  return database_->write([&](Txn& txn) -> std::expected<StoreEpochs, Err> {
    auto record = load_node(txn, node_id);
    if (!record) return std::unexpected(record.error());
    StoreEpochs counters;
    TROVANE_TRY_ASSIGN(counters, read_counters(txn));
    // A node already disabled is in no peer map, but the write raises the counters again, and a
    // counter that gains a digit makes every join result longer.
    if (peer_map_budget_ && !record->active()) {
      JoinView* view = nullptr;
      TROVANE_TRY_ASSIGN(view, join_view(txn));
      TROVANE_TRY(check_peer_map_growth(*view, *record, counters, bumped(counters), false, "disable_node"));
    }
    // A repeated disable overwrites the earlier time and reason.
    record->disabled_at_unix = now;
    record->disabled_reason = reason;
    record->allocation_state = AllocationState::Disabled;
    TROVANE_TRY(put_node(txn, *record));
    return commit_write(txn, counters, true, [&](JoinView& v) {
      v.active_routes.erase(node_id);
      // The node leaves the peer-map totals.
      v.peer_map.set(node_id, std::nullopt);
    });
  });
}

std::expected<RemoveOutcome, ControlStoreError> ControlStore::remove_node(const NodeId& node_id) {
  return database_->write([&](Txn& txn) -> std::expected<RemoveOutcome, Err> {
    auto record = load_node(txn, node_id);
    if (!record) return std::unexpected(record.error());
    std::string ip_key = encode_u32_be(record->mesh_ip);
    std::string ip = format_ipv4(record->mesh_ip);
    // Both index entries must point to this node before anything is deleted; a mismatch is
    // corruption and nothing is removed.
    if (auto ok = require_index_owner(txn, Table::IpIndex, ip_key, node_id, "ip_index value",
                                      fmt::format("ip_index missing for {} during node remove", ip),
                                      fmt::format("ip_index for {}", ip), " during node remove");
        !ok) {
      return std::unexpected(ok.error());
    }
    const std::string& name = record->node_name;
    if (auto ok = require_index_owner(
            txn, Table::NameIndex, name, node_id, "name_index value",
            fmt::format("name_index missing for `{}` during node remove", name),
            fmt::format("name_index for `{}`", name), " during node remove");
        !ok) {
      return std::unexpected(ok.error());
    }
    auto counters = read_counters(txn);
    if (!counters) return std::unexpected(counters.error());

    // The scan only collects rewrites; puts happen after the scan, so the usage table is not
    // changed while it is being walked.
    std::vector<std::pair<std::string, std::string>> rewrites;
    auto without_node = [&](std::string_view key, std::string_view value) -> std::expected<void, Err> {
      // Usage keys are 32-byte token hashes.
      if (key.size() != 32) {
        return std::unexpected(
            Err::corrupted(fmt::format("{} must be 32 bytes, got {}", "token_usage key", key.size())));
      }
      TokenUsageRecord usage;
      TROVANE_TRY_ASSIGN(usage, decode_token_usage_record(value));
      if (!equals_id(key, usage.token_hash)) {
        return std::unexpected(Err::corrupted("token_usage key does not match record.token_hash during node remove"));
      }
      auto& ids = usage.used_by_node_ids;
      auto before = ids.size();
      ids.erase(std::remove(ids.begin(), ids.end(), node_id), ids.end());
      // Records that do not list the node are left untouched.
      if (ids.size() == before) return {};
      std::string json;
      TROVANE_TRY_ASSIGN(json, encode_token_usage_record(usage));
      rewrites.emplace_back(std::string(key), std::move(json));
      return {};
    };
    TROVANE_TRY(txn.check_each(Table::TokenUsage, without_node));

    if (auto r = txn.del(Table::Nodes, key_of(node_id)); !r) return std::unexpected(r.error());
    if (auto r = txn.del(Table::IpIndex, ip_key); !r) return std::unexpected(r.error());
    if (auto r = txn.del(Table::NameIndex, record->node_name); !r) {
      return std::unexpected(r.error());
    }
    for (const auto& [key, json] : rewrites) {
      if (auto r = txn.put(Table::TokenUsage, key, json); !r) return std::unexpected(r.error());
    }
    RemoveOutcome outcome;
    outcome.node_name = record->node_name;
    outcome.mesh_ip = record->mesh_ip;
    outcome.allocation_state = record->allocation_state;
    // Only an active node is in the peer map, so the epochs are raised only for one.
    outcome.peer_map_changed = record->active();
    TROVANE_TRY_ASSIGN(outcome.epochs, commit_write(txn, *counters, outcome.peer_map_changed, [&](JoinView& v) {
      v.active_routes.erase(node_id);
      v.used_ips.erase(record->mesh_ip);
      // The kept usage is dropped because the records were rewritten without the node; the next
      // join reads them from the store again.
      v.usage.clear();  // rewritten without the node
      v.peer_map.set(node_id, std::nullopt);
    }));
    return outcome;
  });
}

std::expected<RenameOutcome, ControlStoreError> ControlStore::rename_node(const NodeId& node_id,
                                                                          std::string new_name) {
  return database_->write([&](Txn& txn) -> std::expected<RenameOutcome, Err> {
    auto record = load_node(txn, node_id);
    if (!record) return std::unexpected(record.error());
    auto counters = read_counters(txn);
    if (!counters) return std::unexpected(counters.error());
    // Renaming to the current name writes nothing, but the transaction is still committed so the
    // view can follow this write. Both outcome flags are false.
    if (new_name == record->node_name) {
      const std::uint64_t write_id = txn.id();
      if (auto r = txn.commit(); !r) return std::unexpected(r.error());
      note_commit(write_id, [](JoinView&) {});
      return RenameOutcome{std::move(*record), *counters, false, false};
    }
    // The same rules as a name given at first join: the store never holds a name that a signed
    // peer map or a DNS answer could not carry.
    if (auto ok = check_new_name(new_name); !ok) return std::unexpected(ok.error());
    NodeRecord next = *record;
    next.node_name = new_name;
    {
      auto owner = txn.get(Table::NameIndex, new_name);
      if (!owner) return std::unexpected(owner.error());
      // A name held by another node is NodeNameTaken.
      if (*owner && !equals_id(**owner, node_id)) {
        return std::unexpected(Err::with_text(Kind::NodeNameTaken, new_name));
      }
    }
    const std::string& old_name = record->node_name;
    // The old name's index entry must belong to this node before it is deleted.
    if (auto ok = require_index_owner(
            txn, Table::NameIndex, old_name, node_id, "name_index value",
            fmt::format("name_index missing for previous node_name `{}` during rename", old_name),
            fmt::format("name_index for previous node_name `{}`", old_name), "");
        !ok) {
      return std::unexpected(ok.error());
    }
    // Checked before the transaction is touched: a write of a group that fails after changing
    // anything costs the whole group a second run.
    if (peer_map_budget_ && next.active()) {
      JoinView* view = nullptr;
      TROVANE_TRY_ASSIGN(view, join_view(txn));
      TROVANE_TRY(check_peer_map_growth(*view, next, *counters, bumped(*counters), false, "rename_node"));
    }
    if (auto r = txn.del(Table::NameIndex, old_name); !r) return std::unexpected(r.error());
    if (auto r = txn.put(Table::NameIndex, new_name, key_of(node_id)); !r) {
      return std::unexpected(r.error());
    }
    TROVANE_TRY(put_node(txn, next));
    // The outcome starts with the old counters, which `commit_write` replaces. They are raised
    // only when the node is active.
    RenameOutcome outcome{next, *counters, true, next.active()};
    TROVANE_TRY_ASSIGN(outcome.epochs, commit_write(txn, *counters, outcome.peer_map_changed,
                                                    [&](JoinView& v) { note_peer_map_share(v, next); }));
    return outcome;
  });
}

namespace {

bool by_address(const Ipv4Network& a, const Ipv4Network& b) {
  return a.network() != b.network() ? a.network() < b.network() : a.prefix_len < b.prefix_len;
}

// Stored route texts as networks sorted by address; nothing when one does not parse.
std::optional<std::vector<Ipv4Network>> stored_routes_by_address(const std::vector<std::string>& texts) {
  std::vector<Ipv4Network> out;
  for (const auto& text : texts) {
    Ipv4Network net;
    // An empty optional never equals a route list, so stored routes that do not parse always count
    // as a change.
    if (!parse_cidr(text, net)) return std::nullopt;
    out.push_back(net.masked());
  }
  std::sort(out.begin(), out.end(), by_address);
  return out;
}

}  // namespace

std::expected<std::optional<StoreEpochs>, ControlStoreError> ControlStore::advertise_routes(
    const NodeId& node_id, std::vector<Ipv4Network> routes) {
  // Each requested network is replaced by its `masked()` form and sorted the same way
  // `stored_routes_by_address` sorts, so the unchanged check ignores the order of the request.
  for (auto& net : routes) net = net.masked();
  std::sort(routes.begin(), routes.end(), by_address);
  return database_->write([&](Txn& txn) -> std::expected<std::optional<StoreEpochs>, Err> {
    auto record = load_node(txn, node_id);
    if (!record) return std::unexpected(record.error());
    if (!record->active()) return std::unexpected(Err::simple(Kind::NodeDisabled));
    // A gateway role is needed only to advertise routes; any active node may withdraw its routes
    // with an empty list.
    if (!routes.empty() &&
        std::find(record->roles.begin(), record->roles.end(), "gateway") == record->roles.end()) {
      return std::unexpected(Err::with_text(Kind::RouteAdvertiseRejected, "route_advertise requires gateway role"));
    }
    if (auto ok = check_same_node_route_overlap(routes); !ok) return std::unexpected(ok.error());
    // The same routes again change nothing: no write, no new epochs, no broadcast.
    if (stored_routes_by_address(record->advertised_routes) == routes) return std::optional<StoreEpochs>();
    auto view = join_view(txn);
    if (!view) return std::unexpected(view.error());
    if (auto ok = check_other_nodes_routes(**view, node_id, routes, "control_store_route_advertise"); !ok) {
      return std::unexpected(ok.error());
    }
    record->advertised_routes.clear();
    // The stored texts are the formatted, normalised networks, in address order.
    for (const auto& net : routes) record->advertised_routes.push_back(format_cidr(net));
    TROVANE_TRY(check_before_write(*record));
    StoreEpochs counters;
    TROVANE_TRY_ASSIGN(counters, read_counters(txn));
    if (auto ok = check_peer_map_growth(**view, *record, counters, bumped(counters), false, "advertise_routes"); !ok) {
      // A frame-limit refusal is returned as RouteAdvertiseRejected, with a reason built from the
      // refused size and the limit; other errors pass through unchanged.
      if (ok.error().kind != Kind::PeerMapTooLarge) return std::unexpected(ok.error());
      return std::unexpected(
          Err::with_text(Kind::RouteAdvertiseRejected, peer_map_limit_reason(ok.error().number, ok.error().number2)));
    }
    TROVANE_TRY(put_node(txn, *record));
    StoreEpochs epochs;
    TROVANE_TRY_ASSIGN(epochs, commit_write(txn, counters, true, [&](JoinView& v) {
      set_active_routes(v, node_id, routes);
      note_peer_map_share(v, *record);
    }));
    // A present value means the routes changed and carries the raised epochs.
    return std::optional<StoreEpochs>(epochs);
  });
}

}  // namespace trovane::mesh::store
