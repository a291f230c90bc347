/*
 * Checks, in one read transaction, that the node, index and join-token tables agree with each
 * other. verify_store_integrity first walks the node table, checking each record and collecting
 * its address and name into SeenNodes. The index and token-usage passes then look nodes up in that
 * map rather than in the table. Each index is checked both ways: every node has an entry pointing
 * back to it, and every entry points at a node that owns its key. Join token specifications and
 * their hash index are checked the same two ways, without SeenNodes, and the first failure ends
 * the check.
 */
#include "mesh/store/integrity.hpp"

#include <fmt/format.h>

#include "commons/expected.hpp"
#include "commons/utf8.hpp"

#include <algorithm>
#include <unordered_map>

namespace trovane::mesh::store {

namespace {

using Err = ControlStoreError;
using Checked = std::expected<void, Err>;

// Reinterprets the view's chars as unsigned bytes so raw keys and values can go through hex_prefix
// for error texts.
std::string hex4(std::string_view bytes) {
  return hex_prefix(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                    4);
}

Err length_error(std::string_view item, std::size_t got) {
  return Err::corrupted(fmt::format("{} must be 32 bytes, got {}", item, got));
}

// Accepts either letter case, so a WireGuard key in upper or lower hex passes.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only the first sizeof(size_t) bytes feed the hash, packed big-endian (bytes 0 to 7 on a 64-bit
// size_t); values that share them land in one bucket but are still told apart by full equality.
struct BytesHash {
  std::size_t operator()(const Bytes32& b) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | b[i];
    return h;
  }
};

// What the later passes need of a node: its address and its name, keyed by node id in SeenNodes.
struct SeenNode {
  std::uint32_t mesh_ip = 0;
  std::string node_name;
};

}  // namespace

std::expected<void, ControlStoreError> validate_node_record(const NodeRecord& r) {
  std::string id = node_id_short_hex(r.node_id);
  // The node id must equal the BLAKE3 of the stored ed25519 key, so a record whose key alone was
  // altered fails here.
  const NodeId derived{blake3_hash(r.ed25519_public_key)};
  if (derived != r.node_id) {
    return std::unexpected(Err::corrupted(
        fmt::format("node {} does not match BLAKE3 of its ed25519_public_key (derived {})", id,
                    node_id_short_hex(derived))));
  }
  if (r.node_name.empty()) return std::unexpected(Err::corrupted("node_name is empty"));
  if (r.roles.empty()) return std::unexpected(Err::corrupted(fmt::format("node {} has empty roles", id)));
  // Each role is looked for among the roles before it, so a repeat is reported at its second copy;
  // the order of roles is otherwise free.
  for (std::size_t i = 0; i < r.roles.size(); ++i) {
    if (std::find(r.roles.begin(), r.roles.begin() + static_cast<std::ptrdiff_t>(i), r.roles[i]) !=
        r.roles.begin() + static_cast<std::ptrdiff_t>(i)) {
      return std::unexpected(
          Err::corrupted(fmt::format("node {} has duplicate role `{}`", id, r.roles[i])));
    }
  }
  // Unlike roles, capabilities must be strictly ascending: {"a","b"} passes, while {"b","a"} and
  // {"a","a"} both fail at the second entry, which the error names.
  for (std::size_t i = 0; i < r.capabilities.size(); ++i) {
    if (r.capabilities[i].empty()) {
      return std::unexpected(Err::corrupted(fmt::format("node {} has empty capability", id)));
    }
    if (i > 0 && !(r.capabilities[i - 1] < r.capabilities[i])) {
      return std::unexpected(Err::corrupted(fmt::format(
          "node {} has duplicate or unsorted capability `{}`", id, r.capabilities[i])));
    }
  }
  // The length is checked first, so a key of the wrong length is refused before its characters are
  // looked at.
  if (r.wireguard_public_key.size() != 64 ||
      !std::all_of(r.wireguard_public_key.begin(), r.wireguard_public_key.end(), is_hex)) {
    return std::unexpected(
        Err::corrupted(fmt::format("node {} has invalid wireguard_public_key", id)));
  }
  for (const auto& route : r.advertised_routes) {
    Ipv4Network net;
    // net is only scratch space for the parse; the route is checked but not kept.
    if (!parse_cidr(route, net)) {
      return std::unexpected(
          Err::corrupted(fmt::format("node {} has invalid advertised route `{}`", id, route)));
    }
  }
  // A disabled state and a disable reason each require disabled_at_unix; a timestamp with neither
  // is still accepted.
  if (r.allocation_state == AllocationState::Disabled && !r.disabled_at_unix) {
    return std::unexpected(Err::corrupted(fmt::format(
        "node {} has allocation_state=Disabled but disabled_at_unix is missing", id)));
  }
  if (r.disabled_reason && !r.disabled_at_unix) {
    return std::unexpected(Err::corrupted(
        fmt::format("node {} has disabled_reason but disabled_at_unix is missing", id)));
  }
  return {};
}

