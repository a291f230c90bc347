/*
 * Wraps the commons::net parsers and the hex encoder in small helpers, and builds and displays
 * ControlStoreError values. Each factory sets kind plus only the fields that kind's message() text
 * reads, leaving the rest at their defaults; message() then formats one sentence per kind from
 * those fields. cause is stored by context but never shown by message().
 */
#include "mesh/store/store_error.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "commons/crypto/hex.hpp"

namespace trovane::mesh::store {

namespace {
// Short names of the engine and of the error-context facility that begin some display texts.
constexpr std::string_view kEngineWord = "lmdb";
// Both words open display texts in message(): the engine word for the six Engine kinds, the
// context word for Context.
constexpr std::string_view kContextWord = "context";
}  // namespace

std::string format_cidr(const Ipv4Network& net) { return commons::net::format_ipv4_network(net); }

// On failure out is left untouched and false is returned, so callers must check the result before
// reading out.
bool parse_ipv4(std::string_view text, std::uint32_t& out) {
  const auto address = commons::net::parse_ipv4(text);
  if (!address) return false;
  out = *address;
  return true;
}

bool parse_cidr(std::string_view text, Ipv4Network& out) {
  const auto network = commons::net::parse_ipv4_network(text);
  if (!network) return false;
  out = *network;
  return true;
}

std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t count) {
  // count is clamped to the span size, so a 32-byte id with count 4 gives 8 hex digits and count
  // 100 gives all 64.
  return commons::crypto::hex_encode(bytes.first(std::min(count, bytes.size())));
}

std::string ControlStoreError::message() const {
  using K = Kind;
  // Each case reads only the fields that the matching factory fills; kinds with fixed wording read
  // none.
  switch (kind) {
    case K::Engine: return fmt::format("{} open / commit failed: {}", kEngineWord, text);
    case K::EngineStorage: return fmt::format("{} storage io: {}", kEngineWord, text);
    case K::EngineTable: return fmt::format("{} table error: {}", kEngineWord, text);
    case K::EngineTransaction: return fmt::format("{} transaction error: {}", kEngineWord, text);
    case K::EngineCommit: return fmt::format("{} commit error: {}", kEngineWord, text);
    case K::EngineDatabase: return fmt::format("{} database error: {}", kEngineWord, text);
    case K::Json: return fmt::format("json (de)serialize failed: {}", text);
    case K::Context: return fmt::format("{}: {}", kContextWord, text);
    // number and number2 come from schema_mismatch: found 2 and expected 1 print as "found 2,
    // expected 1".
    case K::StateSchemaMismatch:
      return fmt::format(
          "state schema mismatch: found {}, expected {} \u2014 schema upgrades require offline "
          "export \u2192 upgrade \u2192 import migration (\u00a76.5.8)",
          number, number2);
    // text is the stored NodeId prefix and text2 the current one, both set by identity_changed.
    case K::ControlIdentityChanged:
      return fmt::format(
          "control identity changed: stored NodeId hex prefix `{}` does not match current "
          "identity prefix `{}` \u2014 restoring control state requires the matching "
          "mesh-identity.key (\u00a76.5.7)",
          text, text2);
    case K::StateCorrupted: return fmt::format("state corrupted: {}", text);
    case K::NodeNameTaken:
      return fmt::format(
          "node_name `{}` already taken by a different NodeId (allocated or disabled, \u00a76.5.4)",
          text);
    case K::NodeNotFound: return fmt::format("node {} not found", text);
    case K::NodeDisabled: return "node is disabled (\u00a76.5.6)";
    case K::StaleRoles:
      return "role transition was classified against stale roles; reconnect and retry";
    case K::MeshIpTaken:
      // address is a numeric IPv4 value turned into dotted form here, as set by mesh_ip_taken.
      return fmt::format("mesh IP {} already allocated to a different NodeId (\u00a76.5.4)",
                         format_ipv4(address));
    case K::RouteAdvertiseRejected: return fmt::format("route_advertise rejected: {}", text);
    case K::JoinTokenInvalid: return "join token invalid";
    case K::JoinTokenConsumed: return "join token consumed";
    case K::JoinTokenExpired: return "join token expired";
    case K::JoinTokenRoleMismatch: return "join token role mismatch";
    case K::JoinTokenSpecInvalid: return fmt::format("join token spec invalid: {}", text);
    case K::JoinTokenExists: return fmt::format("dynamic join token `{}` already exists", text);
    case K::JoinTokenNotFound: return fmt::format("dynamic join token `{}` not found", text);
    case K::JoinTokenHashConflict:
      return fmt::format("join token hash conflict for token hash prefix `{}`", text);
    case K::MeshIpChanged:
      // Prints text as the presented address, text2 and text3 around an ellipsis as the NodeId
      // head and tail, and address as the stored one.
      return fmt::format(
          "mesh IP {} for NodeId {}\u2026{} differs from stored {} \u2014 same NodeId must keep "
          "mesh IP forever (\u00a76.5.4)",
          text, text2, text3, format_ipv4(address));
    case K::AddressPoolExhausted:
      // The pool goes through masked() before formatting, since format_cidr prints the address as
      // held.
      return fmt::format("address pool {} has no free slot (all {} usable addresses taken)",
                         format_cidr(pool.masked()), number);
    case K::AddressPoolTooSmall:
      return fmt::format(
          "address pool {} is too small (prefix must allow at least 3 usable addresses)",
          format_cidr(pool.masked()));
    case K::NodeRecordRefused: return fmt::format("node record refused: {}", text);
    // Shares its wording with peer_map_limit_reason, so this text and a route refusal give the
    // same sizes sentence.
    case K::PeerMapTooLarge: return "peer map too large: " + peer_map_limit_reason(number, number2);
  }
  // Reached only for a Kind value outside the listed enumerators, such as one cast from a raw
  // byte.
  return "unknown control store error";
}

