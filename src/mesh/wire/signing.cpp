/*
 * Builds the canonical signing bytes of relay tickets, peer maps, ACL snapshots and
 * direct-endpoint snapshots, and signs or verifies each record's control_signature over them. Each
 * builder first sums the exact byte count from the record and allocates once. It then writes a
 * label-and-version header followed by the members in fixed order, big-endian, with
 * length-prefixed texts. Sign and verify share each builder, so a layout change must change its
 * size sum too, and signatures made before it stop verifying. Only the peer map builder can fail,
 * on direct endpoints or a route that does not parse.
 */
#include "mesh/wire/signing.hpp"

#include <fmt/format.h>

#include <cstring>

#include "commons/crypto/labels.hpp"
#include "commons/exit_status.hpp"

#include "mesh/wire/constants.hpp"
#include "mesh/wire/field_codec.hpp"

namespace trovane::mesh::wire {
namespace {

namespace crypto = commons::crypto;
using crypto::kAclSnapshotSigningLabel;
using crypto::kDirectEndpointSigningLabel;
using crypto::kPeerMapSigningLabel;
using crypto::kRelayTicketSigningLabel;

// Writes into a buffer of exactly the size the record needs, computed beforehand: a peer map of
// thousands of peers is built in one allocation, with plain stores instead of growing a vector
// four bytes at a time, which matters beside a verification that only hashes the bytes once.
class ByteWriter {
 public:
  // Writes exactly `size` bytes, into `storage`'s memory when it has room.
  explicit ByteWriter(std::size_t size, std::vector<std::uint8_t> storage = {}) : out_(std::move(storage)) {
    // Every byte is overwritten afterwards, so whatever storage held before does not matter.
    out_.resize(size);
    p_ = out_.data();
  }

  void u8(std::uint8_t v) { *p_++ = v; }
  // Big-endian: 0x0a000001 is written as 0a 00 00 01.
  void u32(std::uint32_t v) {
    p_[0] = static_cast<std::uint8_t>(v >> 24);
    p_[1] = static_cast<std::uint8_t>(v >> 16);
    p_[2] = static_cast<std::uint8_t>(v >> 8);
    p_[3] = static_cast<std::uint8_t>(v);
    p_ += 4;
  }
  // High half first, so all eight bytes are big-endian.
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  // Written as the two's-complement bit pattern: -1 becomes eight 0xff bytes.
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void raw(const void* data, std::size_t n) {
    // memcpy must not get a null pointer even for zero bytes, and an empty string or vector may
    // supply one.
    if (n != 0) std::memcpy(p_, data, n);
    p_ += n;
  }
  void text(std::string_view s) {
    // A four-byte length, then the bytes, with no terminator: "ab" takes 6 bytes.
    u32(static_cast<std::uint32_t>(s.size()));
    raw(s.data(), s.size());
  }
  void bytes(const std::vector<std::uint8_t>& b) {
    u32(static_cast<std::uint32_t>(b.size()));
    raw(b.data(), b.size());
  }
  void id32(const Bytes32& id) {
    // Framed as a text of fixed length 32, so each id takes 36 bytes (kId32).
    u32(32);
    raw(id.data(), id.size());
  }
  void ipv4(Ipv4Address a) { u32(a.bits); }
  void cidr5(Ipv4Network n) {
    // Writes the masked network: the address, then a one-byte prefix length, five bytes in all
    // (kCidr5).
    const Ipv4Network m = n.masked();
    u32(m.address);
    u8(m.prefix_len);
  }
  void header(std::string_view label) {
    text(label);
    // Label, then format version, so the same members under another label or version give
    // different bytes.
    u32(kSigningFormatVersion);
  }

  std::vector<std::uint8_t> take() {
    // Runs only after all writes, so each size sum below must match its write sequence byte for
    // byte.
    if (p_ != out_.data() + out_.size()) commons::invariant_failure("signing bytes differ from their computed size");
    return std::move(out_);
  }

