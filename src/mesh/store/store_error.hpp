#pragma once

// The control store's error set and the small value types its texts carry.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "commons/crypto/bytes.hpp"
#include "commons/crypto/node_id.hpp"
#include "commons/net/ip_address.hpp"
#include "commons/net/ipv4_network.hpp"

namespace trovane::mesh::store {

using commons::crypto::Bytes32;
using commons::crypto::NodeId;
using commons::crypto::node_id_short_hex;
using commons::net::format_ipv4;
using commons::net::Ipv4Network;
using commons::net::overlaps;

// "a.b.c.d/p" with the address as held.
std::string format_cidr(const Ipv4Network& net);
// A dotted quad of four decimal octets and nothing else.
bool parse_ipv4(std::string_view text, std::uint32_t& out);
// Dotted quad, "/", a prefix length of one or two decimal digits from 0 to 32, nothing else.
// The address keeps its host bits.
bool parse_cidr(std::string_view text, Ipv4Network& out);

// The first `count` bytes as lowercase hexadecimal (all bytes when shorter).
std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t count);

struct ControlStoreError {
  enum class Kind : std::uint8_t {
    Engine,
    EngineStorage,
    EngineTable,
    EngineTransaction,
    EngineCommit,
    EngineDatabase,
    Json,
    Context,
    StateSchemaMismatch,
    ControlIdentityChanged,
    StateCorrupted,
    NodeNameTaken,
    NodeNotFound,
    NodeDisabled,
    StaleRoles,
    MeshIpTaken,
    RouteAdvertiseRejected,
    JoinTokenInvalid,
    JoinTokenConsumed,
    JoinTokenExpired,
    JoinTokenRoleMismatch,
    JoinTokenSpecInvalid,
    JoinTokenExists,
    JoinTokenNotFound,
    JoinTokenHashConflict,
    MeshIpChanged,
    AddressPoolExhausted,
    AddressPoolTooSmall,
    // A join or node update whose data would break a stored-record rule (a name that is not a
    // DNS-safe label, repeated roles, a malformed key): Refused before anything is written, so
    // that an Accepted update can never make the next start refuse the store.
    NodeRecordRefused,
    // A node change after which a join result, which carries the whole peer map, would no longer
    // fit in a control frame: `number` bytes against the limit `number2`. Refused before anything
    // is written.
    PeerMapTooLarge,
  };

  Kind kind = Kind::Engine;
  // Engine and JSON texts, details, names, token ids, prefixes; the stored prefix of
  // ControlIdentityChanged; the presented address of MeshIpChanged.
  std::string text;
  // The current prefix of ControlIdentityChanged; NodeId head of MeshIpChanged.
  std::string text2;
  // NodeId tail of MeshIpChanged.
  std::string text3;
  // The wrapped error of Context, kept for logs; not part of the display text.
  std::string cause;
  std::uint64_t number = 0;    // found schema version; usable address count; join result bytes
  std::uint64_t number2 = 0;   // expected schema version; frame body limit
  std::uint32_t address = 0;   // MeshIpTaken, MeshIpChanged (stored)
  Ipv4Network pool;            // AddressPoolExhausted, AddressPoolTooSmall

  std::string message() const;

  static ControlStoreError engine(Kind kind, std::string engine_text);
  static ControlStoreError json(std::string reader_text);
  static ControlStoreError context(std::string message, std::string cause);
  static ControlStoreError corrupted(std::string detail);
  static ControlStoreError schema_mismatch(std::uint32_t found, std::uint32_t expected);
  static ControlStoreError identity_changed(std::string stored_prefix, std::string current_prefix);
  static ControlStoreError simple(Kind kind);
  static ControlStoreError with_text(Kind kind, std::string text);
  static ControlStoreError mesh_ip_taken(std::uint32_t address);
  static ControlStoreError pool_exhausted(Ipv4Network pool, std::uint64_t usable);
  static ControlStoreError pool_too_small(Ipv4Network pool);
  static ControlStoreError peer_map_too_large(std::uint64_t join_result_bytes, std::uint64_t limit);
};

// Why a node change that would outgrow a control frame is refused, with the sizes: the text of
// PeerMapTooLarge after its prefix, and the reason of a route advertisement refused for it.
std::string peer_map_limit_reason(std::uint64_t join_result_bytes, std::uint64_t limit);

}  // namespace trovane::mesh::store
