/*
 * Node, token and metadata records of the control store, kept over a transactional database. Reads
 * each open their own read transaction. Each change runs inside one `database_->write` callback:
 * it checks the token, name, address and route rules, writes the node record together with its ip,
 * name and token index entries, and raises the peer-map epoch and batch id through bump before it
 * commits. A JoinView (active nodes' routes, used mesh IPs, token usage records) is kept between
 * writes so that joins need not walk every node. It counts as current only when its txn_id is
 * exactly one below the running write's id. note_commit carries each successful commit into it,
 * and a failed commit drops it. The metadata counters are stored as 8-byte big-endian values.
 */
#include "mesh/control/store/control_store.hpp"

#include "runtime/log/log.hpp"

#include <fmt/format.h>

#include "formats/json/utf8.hpp"

#include <algorithm>

#include "mesh/control/store/integrity.hpp"

namespace trovane::mesh::control::store {

namespace {

using Kind = ControlStoreError::Kind;
using Err = ControlStoreError;

// Compares a raw stored value byte for byte with a 32-byte id; a value of any other length is
// never equal.
bool equals_id(std::string_view value, const Bytes32& id) {
  return value.size() == id.size() && std::equal(value.begin(), value.end(), id.begin(),
                                                 [](char c, std::uint8_t b) {
                                                   return static_cast<std::uint8_t>(c) == b;
                                                 });
}

}  // namespace

// All three counters come from the same transaction, so they are consistent with each other; a
// missing or malformed one fails the whole read.
std::expected<StoreEpochs, ControlStoreError> read_counters(Txn& txn) {
  StoreEpochs e;
  auto a = read_metadata_u64(txn, meta::kLastPeerMapEpoch);
  if (!a) return std::unexpected(a.error());
  auto b = read_metadata_u64(txn, meta::kLastAclPolicyEpoch);
  if (!b) return std::unexpected(b.error());
  auto c = read_metadata_u64(txn, meta::kLastSnapshotBatchId);
  if (!c) return std::unexpected(c.error());
  e.last_peer_map_epoch = *a;
  e.last_acl_policy_epoch = *b;
  e.last_snapshot_batch_id = *c;
  return e;
}

namespace {

// Raises the peer-map epoch and the snapshot batch id by one (the ACL epoch stays).
std::expected<StoreEpochs, Err> bump(Txn& txn, StoreEpochs e) {
  // For example, {peer map 7, ACL 3, batch 12} becomes {8, 3, 13}. Both values are written in the
  // caller's transaction, so they commit or vanish together with the change they count.
  e.last_peer_map_epoch += 1;
  e.last_snapshot_batch_id += 1;
  if (auto r = write_metadata_u64(txn, meta::kLastPeerMapEpoch, e.last_peer_map_epoch); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = write_metadata_u64(txn, meta::kLastSnapshotBatchId, e.last_snapshot_batch_id); !r) {
    return std::unexpected(r.error());
  }
  return e;
}

// The index entry under `key` must hold exactly `node_id`. `head` begins the mismatch text ("ip_index
// for 10.0.0.2"), `suffix` ends it; `missing` is the text of an absent entry.
std::expected<void, Err> require_index_owner(Txn& txn, Table table, std::string_view key,
                                             const NodeId& node_id, std::string_view value_name,
                                             const std::string& missing, const std::string& head,
                                             std::string_view suffix) {
  // Failures are checked in order: read error, absent entry, wrong length, then another owner.
  auto owner = txn.get(table, key);
  if (!owner) return std::unexpected(owner.error());
  if (!*owner) return std::unexpected(Err::corrupted(missing));
  // The length is checked before the comparison, so a truncated value is reported as such and not
  // as a different owner.
  if ((*owner)->size() != 32) {
    return std::unexpected(Err::corrupted(
        fmt::format("{} must be {} bytes, got {}", value_name, 32, (*owner)->size())));
  }
  if (!equals_id(**owner, node_id)) {
    return std::unexpected(Err::corrupted(
        fmt::format("{} points to {}, expected {}{}", head, hex_prefix(to_bytes32(**owner), 4),
                    node_id_short_hex(node_id), suffix)));
  }
  return {};
}

std::expected<NodeRecord, Err> load_node(Txn& txn, const NodeId& node_id) {
  // An absent node is NodeNotFound, named by its short hex; a record that does not decode returns
  // the decoder's error.
  auto raw = txn.get(Table::Nodes, key_of(node_id));
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::unexpected(Err::with_text(Kind::NodeNotFound, node_id_short_hex(node_id)));
  return decode_node_record(**raw);
}

std::expected<void, Err> put_node(Txn& txn, const NodeRecord& record) {
  auto json = encode_node_record(record);
  if (!json) return std::unexpected(json.error());
  return txn.put(Table::Nodes, key_of(record.node_id), *json);
}

// Sorted, without repeats: the only form in which a capability list may be stored.
std::vector<std::string> normalise_capabilities(std::vector<std::string> caps) {
  // Sorting must come first, because unique only drops adjacent repeats: {"b","a","b"} becomes
  // {"a","b"}.
  std::sort(caps.begin(), caps.end());
  caps.erase(std::unique(caps.begin(), caps.end()), caps.end());
  return caps;
}

// A new name must be a DNS-safe label, checked before it is looked up as an index key.
std::expected<void, Err> check_new_name(std::string_view name) {
  // Runs before the name is used as a NameIndex key, so an invalid name never reaches the index.
  if (is_dns_safe_label(name)) return {};
  return std::unexpected(Err::with_text(
      Kind::NodeRecordRefused,
      fmt::format("node_name `{}` must be a DNS-safe label: 1..=63 chars of [a-z0-9-], not "
                  "starting or ending with '-'",
                  name)));
}

// A record about to be written must pass the checks the next open will make.
std::expected<void, Err> check_before_write(const NodeRecord& record) {
  // Any validation failure is reported as NodeRecordRefused with the validator's own text.
  if (auto v = validate_node_record(record); !v) {
    return std::unexpected(Err::with_text(Kind::NodeRecordRefused, v.error().text));
  }
  return {};
}

}  // namespace

std::expected<std::uint64_t, ControlStoreError> read_metadata_u64(Txn& txn, std::string_view key) {
  auto raw = txn.get(Table::Metadata, key);
  if (!raw) return std::unexpected(raw.error());
  // An absent counter is corruption rather than zero: every metadata counter read here must exist.
  if (!*raw) return std::unexpected(Err::corrupted(fmt::format("metadata.{} missing", key)));
  // Exactly 8 bytes are required; a shorter or longer value is not read as a number.
  if ((*raw)->size() != 8) {
    return std::unexpected(Err::corrupted(fmt::format("metadata.{} is not u64 BE", key)));
  }
  return decode_u64_be(
      std::span(reinterpret_cast<const std::uint8_t*>((*raw)->data()), std::size_t{8}));
}

std::expected<void, ControlStoreError> write_metadata_u64(Txn& txn, std::string_view key,
                                                         std::uint64_t value) {
  return txn.put(Table::Metadata, key, encode_u64_be(value));
}

std::expected<std::uint32_t, ControlStoreError> allocate_mesh_ip(
    const NodeId& a, const NodeId& b, const Ipv4Net& pool,
    const std::unordered_set<std::uint32_t>& used) {
  // A prefix above 30 leaves fewer than 4 addresses, which is too few to leave one usable address
  // after the reserved ones.
  if (pool.prefix > 30) return std::unexpected(Err::pool_too_small(pool));
  std::uint32_t network = pool.network();
  std::uint32_t broadcast = network | ~pool.mask();
  // Computed in 64 bits because a /0 spans 2^32 addresses, which does not fit in 32 bits.
  std::uint64_t span = std::uint64_t{broadcast} - network + 1;
  std::uint32_t size = span > 0xffffffffull ? 0xffffffffu : static_cast<std::uint32_t>(span);
  if (size < 4) return std::unexpected(Err::pool_too_small(pool));
  std::uint32_t n = size - 3;
  std::uint32_t start = network + 2;
  // The seed depends only on the pair of ids, so the same control node and node always start
  // probing at the same address.
  std::array<std::uint8_t, 64> both{};
  std::copy(a.begin(), a.end(), both.begin());
  std::copy(b.begin(), b.end(), both.begin() + 32);
  Bytes32 h = blake3_hash(both);
  std::uint64_t seed = 0;
  // The first 8 hash bytes, read big-endian.
  for (int i = 0; i < 8; ++i) seed = (seed << 8) | h[i];
  for (std::uint32_t i = 0; i < n; ++i) {
    // Linear probing from seed mod n that wraps around the range, so each candidate is tried once.
    std::uint32_t candidate = start + static_cast<std::uint32_t>((seed + i) % n);
    if (candidate == broadcast || used.contains(candidate)) continue;
    return candidate;
  }
  // Reached only when every candidate is in the used set.
  return std::unexpected(Err::pool_exhausted(pool, size));
}

std::expected<void, ControlStoreError> check_same_node_route_overlap(
    const std::vector<Ipv4Net>& routes) {
  // Each pair is compared once; the error names the later route of the pair first.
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

ControlStore::ControlStore(std::shared_ptr<Database> database, NodeId control_node_id)
    : database_(std::move(database)), control_node_id_(control_node_id) {}

// ---- reads

std::expected<std::optional<NodeRecord>, ControlStoreError> ControlStore::get_node(
    const NodeId& id) const {
  auto txn = database_->begin_read();
  if (!txn) return std::unexpected(txn.error());
  auto raw = txn->get(Table::Nodes, key_of(id));
  if (!raw) return std::unexpected(raw.error());
  // An absent node is an empty optional here, unlike load_node, which returns NodeNotFound.
  if (!*raw) return std::optional<NodeRecord>{};
  auto record = decode_node_record(**raw);
  if (!record) return std::unexpected(record.error());
  return std::optional<NodeRecord>(std::move(*record));
}

std::expected<std::vector<NodeRecord>, ControlStoreError> ControlStore::list_nodes() const {
  auto txn = database_->begin_read();
  if (!txn) return std::unexpected(txn.error());
  std::vector<NodeRecord> out;
  std::optional<Err> failure;
  // The walk stops at the first record that does not decode. A walk error is returned before that
  // record's error.
  auto walked = txn->for_each(Table::Nodes, [&](std::string_view, std::string_view value) {
    auto record = decode_node_record(value);
    if (!record) {
      failure = record.error();
      return false;
    }
    out.push_back(std::move(*record));
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  if (failure) return std::unexpected(*failure);
  return out;
}

std::expected<StoreEpochs, ControlStoreError> ControlStore::read_epochs() const {
  auto txn = database_->begin_read();
  if (!txn) return std::unexpected(txn.error());
  return read_counters(*txn);
}

std::expected<std::vector<JoinTokenSpecRecord>, ControlStoreError>
ControlStore::list_join_token_specs() const {
  auto txn = database_->begin_read();
  if (!txn) return std::unexpected(txn.error());
  std::vector<JoinTokenSpecRecord> out;
  std::optional<Err> failure;
  auto walked =
      txn->for_each(Table::JoinTokenSpecs, [&](std::string_view key, std::string_view value) {
        auto spec = decode_join_token_spec_record(value);
        if (!spec) {
          failure = spec.error();
          return false;
        }
        // A record stored under a key other than its own token_id is corruption.
        if (spec->token_id != key) {
          failure = Err::corrupted(
              fmt::format("join_token_specs key `{}` does not match record.token_id `{}`", key,
                          spec->token_id));
          return false;
        }
        if (auto ok = validate_join_token_spec(*spec); !ok) {
          failure = ok.error();
          return false;
        }
        out.push_back(std::move(*spec));
        return true;
      });
  if (!walked) return std::unexpected(walked.error());
  if (failure) return std::unexpected(*failure);
  // Ordered by token_id so the listing does not depend on the table's iteration order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.token_id < b.token_id; });
  return out;
}

std::expected<void, ControlStoreError> ControlStore::insert_join_token_spec(
    JoinTokenSpecRecord spec) {
  // Validated before the write transaction opens, so an invalid spec never takes the writer.
  if (auto ok = validate_join_token_spec(spec); !ok) return ok;
  return database_->write([&](Txn& txn) -> std::expected<void, Err> {
    std::uint64_t write_id = txn.id();
    auto existing = txn.get(Table::JoinTokenSpecs, spec.token_id);
    if (!existing) return std::unexpected(existing.error());
    // Duplicates are refused by id and, through the hash index, by token hash; the index maps each
    // hash to one token id.
    if (*existing) return std::unexpected(Err::with_text(Kind::JoinTokenExists, spec.token_id));
    auto indexed = txn.get(Table::JoinTokenHashIndex, key_of(spec.token_hash));
    if (!indexed) return std::unexpected(indexed.error());
    if (*indexed) {
      return std::unexpected(
          Err::with_text(Kind::JoinTokenHashConflict, hex_prefix(spec.token_hash, 4)));
    }
    auto json = encode_join_token_spec_record(spec);
    if (!json) return std::unexpected(json.error());
    if (auto r = txn.put(Table::JoinTokenSpecs, spec.token_id, *json); !r) return r;
    if (auto r = txn.put(Table::JoinTokenHashIndex, key_of(spec.token_hash), spec.token_id); !r) {
      return r;
    }
    if (auto r = txn.commit(); !r) return r;
    // Nothing in the view changes, but its txn_id still advances, so the next join can reuse it.
    note_commit(write_id, [](JoinView&) {});
    return {};
  });
}

// ---- the join view

template <class F>
void ControlStore::note_commit(std::uint64_t write_id, F&& change) {
  // For example, a view built at txn 41 is advanced by write 42 and now stands at 42. If an
  // earlier write skipped note_commit, the view stands behind (say 40 against write 42) and is
  // dropped.
  if (join_view_ && join_view_->txn_id + 1 == write_id) {
    change(*join_view_);
    join_view_->txn_id = write_id;
  } else {
    join_view_.reset();
  }
}

std::expected<ControlStore::JoinView*, ControlStoreError> ControlStore::join_view(Txn& txn) {
  // The view must describe the store as the previous transaction left it, which is one id below
  // this write's id.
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
      // The marker sits under the raw key, not a decoded id, and the view is cached with it like
      // any other.
      view.active_routes[to_bytes32(key)] = {std::move(unreadable)};
      return false;
    }
    // Only routes take part in the walk: a node without any has nothing to check.
    if (!record->active() || record->advertised_routes.empty()) return true;
    auto& routes = view.active_routes[record->node_id];
    for (const auto& text : record->advertised_routes) {
      StoredRoute route;
      // Text that does not parse is kept only so the overlap check can log it.
      route.valid = parse_cidr(text, route.net);
      if (!route.valid) route.text = text;
      routes.push_back(std::move(route));
    }
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  // Every address in the ip index counts as used, whether its node is active or disabled.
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
                                                                            const std::vector<Ipv4Net>& routes,
                                                                            std::string_view owner) {
  for (const auto& [other_id, stored_routes] : view.active_routes) {
    if (other_id == node_id) continue;
    for (const auto& stored : stored_routes) {
      // An unreadable record of another node fails the check even when the new routes are empty.
      if (stored.unreadable) return std::unexpected(*stored.unreadable);
      // A stored route that does not parse cannot be overlapped by anything: it is reported and
      // skipped, instead of refusing every later route of every node.
      if (!stored.valid) {
        runtime::log::error("mesh.control.store_corruption",
                            "stored advertised route is not valid CIDR; skipping it in the overlap check",
                            {{"event_kind", "mesh_control_store_corruption"},
                             {"owner", owner},
                             {"operation", "check_route_overlap"},
                             {"failure_class", "corrupt_record"},
                             {"node_id_short", hex_prefix(other_id, 4)},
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

std::expected<FirstJoinOutcome, ControlStoreError> ControlStore::first_join(
    const Bytes32& token_hash, const NodeId& node_id, std::uint64_t now,
    const StaticJoinTokenMap& static_tokens, const Ipv4Net& address_pool,
    const FirstJoinRequest& request) {
  // Token checks, allocation, index updates, usage and epoch bump all run in one write
  // transaction; any early return leaves nothing written.
  return database_->write([&](Txn& txn) -> std::expected<FirstJoinOutcome, Err> {
    std::uint64_t write_id = txn.id();

    // The token's use so far. A token shared by many nodes has a large usage record: the one this
    // process wrote last is taken from the kept view instead of being decoded again.
    std::optional<TokenUsageRecord> usage;
    const TokenUsageRecord* kept = nullptr;
    // The kept usage is used only while the view is current, meaning it was carried through the
    // commit just before this one.
    if (join_view_ && join_view_->txn_id + 1 == write_id) {
      auto it = join_view_->usage.find(token_hash);
      if (it != join_view_->usage.end()) kept = &it->second;
    }
    if (kept) {
      // A copy, so the kept view stays unchanged until the commit succeeds.
      usage = *kept;
    } else {
      auto raw = txn.get(Table::TokenUsage, key_of(token_hash));
      if (!raw) return std::unexpected(raw.error());
      if (*raw) {
        auto decoded = decode_token_usage_record(**raw);
        if (!decoded) return std::unexpected(decoded.error());
        usage = std::move(*decoded);
      }
    }

    // Resolve the token: dynamic from the store, else static from the configuration.
    std::vector<std::string> bind_roles;
    bool is_static = false;
    bool reusable = false;
    std::optional<std::uint32_t> max_uses;
    std::uint64_t expires_at = 0;
    {
      auto indexed = txn.get(Table::JoinTokenHashIndex, key_of(token_hash));
      if (!indexed) return std::unexpected(indexed.error());
      // A hash missing from the store's index falls back to the static map, so a stored token
      // always takes precedence over a configured one with the same hash.
      if (!*indexed) {
        auto it = static_tokens.find(token_hash);
        if (it == static_tokens.end()) return std::unexpected(Err::simple(Kind::JoinTokenInvalid));
        is_static = true;
        bind_roles = it->second.bind_roles;
        reusable = it->second.reusable;
        max_uses = it->second.max_uses;
        expires_at = it->second.expires_at_unix_seconds;
        // An expiry of 0 means none; a token expiring exactly at `now` is still accepted, since
        // the test is strict.
        if (expires_at != 0 && expires_at < now) {
          return std::unexpected(Err::simple(Kind::JoinTokenExpired));
        }
      } else {
        std::string token_id(**indexed);
        if (!formats::json::is_valid_utf8(token_id)) {
          return std::unexpected(
              Err::corrupted("join_token_hash_index value is not valid UTF-8 token_id"));
        }
        auto raw = txn.get(Table::JoinTokenSpecs, token_id);
        if (!raw) return std::unexpected(raw.error());
        if (!*raw) {
          return std::unexpected(Err::corrupted(
              fmt::format("join_token_hash_index points to missing token `{}`", token_id)));
        }
        auto spec = decode_join_token_spec_record(**raw);
        if (!spec) return std::unexpected(spec.error());
        if (auto ok = validate_join_token_spec(*spec); !ok) return std::unexpected(ok.error());
        // The spec must carry the same hash that led to it through the index.
        if (spec->token_hash != token_hash) {
          return std::unexpected(Err::corrupted(fmt::format(
              "join_token_specs `{}` token_hash does not match hash index", spec->token_id)));
        }
        // A revoked spec is reported as invalid, not as expired.
        if (spec->revoked_at_unix_seconds) {
          return std::unexpected(Err::simple(Kind::JoinTokenInvalid));
        }
        expires_at = spec->expires_at_unix_seconds;
        if (expires_at != 0 && expires_at < now) {
          return std::unexpected(Err::simple(Kind::JoinTokenExpired));
        }
        bind_roles = std::move(spec->bind_roles);
        reusable = spec->reusable;
        max_uses = spec->max_uses;
      }
    }

    // Role match.
    {
      bool matched;
      if (bind_roles.empty()) {
        // With no bound roles, only a static token matches, and only when the request's roles are
        // exactly {"edge"}; a dynamic token without bound roles never matches.
        matched = is_static && request.roles == std::vector<std::string>{"edge"};
      } else {
        auto want = bind_roles;
        auto have = request.roles;
        // The comparison ignores order but counts repeats: {"a","a"} does not match {"a"}.
        std::sort(want.begin(), want.end());
        std::sort(have.begin(), have.end());
        matched = want == have;
      }
      if (!matched) return std::unexpected(Err::simple(Kind::JoinTokenRoleMismatch));
    }

    // Use check: applies to a node joining again as much as to a new one.
    if (usage) {
      if (usage->revoked_at_unix) return std::unexpected(Err::simple(Kind::JoinTokenInvalid));
      // A single-use token is consumed by any earlier use. A reusable one is consumed when
      // use_count reaches max_uses (for example 3 of 3), and is unlimited without max_uses. A node
      // joining again counts as a use too.
      if (!reusable ? usage->use_count != 0 : (max_uses && usage->use_count >= *max_uses)) {
        return std::unexpected(Err::simple(Kind::JoinTokenConsumed));
      }
    }

    // The view is loaded only after every token check passes, so a refused token costs no walk.
    auto view = join_view(txn);
    if (!view) return std::unexpected(view.error());
    JoinView& jv = **view;

    // The node's record, new or refreshed.
    NodeRecord record;
    bool is_new = false;
    {
      auto raw = txn.get(Table::Nodes, key_of(node_id));
      if (!raw) return std::unexpected(raw.error());
      if (!*raw) {
        is_new = true;
        // network + 1 is never handed out; it joins the used set for this allocation only, so
        // that the kept view still mirrors ip_index exactly.
        bool reserved_added = jv.used_ips.insert(address_pool.network() + 1).second;
        auto ip = allocate_mesh_ip(control_node_id_, node_id, address_pool, jv.used_ips);
        if (reserved_added) jv.used_ips.erase(address_pool.network() + 1);
        if (!ip) return std::unexpected(ip.error());
        record.node_id = node_id;
        record.ed25519_public_key = request.ed25519_public_key;
        // A new node starts at key epoch 1.
        record.key_epoch = 1;
        record.node_name = request.node_name;
        record.mesh_ip = *ip;
        record.first_seen_unix = now;
      } else {
        auto stored = decode_node_record(**raw);
        if (!stored) return std::unexpected(stored.error());
        // A disabled node cannot rejoin. An existing node keeps its stored name, mesh IP, Ed25519
        // key and first_seen; the request's name and Ed25519 key are not applied to it.
        if (!stored->active()) return std::unexpected(Err::simple(Kind::NodeDisabled));
        record = std::move(*stored);
      }
      record.wireguard_public_key = request.wireguard_public_key;
      record.roles = request.roles;
      record.capabilities = normalise_capabilities(request.capabilities);
      record.advertised_routes = request.advertised_routes;
      record.last_seen_unix = now;
      record.allocation_state = AllocationState::Allocated;
      record.disabled_at_unix.reset();
    }
    if (is_new) {
      // Only new nodes are checked, since an existing node keeps the name already stored.
      if (auto ok = check_new_name(record.node_name); !ok) return std::unexpected(ok.error());
    }

    // The address and the name must belong to no other node.
    std::string ip_key = encode_u32_be(record.mesh_ip);
    {
      auto owner = txn.get(Table::IpIndex, ip_key);
      if (!owner) return std::unexpected(owner.error());
      // An entry owned by this same node is allowed, which is what a rejoin finds.
      if (*owner && !equals_id(**owner, node_id)) {
        return std::unexpected(Err::mesh_ip_taken(record.mesh_ip));
      }
      auto name_owner = txn.get(Table::NameIndex, record.node_name);
      if (!name_owner) return std::unexpected(name_owner.error());
      if (*name_owner && !equals_id(**name_owner, node_id)) {
        return std::unexpected(Err::with_text(Kind::NodeNameTaken, record.node_name));
      }
    }

    // Routes: well formed, not overlapping each other nor any active node's.
    std::vector<Ipv4Net> routes;
    routes.reserve(record.advertised_routes.size());
    for (const auto& text : record.advertised_routes) {
      Ipv4Net net;
      // A route the request carries that does not parse is reported as corruption, and the join
      // fails.
      if (!parse_cidr(text, net)) {
        return std::unexpected(Err::corrupted(
            fmt::format("first_join received non-canonical advertised route `{}`", text)));
      }
      routes.push_back(net);
    }
    if (auto ok = check_same_node_route_overlap(routes); !ok) return std::unexpected(ok.error());
    // The node's own stored routes are skipped by this check, so a rejoin may keep or change them
    // freely.
    if (auto ok = check_other_nodes_routes(jv, node_id, routes, "control_store_first_join"); !ok) {
      return std::unexpected(ok.error());
    }

    if (auto ok = check_before_write(record); !ok) return std::unexpected(ok.error());

    // The token's use.
    TokenUsageRecord new_usage;
    if (usage) {
      new_usage = std::move(*usage);
      // The count saturates at UINT32_MAX instead of wrapping.
      if (new_usage.use_count != UINT32_MAX) ++new_usage.use_count;
      // A node appears once in the list however often it joins.
      if (std::find(new_usage.used_by_node_ids.begin(), new_usage.used_by_node_ids.end(),
                    node_id) == new_usage.used_by_node_ids.end()) {
        new_usage.used_by_node_ids.push_back(node_id);
      }
      // An earlier first use is kept.
      if (!new_usage.first_used_unix) new_usage.first_used_unix = now;
      new_usage.last_used_unix = now;
    } else {
      new_usage.token_hash = token_hash;
      new_usage.use_count = 1;
      new_usage.used_by_node_ids = {node_id};
      new_usage.first_used_unix = now;
      new_usage.last_used_unix = now;
    }

    if (auto r = put_node(txn, record); !r) return std::unexpected(r.error());
    if (auto r = txn.put(Table::IpIndex, ip_key, key_of(node_id)); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = txn.put(Table::NameIndex, record.node_name, key_of(node_id)); !r) {
      return std::unexpected(r.error());
    }
    {
      auto json = encode_token_usage_record(new_usage);
      if (!json) return std::unexpected(json.error());
      if (auto r = txn.put(Table::TokenUsage, key_of(token_hash), *json); !r) {
        return std::unexpected(r.error());
      }
    }
    // The counters are read inside this transaction, so the bump builds on the values the commit
    // replaces.
    auto counters = read_counters(txn);
    if (!counters) return std::unexpected(counters.error());
    auto epochs = bump(txn, *counters);
    if (!epochs) return std::unexpected(epochs.error());
    // After a failed commit the view's relation to the store is unknown, so it is dropped.
    if (auto r = txn.commit(); !r) {
      join_view_.reset();
      return std::unexpected(r.error());
    }
    // This mirrors the commit in the view. A node without routes gets no entry, matching
    // join_view, which leaves such nodes out.
    note_commit(write_id, [&](JoinView& v) {
      v.usage.insert_or_assign(token_hash, new_usage);
      v.used_ips.insert(record.mesh_ip);
      if (routes.empty()) {
        v.active_routes.erase(node_id);
        return;
      }
      auto& stored = v.active_routes[node_id];
      stored.clear();
      for (const auto& net : routes) stored.push_back(StoredRoute{true, net, {}, {}});
    });
    return FirstJoinOutcome{std::move(new_usage), *epochs, std::move(record)};
  });
}

// ---- node updates

std::expected<ResumeOutcome, ControlStoreError> ControlStore::apply_resume_update(
    const NodeId& node_id, const ResumeUpdate& update) {
  return database_->write([&](Txn& txn) -> std::expected<ResumeOutcome, Err> {
    std::uint64_t write_id = txn.id();
    auto record = load_node(txn, node_id);
    if (!record) return std::unexpected(record.error());
    if (!record->active()) return std::unexpected(Err::simple(Kind::NodeDisabled));
    bool role_change = false;
    if (update.role_transition) {
      // The caller's view of the roles must match the stored roles exactly, order included;
      // otherwise the update is refused as stale.
      if (record->roles != update.role_transition->previous_roles) {
        return std::unexpected(Err::simple(Kind::StaleRoles));
      }
      role_change = update.role_transition->new_roles != record->roles;
    }
    // The lists are compared as given, element by element (another order is a change); what is
    // stored is sorted and without repeats, the only form the next open accepts.
    bool key_change = update.wireguard_public_key != record->wireguard_public_key;
    bool caps_change = update.capabilities != record->capabilities;
    auto counters = read_counters(txn);
    if (!counters) return std::unexpected(counters.error());
    // With nothing changed, nothing is written, no epoch is raised and last_seen is not updated;
    // the current counters are returned.
    if (!role_change && !key_change && !caps_change) {
      if (auto r = txn.commit(); !r) return std::unexpected(r.error());
      return ResumeOutcome{std::move(*record), *counters};
    }
    NodeRecord next = *record;
    next.wireguard_public_key = update.wireguard_public_key;
    next.capabilities = normalise_capabilities(update.capabilities);
    if (role_change) {
      next.roles = update.role_transition->new_roles;
      // A role change withdraws every advertised route, so a node that loses a role does not keep
      // routes advertised under it.
      next.advertised_routes.clear();
    }
    next.last_seen_unix = update.now;
    next.allocation_state = AllocationState::Allocated;
    next.disabled_at_unix.reset();
    if (auto ok = check_before_write(next); !ok) return std::unexpected(ok.error());
    if (auto r = put_node(txn, next); !r) return std::unexpected(r.error());
    auto epochs = bump(txn, *counters);
    if (!epochs) return std::unexpected(epochs.error());
    if (auto r = txn.commit(); !r) {
      join_view_.reset();
      return std::unexpected(r.error());
    }
    note_commit(write_id, [&](JoinView& v) {
      // The view tracks only routes, so a key or capability change needs nothing but the txn_id
      // advance.
      if (role_change) v.active_routes.erase(node_id);
    });
    return ResumeOutcome{std::move(next), *epochs};
  });
}

std::expected<StoreEpochs, ControlStoreError> ControlStore::disable_node(const NodeId& node_id,
                                                                         std::string reason,
                                                                         std::uint64_t now) {
  return database_->write([&](Txn& txn) -> std::expected<StoreEpochs, Err> {
    std::uint64_t write_id = txn.id();
    // There is no active check, so disabling an already disabled node rewrites it with the new
    // time and reason and still raises the epochs.
    auto record = load_node(txn, node_id);
    if (!record) return std::unexpected(record.error());
    record->disabled_at_unix = now;
    record->disabled_reason = reason;
    record->allocation_state = AllocationState::Disabled;
    if (auto r = put_node(txn, *record); !r) return std::unexpected(r.error());
    auto counters = read_counters(txn);
    if (!counters) return std::unexpected(counters.error());
    auto epochs = bump(txn, *counters);
    if (!epochs) return std::unexpected(epochs.error());
    if (auto r = txn.commit(); !r) {
      join_view_.reset();
      return std::unexpected(r.error());
    }
    // The address stays in used_ips because its ip index entry is kept for the disabled node.
    note_commit(write_id, [&](JoinView& v) { v.active_routes.erase(node_id); });
    return *epochs;
  });
}

std::expected<RemoveOutcome, ControlStoreError> ControlStore::remove_node(const NodeId& node_id) {
  return database_->write([&](Txn& txn) -> std::expected<RemoveOutcome, Err> {
    std::uint64_t write_id = txn.id();
    auto record = load_node(txn, node_id);
    if (!record) return std::unexpected(record.error());
    std::string ip_key = encode_u32_be(record->mesh_ip);
    std::string ip = format_ipv4(record->mesh_ip);
    // Both index entries must belong to this node before anything is deleted; otherwise the
    // removal fails as corruption and writes nothing.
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

    // Rewrites are gathered during the walk and written afterwards, so the table is not modified
    // while it is being iterated.
    std::vector<std::pair<std::string, std::string>> rewrites;
    std::optional<Err> failure;
    auto walked = txn.for_each(Table::TokenUsage, [&](std::string_view key, std::string_view value) {
      if (key.size() != 32) {
        failure = Err::corrupted(
            fmt::format("{} must be 32 bytes, got {}", "token_usage key", key.size()));
        return false;
      }
      auto usage = decode_token_usage_record(value);
      if (!usage) {
        failure = usage.error();
        return false;
      }
      if (!equals_id(key, usage->token_hash)) {
        failure =
            Err::corrupted("token_usage key does not match record.token_hash during node remove");
        return false;
      }
      auto& ids = usage->used_by_node_ids;
      auto before = ids.size();
      // The node is removed from every usage record's list; use_count is left as it was.
      ids.erase(std::remove(ids.begin(), ids.end(), node_id), ids.end());
      if (ids.size() != before) {
        auto json = encode_token_usage_record(*usage);
        if (!json) {
          failure = json.error();
          return false;
        }
        rewrites.emplace_back(std::string(key), std::move(*json));
      }
      return true;
    });
    if (!walked) return std::unexpected(walked.error());
    if (failure) return std::unexpected(*failure);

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
    outcome.epochs = *counters;
    // Only removing an active node changes the peer map; removing a disabled one returns the
    // counters unchanged.
    outcome.peer_map_changed = record->active();
    if (outcome.peer_map_changed) {
      auto epochs = bump(txn, *counters);
      if (!epochs) return std::unexpected(epochs.error());
      outcome.epochs = *epochs;
    }
    if (auto r = txn.commit(); !r) {
      join_view_.reset();
      return std::unexpected(r.error());
    }
    note_commit(write_id, [&](JoinView& v) {
      v.active_routes.erase(node_id);
      v.used_ips.erase(record->mesh_ip);
      // Any number of usage records may have been rewritten, so the kept ones are all dropped and
      // read again from the store on the next join.
      v.usage.clear();  // rewritten without the node
    });
    return outcome;
  });
}

std::expected<RenameOutcome, ControlStoreError> ControlStore::rename_node(const NodeId& node_id,
                                                                          std::string new_name) {
  return database_->write([&](Txn& txn) -> std::expected<RenameOutcome, Err> {
    std::uint64_t write_id = txn.id();
    auto record = load_node(txn, node_id);
    if (!record) return std::unexpected(record.error());
    auto counters = read_counters(txn);
    if (!counters) return std::unexpected(counters.error());
    // The same name is a no-op: nothing is written, and both flags are false.
    if (new_name == record->node_name) {
      if (auto r = txn.commit(); !r) return std::unexpected(r.error());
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
      // A name already owned by this node is allowed, just as a join allows it.
      if (*owner && !equals_id(**owner, node_id)) {
        return std::unexpected(Err::with_text(Kind::NodeNameTaken, new_name));
      }
    }
    const std::string& old_name = record->node_name;
    // The old name's entry must belong to this node before it is deleted.
    if (auto ok = require_index_owner(
            txn, Table::NameIndex, old_name, node_id, "name_index value",
            fmt::format("name_index missing for previous node_name `{}` during rename", old_name),
            fmt::format("name_index for previous node_name `{}`", old_name), "");
        !ok) {
      return std::unexpected(ok.error());
    }
    if (auto r = txn.del(Table::NameIndex, old_name); !r) return std::unexpected(r.error());
    if (auto r = txn.put(Table::NameIndex, new_name, key_of(node_id)); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = put_node(txn, next); !r) return std::unexpected(r.error());
    // The name always changed at this point; the peer map only changes, and the epochs only rise,
    // for an active node.
    RenameOutcome outcome{next, *counters, true, next.active()};
    if (outcome.peer_map_changed) {
      auto epochs = bump(txn, *counters);
      if (!epochs) return std::unexpected(epochs.error());
      outcome.epochs = *epochs;
    }
    if (auto r = txn.commit(); !r) {
      join_view_.reset();
      return std::unexpected(r.error());
    }
    // The view holds no names; only its txn_id advances.
    note_commit(write_id, [](JoinView&) {});
    return outcome;
  });
}

namespace {

bool by_address(const Ipv4Net& a, const Ipv4Net& b) {
  return a.network() != b.network() ? a.network() < b.network() : a.prefix < b.prefix;
}

// Stored route texts as networks sorted by address; nothing when one does not parse.
std::optional<std::vector<Ipv4Net>> stored_routes_by_address(const std::vector<std::string>& texts) {
  std::vector<Ipv4Net> out;
  for (const auto& text : texts) {
    Ipv4Net net;
    if (!parse_cidr(text, net)) return std::nullopt;
    // Host bits are cleared so stored text compares equal to the normalised request.
    out.push_back(Ipv4Net{net.network(), net.prefix});
  }
  std::sort(out.begin(), out.end(), by_address);
  return out;
}

}  // namespace

std::expected<std::optional<StoreEpochs>, ControlStoreError> ControlStore::advertise_routes(
    const NodeId& node_id, std::vector<Ipv4Net> routes) {
  for (auto& net : routes) net = Ipv4Net{net.network(), net.prefix};
  std::sort(routes.begin(), routes.end(), by_address);
  return database_->write([&](Txn& txn) -> std::expected<std::optional<StoreEpochs>, Err> {
    std::uint64_t write_id = txn.id();
    auto record = load_node(txn, node_id);
    if (!record) return std::unexpected(record.error());
    if (!record->active()) return std::unexpected(Err::simple(Kind::NodeDisabled));
    // Only a gateway may advertise routes; an empty list, which withdraws them, is allowed for any
    // role.
    if (!routes.empty() &&
        std::find(record->roles.begin(), record->roles.end(), "gateway") == record->roles.end()) {
      return std::unexpected(Err::with_text(Kind::RouteAdvertiseRejected, "route_advertise requires gateway role"));
    }
    if (auto ok = check_same_node_route_overlap(routes); !ok) return std::unexpected(ok.error());
    // The same routes again change nothing: no write, no new epochs, no broadcast.
    if (stored_routes_by_address(record->advertised_routes) == routes) return std::optional<StoreEpochs>();
    // The view is loaded only when the routes really change.
    auto view = join_view(txn);
    if (!view) return std::unexpected(view.error());
    if (auto ok = check_other_nodes_routes(**view, node_id, routes, "control_store_route_advertise"); !ok) {
      return std::unexpected(ok.error());
    }
    record->advertised_routes.clear();
    // Stored as canonical CIDR text in address order, the form stored_routes_by_address compares
    // against on the next call.
    for (const auto& net : routes) record->advertised_routes.push_back(format_cidr(net));
    if (auto ok = check_before_write(*record); !ok) return std::unexpected(ok.error());
    if (auto r = put_node(txn, *record); !r) return std::unexpected(r.error());
    auto counters = read_counters(txn);
    if (!counters) return std::unexpected(counters.error());
    auto epochs = bump(txn, *counters);
    if (!epochs) return std::unexpected(epochs.error());
    if (auto r = txn.commit(); !r) {
      join_view_.reset();
      return std::unexpected(r.error());
    }
    // The view gets the new routes, or loses the node's entry when the list is empty.
    note_commit(write_id, [&](JoinView& v) {
      if (routes.empty()) {
        v.active_routes.erase(node_id);
        return;
      }
      auto& stored = v.active_routes[node_id];
      stored.clear();
      for (const auto& net : routes) stored.push_back(StoredRoute{true, net, {}, {}});
    });
    return std::optional<StoreEpochs>(*epochs);
  });
}

}  // namespace trovane::mesh::control::store