namespace {

// What the node walk saw, for the index and usage passes that follow it.
struct SeenNodes {
  // Node id to address and name, for the passes that check index entries against their owning
  // node.
  std::unordered_map<NodeId, SeenNode> nodes;
  // Address to owning node, filled during the walk so a second node with the same address is
  // caught as it is read.
  std::unordered_map<std::uint32_t, NodeId> ips;
  std::unordered_map<std::string, NodeId> names;
};

// Node records: each decodes, sits under its own id, keeps the record rules, and has an address
// and a name no other node has.
std::expected<SeenNodes, Err> check_nodes(Txn& txn) {
  SeenNodes seen;
  TROVANE_TRY(txn.check_each(Table::Nodes, [&](std::string_view key, std::string_view value) -> Checked {
    // The key length is checked before decoding, so a short key fails with its own length rather
    // than as a mismatch.
    if (key.size() != 32) return std::unexpected(length_error("nodes key", key.size()));
    NodeRecord record;
    TROVANE_TRY_ASSIGN(record, decode_node_record(value));
    // The record must sit under the key form of its own node id.
    if (key_of(record.node_id) != key) {
      return std::unexpected(Err::corrupted(fmt::format("nodes key {} does not match record.node_id {}", hex4(key),
                                                        node_id_short_hex(record.node_id))));
    }
    // Only records that pass every rule, and the uniqueness checks below, reach SeenNodes.
    TROVANE_TRY(validate_node_record(record));
    // Both uniqueness checks run before any insert, so the error names the node seen first and the
    // one just read.
    if (auto it = seen.ips.find(record.mesh_ip); it != seen.ips.end()) {
      return std::unexpected(Err::corrupted(fmt::format("mesh IP {} is referenced by both {} and {}",
                                                        format_ipv4(record.mesh_ip), node_id_short_hex(it->second),
                                                        node_id_short_hex(record.node_id))));
    }
    if (auto it = seen.names.find(record.node_name); it != seen.names.end()) {
      return std::unexpected(Err::corrupted(fmt::format("node_name `{}` is referenced by both {} and {}",
                                                        record.node_name, node_id_short_hex(it->second),
                                                        node_id_short_hex(record.node_id))));
    }
    seen.ips.emplace(record.mesh_ip, record.node_id);
    seen.names.emplace(record.node_name, record.node_id);
    // node_name is moved only after its copy went into names.
    seen.nodes.emplace(record.node_id, SeenNode{record.mesh_ip, std::move(record.node_name)});
    return {};
  }));
  return seen;
}

// Every node's address is indexed to it.
std::expected<void, Err> check_addresses_indexed(Txn& txn, const SeenNodes& seen) {
  // Forward direction: each address from the walk must have an ip_index entry holding exactly that
  // node's 32-byte key. A read error is passed on as is; a missing, short or different entry is
  // corruption.
  for (const auto& [ip, id] : seen.ips) {
    auto value = txn.get(Table::IpIndex, encode_u32_be(ip));
    // get returns an expected of an optional: the outer layer is the read failure, the inner one
    // absence.
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(Err::corrupted(fmt::format("ip_index missing for {}", format_ipv4(ip))));
    if ((*value)->size() != 32) return std::unexpected(length_error("ip_index value", (*value)->size()));
    if (**value != key_of(id)) {
      return std::unexpected(Err::corrupted(fmt::format("ip_index for {} points to {}, expected {}", format_ipv4(ip),
                                                        hex4(**value), node_id_short_hex(id))));
    }
  }
  return {};
}

// Every address index entry points at the node that owns the address.
std::expected<void, Err> check_address_index(Txn& txn, const SeenNodes& seen) {
  // Reverse direction: each ip_index entry must be 32 bytes and name a node from the walk whose
  // address is the entry's key.
  return txn.check_each(Table::IpIndex, [&](std::string_view key, std::string_view value) -> Checked {
    if (value.size() != 32) return std::unexpected(length_error("ip_index value", value.size()));
    std::uint32_t ip = ip_from_index_key(key);
    // Lookups go to SeenNodes, not the table, so only nodes that passed the walk count as present.
    auto it = seen.nodes.find(NodeId{to_bytes32(value)});
    if (it == seen.nodes.end()) {
      return std::unexpected(Err::corrupted(
          fmt::format("ip_index for {} points to missing node {}", format_ipv4(ip), hex4(value))));
    }
    // A key that is not 4 bytes fails in the same branch as an address mismatch.
    if (key.size() != 4 || it->second.mesh_ip != ip) {
      return std::unexpected(Err::corrupted(fmt::format("ip_index for {} points to node {} with mesh_ip {}",
                                                        format_ipv4(ip), hex4(value),
                                                        format_ipv4(it->second.mesh_ip))));
    }
    return {};
  });
}

// Every node's name is indexed to it.
std::expected<void, Err> check_names_indexed(Txn& txn, const SeenNodes& seen) {
  // Same as the address pass, with the node name itself as the name_index key.
  for (const auto& [name, id] : seen.names) {
    auto value = txn.get(Table::NameIndex, name);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(Err::corrupted(fmt::format("name_index missing for `{}`", name)));
    if ((*value)->size() != 32) return std::unexpected(length_error("name_index value", (*value)->size()));
    if (**value != key_of(id)) {
      return std::unexpected(Err::corrupted(fmt::format("name_index for `{}` points to {}, expected {}", name,
                                                        hex4(**value), node_id_short_hex(id))));
    }
  }
  return {};
}

// Every name index entry points at the node of that name.
std::expected<void, Err> check_name_index(Txn& txn, const SeenNodes& seen) {
  // Name index keys are the names themselves, compared byte for byte with the stored node_name.
  return txn.check_each(Table::NameIndex, [&](std::string_view key, std::string_view value) -> Checked {
    if (value.size() != 32) return std::unexpected(length_error("name_index value", value.size()));
    auto it = seen.nodes.find(NodeId{to_bytes32(value)});
    if (it == seen.nodes.end()) {
      return std::unexpected(
          Err::corrupted(fmt::format("name_index for `{}` points to missing node {}", key, hex4(value))));
    }
    if (it->second.node_name != key) {
      return std::unexpected(Err::corrupted(fmt::format("name_index for `{}` points to node {} with node_name `{}`",
                                                        key, hex4(value), it->second.node_name)));
    }
    return {};
  });
}

// Token usage: each record sits under its token's hash, counts a use and names stored nodes only.
std::expected<void, Err> check_token_usage(Txn& txn, const SeenNodes& seen) {
  return txn.check_each(Table::TokenUsage, [&](std::string_view key, std::string_view value) -> Checked {
    // Usage records sit under the 32-byte token hash, and the decoded token_hash must equal that
    // key.
    if (key.size() != 32) return std::unexpected(length_error("token_usage key", key.size()));
    TokenUsageRecord usage;
    TROVANE_TRY_ASSIGN(usage, decode_token_usage_record(value));
    if (key_of(usage.token_hash) != key) {
      return std::unexpected(Err::corrupted("token_usage key does not match record.token_hash"));
    }
    // A count of 0 is refused, as is a record missing its first or last use time.
    if (usage.use_count < 1) return std::unexpected(Err::corrupted("token_usage.use_count must be >= 1"));
    if (!usage.first_used_unix || !usage.last_used_unix) {
      return std::unexpected(Err::corrupted("token_usage first_used_unix/last_used_unix missing"));
    }
    // Every listed node must be in SeenNodes; an empty list passes.
    for (const auto& id : usage.used_by_node_ids) {
      if (!seen.nodes.contains(id)) {
        return std::unexpected(
            Err::corrupted(fmt::format("token_usage references missing node {}", node_id_short_hex(id))));
      }
    }
    return {};
  });
}

// Dynamic token specifications: each valid, under its own id, with a hash no other has and a hash
// index entry that names it.
std::expected<void, Err> check_token_specs(Txn& txn) {
  // Token hash to the first spec id that held it, for this walk only; a second spec with the same
  // hash fails, naming both ids.
  std::unordered_map<Bytes32, std::string, BytesHash> hashes;
  return txn.check_each(Table::JoinTokenSpecs, [&](std::string_view key, std::string_view value) -> Checked {
    JoinTokenSpecRecord spec;
    TROVANE_TRY_ASSIGN(spec, decode_join_token_spec_record(value));
    // Spec keys are the token ids as text, with no length rule, unlike the 32-byte keys of the
    // other tables.
    if (spec.token_id != key) {
      return std::unexpected(Err::corrupted(
          fmt::format("join_token_specs key `{}` does not match record.token_id `{}`", key, spec.token_id)));
    }
    TROVANE_TRY(validate_join_token_spec(spec));
    auto [it, inserted] = hashes.emplace(spec.token_hash, spec.token_id);
    if (!inserted) {
      return std::unexpected(
          Err::corrupted(fmt::format("dynamic join token hash {} is referenced by both `{}` and `{}`",
                                     hex_prefix(spec.token_hash, 4), it->second, spec.token_id)));
    }
    // Forward direction: the hash index entry for this spec's hash must exist, be valid UTF-8 and
    // name this spec's id.
    auto indexed = txn.get(Table::JoinTokenHashIndex, key_of(spec.token_hash));
    if (!indexed) return std::unexpected(indexed.error());
    if (!*indexed) {
      return std::unexpected(
          Err::corrupted(fmt::format("join_token_hash_index missing for dynamic token `{}`", spec.token_id)));
    }
    if (!commons::is_valid_utf8(**indexed)) {
      return std::unexpected(Err::corrupted("join_token_hash_index value is not valid UTF-8 token_id"));
    }
    if (**indexed != spec.token_id) {
      return std::unexpected(Err::corrupted(fmt::format("join_token_hash_index for {} points to `{}`, expected `{}`",
                                                        hex_prefix(spec.token_hash, 4), **indexed,
                                                        spec.token_id)));
    }
    return {};
  });
}

// Every hash index entry points at a specification with that hash.
std::expected<void, Err> check_token_hash_index(Txn& txn) {
  // Reverse direction: each entry's key is a 32-byte hash and its value a UTF-8 token id. That
  // spec must exist and decode, and its hash must equal the key. The spec is not validated again
  // here, since check_token_specs ran first.
  return txn.check_each(Table::JoinTokenHashIndex, [&](std::string_view key, std::string_view value) -> Checked {
    if (key.size() != 32) return std::unexpected(length_error("join_token_hash_index key", key.size()));
    if (!commons::is_valid_utf8(value)) {
      return std::unexpected(Err::corrupted("join_token_hash_index value is not valid UTF-8 token_id"));
    }
    auto raw = txn.get(Table::JoinTokenSpecs, value);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) {
      return std::unexpected(Err::corrupted(
          fmt::format("join_token_hash_index for {} points to missing token `{}`", hex4(key), value)));
    }
    JoinTokenSpecRecord spec;
    TROVANE_TRY_ASSIGN(spec, decode_join_token_spec_record(**raw));
    if (key_of(spec.token_hash) != key) {
      return std::unexpected(
          Err::corrupted(fmt::format("join_token_hash_index key {} does not match spec `{}` token_hash {}",
                                     hex4(key), value, hex_prefix(spec.token_hash, 4))));
    }
    return {};
  });
}

}  // namespace

// One read transaction serves every pass. check_nodes must come first because the index and usage
// passes read only its SeenNodes. TROVANE_TRY returns the first error, so no later pass runs after
// a failure.
std::expected<void, ControlStoreError> verify_store_integrity(Database& database) {
  auto txn = database.begin_read();
  if (!txn) return std::unexpected(txn.error());
  SeenNodes seen;
  TROVANE_TRY_ASSIGN(seen, check_nodes(*txn));
  TROVANE_TRY(check_addresses_indexed(*txn, seen));
  TROVANE_TRY(check_address_index(*txn, seen));
  TROVANE_TRY(check_names_indexed(*txn, seen));
  TROVANE_TRY(check_name_index(*txn, seen));
  TROVANE_TRY(check_token_usage(*txn, seen));
  TROVANE_TRY(check_token_specs(*txn));
  return check_token_hash_index(*txn);
}

}  // namespace trovane::mesh::store