 private:
  std::vector<std::uint8_t> out_;
  // The write cursor into out_; no write compares it against the end.
  std::uint8_t* p_;
};

// Sizes of the variable parts, in the layout's order.
constexpr std::size_t kId32 = 36, kText = 4, kCount = 4, kCidr5 = 5;

// Example: a 10-byte label gives 4 + 10 + 4 = 18.
std::size_t header_size(std::string_view label) { return kText + label.size() + 4; }

// Example: a peer named "a" with no endpoints, routes or capabilities: 36 + 4 + 1 + 4 + 72 + 4 =
// 121, plus five counts is 141, plus 8 for last_seen is 149.
std::size_t peer_size(const PeerEntry& p) {
  std::size_t n = kId32 + kText + p.node_name.size() + 4 + 2 * kId32 + 4;
  n += kCount;
  for (const Endpoint& e : p.relay_endpoints) n += 2 * kText + e.relay_id.size() + e.public_endpoint.size();
  n += kCount;  // direct endpoints: always none
  // Five bytes per route whatever its text, matching cidr5; the text is parsed only while writing.
  n += kCount + kCidr5 * p.advertised_routes.size() + kCount + kCidr5 * p.allowed_routes.size();
  n += kCount;
  for (const std::string& c : p.capabilities) n += kText + c.size();
  return n + 8;
}

}  // namespace

// A kind outside both enumerators falls through to an empty message.
std::string WireValidationError::message() const {
  switch (kind) {
    case Kind::InvalidPeerRoute: return "invalid CIDR in peer route: " + parser_message;
    case Kind::DirectEndpointsNotEmpty: return fmt::format("v1 peer.direct_endpoints must be empty (got {} entries)", count);
  }
  return {};
}

std::string display_wire_validation_error(const WireValidationError& error) { return error.message(); }

std::vector<std::uint8_t> relay_ticket_signing_bytes(const RelayTicket& t) {
  // Example: with relay_id "r1" and a label of length L, the size is (8 + L) + 72 + 6 + 16 = L +
  // 102 bytes.
  ByteWriter w(header_size(kRelayTicketSigningLabel) + 2 * kId32 + kText + t.relay_id.size() + 16);
  w.header(kRelayTicketSigningLabel);
  w.id32(t.node_id.bytes);
  w.id32(t.wireguard_public_key);
  w.text(t.relay_id);
  w.i64(t.expires_at_unix_seconds);
  w.u64(t.peer_map_epoch);
  return w.take();
}

std::expected<std::vector<std::uint8_t>, WireValidationError> peer_map_signing_bytes(const PeerMapSnapshot& s,
                                                                                     std::vector<std::uint8_t> storage) {
  // 24 covers the three eight-byte numbers, followed by the pool and the peer count.
  std::size_t size = header_size(kPeerMapSigningLabel) + 24 + kCidr5 + kCount;
  for (const PeerEntry& p : s.peers) size += peer_size(p);
  ByteWriter w(size, std::move(storage));
  w.header(kPeerMapSigningLabel);
  w.u64(s.peer_map_epoch);
  w.u64(s.acl_policy_epoch);
  w.u64(s.snapshot_batch_id);
  w.cidr5(s.address_pool);
  w.u32(static_cast<std::uint32_t>(s.peers.size()));
  for (const PeerEntry& p : s.peers) {
    // Checked per peer while writing, so on error the partly written buffer is dropped with the
    // writer.
    if (!p.direct_endpoints.empty()) {
      return std::unexpected(
          WireValidationError{WireValidationError::Kind::DirectEndpointsNotEmpty, {}, p.direct_endpoints.size()});
    }
    w.id32(p.node_id.bytes);
    w.text(p.node_name);
    w.ipv4(p.mesh_ip);
    w.id32(p.ed25519_public_key);
    w.id32(p.wireguard_public_key);
    w.u32(p.key_epoch);
    w.u32(static_cast<std::uint32_t>(p.relay_endpoints.size()));
    for (const Endpoint& e : p.relay_endpoints) {
      w.text(e.relay_id);
      w.text(e.public_endpoint);
    }
    // The direct-endpoint count, always zero here because non-empty lists were refused above.
    w.u32(0);
    // Advertised routes, then allowed routes; each list is a count followed by five bytes per
    // network.
    for (const auto* routes : {&p.advertised_routes, &p.allowed_routes}) {
      w.u32(static_cast<std::uint32_t>(routes->size()));
      for (const std::string& route : *routes) {
        // The parser's message is kept so the error can say why the route failed.
        auto network = decode_cidr(route);
        if (!network) {
          return std::unexpected(
              WireValidationError{WireValidationError::Kind::InvalidPeerRoute, std::move(network).error(), 0});
        }
        w.cidr5(*network);
      }
    }
    w.u32(static_cast<std::uint32_t>(p.capabilities.size()));
    for (const std::string& c : p.capabilities) w.text(c);
    w.i64(p.last_seen_unix_seconds);
  }
  return w.take();
}

std::vector<std::uint8_t> acl_snapshot_signing_bytes(const AclSnapshot& s) {
  // 16 covers the two eight-byte numbers; the two counts are the group and rule totals.
  std::size_t size = header_size(kAclSnapshotSigningLabel) + 16 + kText + s.mesh_domain.size() + 2 * kCount;
  for (const AclGroupMsg& g : s.groups) {
    size += kText + g.name.size() + kCount;
    for (const std::string& m : g.members) size += kText + m.size();
  }
  for (const AclRuleEncoded& r : s.rules) size += kText + r.canonical.size();
  ByteWriter w(size);
  w.header(kAclSnapshotSigningLabel);
  w.u64(s.acl_policy_epoch);
  w.u64(s.snapshot_batch_id);
  w.text(s.mesh_domain);
  w.u32(static_cast<std::uint32_t>(s.groups.size()));
  for (const AclGroupMsg& g : s.groups) {
    w.text(g.name);
    w.u32(static_cast<std::uint32_t>(g.members.size()));
    for (const std::string& m : g.members) w.text(m);
  }
  w.u32(static_cast<std::uint32_t>(s.rules.size()));
  // Each rule is written as its canonical bytes, length-prefixed; no other rule member is written.
  for (const AclRuleEncoded& r : s.rules) w.bytes(r.canonical);
  return w.take();
}

std::vector<std::uint8_t> direct_endpoint_snapshot_signing_bytes(const DirectEndpointSnapshot& s) {
  // 8 is the epoch; each candidate's source is counted at its text length, because it is written
  // as text.
  std::size_t size = header_size(kDirectEndpointSigningLabel) + 8 + kCount;
  for (const DirectEndpointEntry& e : s.entries) {
    size += kId32 + kCount + 4;
    for (const DirectCandidate& c : e.endpoints) {
      size += 2 * kText + c.addr.size() + candidate_source_text(c.source).size() + 8;
    }
  }
  ByteWriter w(size);
  w.header(kDirectEndpointSigningLabel);
  w.u64(s.direct_endpoint_epoch);
  w.u32(static_cast<std::uint32_t>(s.entries.size()));
  for (const DirectEndpointEntry& e : s.entries) {
    w.id32(e.node_id.bytes);
    w.u32(static_cast<std::uint32_t>(e.endpoints.size()));
    for (const DirectCandidate& c : e.endpoints) {
      w.text(c.addr);
      w.text(candidate_source_text(c.source));
      w.i64(c.observed_at_unix_seconds);
    }
    w.u32(e.endpoint_ttl_seconds);
  }
  return w.take();
}

void sign_relay_ticket(RelayTicket& ticket, const crypto::Ed25519SigningKey& key) {
  // The signing bytes never include control_signature, so any previous value in it has no effect
  // on the new one.
  ticket.control_signature = key.sign(relay_ticket_signing_bytes(ticket));
}

std::expected<void, WireValidationError> sign_peer_map(PeerMapSnapshot& snapshot, const crypto::Ed25519SigningKey& key,
                                                       std::vector<std::uint8_t>* storage) {
  // The caller's buffer is moved in for reuse and, on success, moved back holding the signed
  // bytes.
  auto bytes = peer_map_signing_bytes(snapshot, storage ? std::move(*storage) : std::vector<std::uint8_t>());
  if (!bytes) return std::unexpected(std::move(bytes).error());
  snapshot.control_signature = key.sign(*bytes);
  if (storage) *storage = std::move(*bytes);
  return {};
}

void sign_acl_snapshot(AclSnapshot& snapshot, const crypto::Ed25519SigningKey& key) {
  snapshot.control_signature = key.sign(acl_snapshot_signing_bytes(snapshot));
}

void sign_direct_endpoint_snapshot(DirectEndpointSnapshot& snapshot, const crypto::Ed25519SigningKey& key) {
  snapshot.control_signature = key.sign(direct_endpoint_snapshot_signing_bytes(snapshot));
}

// Each verify rebuilds the bytes from the record as received, so a change to any signed member,
// not only to the signature, makes it fail.
bool verify_relay_ticket(const RelayTicket& ticket, const Bytes32& control_public_key) {
  return crypto::ed25519_verify(control_public_key, relay_ticket_signing_bytes(ticket), ticket.control_signature);
}

bool verify_peer_map(const PeerMapSnapshot& snapshot, const Bytes32& control_public_key) {
  const auto bytes = peer_map_signing_bytes(snapshot);
  return bytes && crypto::ed25519_verify(control_public_key, *bytes, snapshot.control_signature);
}

bool verify_acl_snapshot(const AclSnapshot& snapshot, const Bytes32& control_public_key) {
  return crypto::ed25519_verify(control_public_key, acl_snapshot_signing_bytes(snapshot), snapshot.control_signature);
}

bool verify_direct_endpoint_snapshot(const DirectEndpointSnapshot& snapshot, const Bytes32& control_public_key) {
  return crypto::ed25519_verify(control_public_key, direct_endpoint_snapshot_signing_bytes(snapshot),
                                snapshot.control_signature);
}

}  // namespace trovane::mesh::wire