// The common builder for text-only errors; json, context, corrupted and with_text all go through
// it.
ControlStoreError ControlStoreError::engine(Kind kind, std::string engine_text) {
  ControlStoreError e;
  e.kind = kind;
  e.text = std::move(engine_text);
  return e;
}

ControlStoreError ControlStoreError::json(std::string reader_text) {
  return engine(Kind::Json, std::move(reader_text));
}

// message goes to text and is displayed; cause is kept beside it and left out of message().
ControlStoreError ControlStoreError::context(std::string message, std::string cause) {
  ControlStoreError e = engine(Kind::Context, std::move(message));
  e.cause = std::move(cause);
  return e;
}

ControlStoreError ControlStoreError::corrupted(std::string detail) {
  return engine(Kind::StateCorrupted, std::move(detail));
}

ControlStoreError ControlStoreError::schema_mismatch(std::uint32_t found, std::uint32_t expected) {
  ControlStoreError e;
  e.kind = Kind::StateSchemaMismatch;
  e.number = found;
  e.number2 = expected;
  return e;
}

ControlStoreError ControlStoreError::identity_changed(std::string stored_prefix,
                                                      std::string current_prefix) {
  ControlStoreError e;
  e.kind = Kind::ControlIdentityChanged;
  e.text = std::move(stored_prefix);
  e.text2 = std::move(current_prefix);
  return e;
}

// For kinds whose message() wording is fixed and reads no field.
ControlStoreError ControlStoreError::simple(Kind kind) {
  ControlStoreError e;
  e.kind = kind;
  return e;
}

ControlStoreError ControlStoreError::with_text(Kind kind, std::string text) {
  return engine(kind, std::move(text));
}

ControlStoreError ControlStoreError::mesh_ip_taken(std::uint32_t address) {
  ControlStoreError e;
  e.kind = Kind::MeshIpTaken;
  e.address = address;
  return e;
}

ControlStoreError ControlStoreError::pool_exhausted(Ipv4Network pool, std::uint64_t usable) {
  ControlStoreError e;
  e.kind = Kind::AddressPoolExhausted;
  e.pool = pool;
  e.number = usable;
  return e;
}

// join_result_bytes lands in number and limit in number2, the order peer_map_limit_reason reads
// them.
ControlStoreError ControlStoreError::peer_map_too_large(std::uint64_t join_result_bytes, std::uint64_t limit) {
  ControlStoreError e;
  e.kind = Kind::PeerMapTooLarge;
  e.number = join_result_bytes;
  e.number2 = limit;
  return e;
}

// For 70000 and 65536 gives "a join result would take 70000 bytes, above the control frame limit
// of 65536 bytes".
std::string peer_map_limit_reason(std::uint64_t join_result_bytes, std::uint64_t limit) {
  return fmt::format("a join result would take {} bytes, above the control frame limit of {} bytes", join_result_bytes,
                     limit);
}

ControlStoreError ControlStoreError::pool_too_small(Ipv4Network pool) {
  ControlStoreError e;
  e.kind = Kind::AddressPoolTooSmall;
  e.pool = pool;
  return e;
}

}  // namespace trovane::mesh::store
