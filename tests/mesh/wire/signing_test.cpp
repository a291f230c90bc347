/*
 * Checks the exact bytes the wire signing functions build for each signed message kind, and that
 * signatures cover exactly those bytes. Each layout is read back with u32_at and slice_hex: a
 * big-endian label length and the label come first, then fixed fields, counted lists and
 * length-prefixed text, and the stored signature is never among them. The signature test signs
 * with a fixed key, then shows that changing any signed field breaks verification while fields
 * left out of the bytes do not. The last test pins the canonical encoding of ACL rules byte for
 * byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "commons/crypto/base64.hpp"
#include "commons/crypto/labels.hpp"
#include "mesh/acl/acl_policy.hpp"
#include "mesh/wire/constants.hpp"
#include "mesh/wire/signing.hpp"
#include "wire_test_support.hpp"

namespace trovane::mesh::wire {
namespace {

using commons::crypto::Ed25519SigningKey;
using commons::crypto::kAclSnapshotSigningLabel;
using commons::crypto::kDirectEndpointSigningLabel;
using commons::crypto::kPeerMapSigningLabel;
using commons::crypto::kRelayTicketSigningLabel;
using testing::filled32;
using testing::filled64;
using testing::hex_of;

// Joins four bytes starting at at into one big-endian u32, the order every length and count in
// these layouts uses; at + 3 must lie inside b.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Gives n bytes from offset at as lowercase hex; each test checks the buffer size first so the
// offsets it reads stay in range.
std::string slice_hex(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
  return hex_of(std::span(b).subspan(at, n));
}

TEST(SigningBytes, RelayTicketLayout) {
  // The signature, 64 bytes of 9, is not among the signing bytes; the expiry of -1 shows how a
  // negative time is written.
  RelayTicket t{NodeId{filled32(1)}, filled32(2), "", -1, 0x0102030405060708ull, filled64(9)};
  const auto b = relay_ticket_signing_bytes(t);
  // 136 = 4 + 36 label + 4 (the u32 1) + 4 + 32 node id + 4 + 32 key + 4 (empty relay id) + 8
  // expiry + 8 epoch.
  ASSERT_EQ(b.size(), 136u);
  EXPECT_EQ(u32_at(b, 0), 36u);
  EXPECT_EQ(std::string(b.begin() + 4, b.begin() + 40), kRelayTicketSigningLabel);
  EXPECT_EQ(u32_at(b, 40), 1u);
  EXPECT_EQ(u32_at(b, 44), 32u);
  EXPECT_EQ(b[48], 1);
  EXPECT_EQ(u32_at(b, 80), 32u);
  EXPECT_EQ(b[84], 2);
  EXPECT_EQ(u32_at(b, 116), 0u);
  // The expiry is a signed 64-bit big-endian value, so -1 is eight ff bytes.
  EXPECT_EQ(slice_hex(b, 120, 8), "ffffffffffffffff");
  EXPECT_EQ(slice_hex(b, 128, 8), "0102030405060708");
  // The relay id is length-prefixed text, so its seven characters grow the total from 136 to 143.
  t.relay_id = "relay-1";
  EXPECT_EQ(relay_ticket_signing_bytes(t).size(), 143u);
}

TEST(SigningBytes, PeerMapLayoutAndVersionOneRules) {
  // The pool 0x64400000/10 is written as four address bytes then one prefix byte, 644000000a at
  // offset 73.
  PeerMapSnapshot s{1, 2, 3, Ipv4Network{0x64400000, 10}, {}, filled64(0)};
  const auto empty = peer_map_signing_bytes(s).value();
  // 82 = 4 + 41 label + 4 (the u32 1) + three u64 (24) + 5 pool bytes + 4 for a peer count of
  // zero.
  ASSERT_EQ(empty.size(), 82u);
  EXPECT_EQ(u32_at(empty, 0), 41u);
  EXPECT_EQ(std::string(empty.begin() + 4, empty.begin() + 45), kPeerMapSigningLabel);
  EXPECT_EQ(u32_at(empty, 45), 1u);
  EXPECT_EQ(slice_hex(empty, 49, 24), "000000000000000100000000000000020000000000000003");
  EXPECT_EQ(slice_hex(empty, 73, 5), "644000000a");
  EXPECT_EQ(u32_at(empty, 78), 0u);

  PeerEntry p;
  p.node_id = NodeId{filled32(7)};
  p.node_name = "n";
  p.mesh_ip = Ipv4Address{0x0a000001};
  p.advertised_routes = {"192.168.7.9/24"};
  p.allowed_routes = {"1.2.3.4/0"};
  s.peers = {p};
  const auto one = peer_map_signing_bytes(s).value();
  // id32, text "n", ipv4, two id32, key epoch, no relays, no direct endpoints, then the routes.
  const std::size_t routes = 82 + 36 + 5 + 4 + 36 + 36 + 4 + 4 + 4;
  EXPECT_EQ(slice_hex(one, routes, 9), "00000001c0a8070018");
  EXPECT_EQ(slice_hex(one, routes + 9, 9), "000000010000000000");
  // Twelve more bytes follow the two route lists, so the size check also pins what comes after the
  // routes.
  EXPECT_EQ(one.size(), routes + 18 + 4 + 8);

  // Each case breaks one rule of the peer map and gives the exact text
  // display_wire_validation_error must show for it.
  struct Case {
    std::vector<Endpoint> direct;
    std::vector<std::string> advertised;
    std::vector<std::string> allowed;
    std::string error;
  };
  const Case cases[] = {
      {{{"a", "b"}, {"c", "d"}}, {"bad"}, {}, "v1 peer.direct_endpoints must be empty (got 2 entries)"},
      {{}, {"10.0.0.0/33"}, {}, "invalid CIDR in peer route: invalid IP address syntax"},
      {{}, {"10.0.0.0/8"}, {"10.0.0.0"}, "invalid CIDR in peer route: invalid IP address syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Copies the valid one-peer snapshot so each case changes only the three fields it sets.
    PeerMapSnapshot bad = s;
    bad.peers[0].direct_endpoints = c.direct;
    bad.peers[0].advertised_routes = c.advertised;
    bad.peers[0].allowed_routes = c.allowed;
    const auto r = peer_map_signing_bytes(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display_wire_validation_error(r.error()), c.error);
  }
}

TEST(SigningBytes, AclAndDirectEndpointLayouts) {
  // With an empty domain and no groups or rules, the 72 bytes are the 40-byte label prefix, 20
  // bytes of fixed fields, then zero lengths for domain, groups and rules.
  AclSnapshot acl{1, 2, "", {}, {}, filled64(0)};
  const auto empty = acl_snapshot_signing_bytes(acl);
  ASSERT_EQ(empty.size(), 72u);
  EXPECT_EQ(u32_at(empty, 0), 36u);
  EXPECT_EQ(std::string(empty.begin() + 4, empty.begin() + 40), kAclSnapshotSigningLabel);
  acl.mesh_domain = "m";
  acl.groups = {{"g", {"a", "bc"}}};
  AclRuleEncoded rule;
  rule.canonical = {0xee, 0xff};
  // via is set to show that only a rule's canonical bytes are signed; it never appears in the
  // expected hex.
  rule.via = "not signed";
  acl.rules = {rule};
  const auto full = acl_snapshot_signing_bytes(acl);
  // Offset 64 skips the label, the fixed fields and the domain's length, so the slice starts at
  // the domain text.
  EXPECT_EQ(slice_hex(full, 64, full.size() - 64),
            "6d"                                            // domain
            "00000001" "0000000167" "00000002" "0000000161" "000000026263"  // one group, two members
            "00000001" "00000002eeff");                     // one rule: its canonical bytes

  // The label is 48 bytes here, so the fixed fields run from 52 to 64 and the entry count sits at
  // 64.
  DirectEndpointSnapshot d{5, {}, filled64(0)};
  const auto none = direct_endpoint_snapshot_signing_bytes(d);
  ASSERT_EQ(none.size(), 68u);
  EXPECT_EQ(u32_at(none, 0), 48u);
  EXPECT_EQ(std::string(none.begin() + 4, none.begin() + 52), kDirectEndpointSigningLabel);
  EXPECT_EQ(u32_at(none, 64), 0u);
  // The candidate source is written as its text name, length 0x15 (21) then the characters; -5
  // becomes fffffffffffffffb and 90 becomes 0000005a.
  d.entries = {{NodeId{filled32(3)}, {{"", CandidateSource::ServerReflexiveStun, -5}}, 90}};
  const auto one = direct_endpoint_snapshot_signing_bytes(d);
  // Skipping 68 + 36 passes the header and the entry's length-prefixed node id, so the slice
  // starts at the endpoint count.
  EXPECT_EQ(slice_hex(one, 68 + 36, one.size() - 68 - 36),
            "00000001" "00000000" "00000015" + hex_of(std::span(reinterpret_cast<const std::uint8_t*>("server_reflexive_stun"), 21)) +
                "fffffffffffffffb" "0000005a");
}

// Different labels keep the signing bytes of different kinds apart; each label also carries the
// same prefix and suffix.
TEST(SigningBytes, LabelsAreDistinct) {
  EXPECT_NE(kRelayTicketSigningLabel, kAclSnapshotSigningLabel);
  for (const auto label : {kRelayTicketSigningLabel, kPeerMapSigningLabel, kAclSnapshotSigningLabel,
                           kDirectEndpointSigningLabel}) {
    EXPECT_TRUE(label.starts_with("trovane-") && label.ends_with("/v1")) << label;
  }
}

TEST(Signature, SignThenVerifyAndAnySignedChangeBreaksIt) {
  // A fixed seed gives the same key and, as Ed25519 is deterministic, the same signatures on every
  // run.
  const Ed25519SigningKey key(filled32(0x42));
  const Bytes32 pub = key.public_key();

  RelayTicket ticket{NodeId{filled32(1)}, filled32(2), "relay-1", 1700000600, 9, {}};
  sign_relay_ticket(ticket, key);
  EXPECT_TRUE(verify_relay_ticket(ticket, pub));
  // Each change flips one signed field, the signature itself included; every one must make
  // verification fail.
  const std::vector<void (*)(RelayTicket&)> ticket_changes = {
      [](RelayTicket& t) { t.node_id.bytes[0] ^= 1; },
      [](RelayTicket& t) { t.wireguard_public_key[31] ^= 1; },
      [](RelayTicket& t) { t.relay_id = "relay-2"; },
      [](RelayTicket& t) { t.expires_at_unix_seconds += 1; },
      [](RelayTicket& t) { t.peer_map_epoch += 1; },
      [](RelayTicket& t) { t.control_signature[0] ^= 1; },
  };
  for (std::size_t i = 0; i < ticket_changes.size(); ++i) {
    SCOPED_TRACE(i);
    // Works on a copy so each change is checked against the untouched signed ticket.
    RelayTicket changed = ticket;
    ticket_changes[i](changed);
    EXPECT_FALSE(verify_relay_ticket(changed, pub));
  }
  // A key that is no Ed25519 public key verifies nothing.
  EXPECT_FALSE(verify_relay_ticket(ticket, Bytes32{}));

  PeerEntry a;
  a.node_id = NodeId{filled32(1)};
  a.advertised_routes = {"10.1.2.3/16"};
  a.allowed_routes = {"10.1.0.0/16"};
  PeerEntry b = a;
  b.node_id = NodeId{filled32(2)};
  PeerMapSnapshot peers{1, 2, 3, Ipv4Network{0x64400000, 10}, {a, b}, {}};
  // The snapshot starts with an empty signature; signing returns a result that must hold a value
  // before verification means anything.
  ASSERT_TRUE(sign_peer_map(peers, key).has_value());
  EXPECT_TRUE(verify_peer_map(peers, pub));
  PeerMapSnapshot reordered = peers;
  // Peers are signed in list order, so swapping two of them changes the bytes.
  std::swap(reordered.peers[0], reordered.peers[1]);
  EXPECT_FALSE(verify_peer_map(reordered, pub));
  PeerMapSnapshot host_bits = peers;  // the route's host bits are not signed
  host_bits.peers[0].advertised_routes = {"10.1.0.0/16"};
  EXPECT_TRUE(verify_peer_map(host_bits, pub));
  PeerMapSnapshot pool = peers;
  // The pool prefix is signed, so /11 in place of /10 fails.
  pool.address_pool.prefix_len = 11;
  EXPECT_FALSE(verify_peer_map(pool, pub));

  AclRuleEncoded rule;
  rule.canonical = {1, 2, 3};
  AclSnapshot acl{4, 5, "mesh", {{"g", {"a", "b"}}}, {rule}, {}};
  sign_acl_snapshot(acl, key);
  EXPECT_TRUE(verify_acl_snapshot(acl, pub));
  AclSnapshot unsigned_member = acl;  // the readable members of a rule are not signed
  unsigned_member.rules[0].via = "gw";
  EXPECT_TRUE(verify_acl_snapshot(unsigned_member, pub));
  AclSnapshot members = acl;
  // Group members are signed in their order.
  std::swap(members.groups[0].members[0], members.groups[0].members[1]);
  EXPECT_FALSE(verify_acl_snapshot(members, pub));
  AclSnapshot canonical = acl;
  // A rule's canonical bytes are signed with their length, so one extra byte fails.
  canonical.rules[0].canonical.push_back(4);
  EXPECT_FALSE(verify_acl_snapshot(canonical, pub));

  DirectEndpointSnapshot direct{1, {{NodeId{filled32(1)}, {{"1.2.3.4:5", CandidateSource::SelfReported, 1}}, 90}}, {}};
  sign_direct_endpoint_snapshot(direct, key);
  EXPECT_TRUE(verify_direct_endpoint_snapshot(direct, pub));
  DirectEndpointSnapshot source = direct;
  // Only the candidate source changes, and that alone breaks the signature.
  source.entries[0].endpoints[0].source = CandidateSource::ServerReflexiveStun;
  EXPECT_FALSE(verify_direct_endpoint_snapshot(source, pub));
}

TEST(AclCanonical, ReproducesTheReferenceRules) {
  acl::AclRule cidr_rule;
  cidr_rule.from = {{acl::AclPrincipal::Kind::Node, "a"}};
  cidr_rule.to_kind = AclToKind::Cidr;
  cidr_rule.to = {{acl::AclDestination::Kind::Cidr, "", Ipv4Network{0x0a000000, 8}, 443}};
  cidr_rule.via = "gw";
  cidr_rule.protocols = {acl::AclProtocols::Kind::TcpUdp, {AclProtocol::Tcp}};
  const auto bytes = acl::acl_rule_canonical_bytes(cidr_rule);
  EXPECT_EQ(hex_of(bytes), "010000000001010000000100000000016100000001"
                           "0a00000008" "0101bb" "00000001000000026777");
  // The same bytes in base64url form; both encodings are pinned.
  EXPECT_EQ(commons::crypto::base64url_encode(bytes), "AQAAAAABAQAAAAEAAAAAAWEAAAABCgAAAAgBAbsAAAABAAAAAmd3");
  // Host bits never reach the bytes.
  acl::AclRule host_bits = cidr_rule;
  host_bits.to[0].network.address = 0x0a010203;
  EXPECT_EQ(acl::acl_rule_canonical_bytes(host_bits), bytes);
  acl::AclRule exit_rule = cidr_rule;
  exit_rule.to[0].network = Ipv4Network{0x01020304, 0};
  // Hex characters 42 to 51 are bytes 21 to 25, the destination's network and prefix; a /0 writes
  // them as zeros whatever the address.
  EXPECT_EQ(hex_of(acl::acl_rule_canonical_bytes(exit_rule)).substr(42, 10), "0000000000");
  // Each destination keeps its own layout whatever the rule's to kind says: a network is never
  // written as an (empty) name, so two rules with different networks never share bytes.
  acl::AclRule mislabelled = cidr_rule;
  mislabelled.to_kind = AclToKind::Node;
  // Only the first byte follows to_kind, 01 for Cidr and 00 for Node; the destination keeps its
  // network layout.
  EXPECT_EQ(hex_of(acl::acl_rule_canonical_bytes(mislabelled)), "00" + hex_of(bytes).substr(2));

  acl::AclRule echo;
  echo.from = {{acl::AclPrincipal::Kind::Group, "ops"}};
  echo.to = {{acl::AclDestination::Kind::Node, "db", {}, {}}};
  echo.protocols.kind = acl::AclProtocols::Kind::IcmpEcho;
  // The group and node names are written length-prefixed, and the destination has no port, so
  // where the CIDR rule had 01 then 01bb (443) this one has a single 00.
  EXPECT_EQ(hex_of(acl::acl_rule_canonical_bytes(echo)),
            "000100000000000000010100000003" "6f7073" "0000000100000002" "6462" "00" "00000000");
  // The wire-only value icmp-echo inside tcp_udp encodes as code 3.
  acl::AclRule odd;
  odd.protocols.values = {AclProtocol::IcmpEcho};
  // Only the first seven bytes are compared; they end with the code written for that protocol
  // value.
  EXPECT_EQ(hex_of(acl::acl_rule_canonical_bytes(odd)).substr(0, 14), "00000000000103");
}

}  // namespace
}  // namespace trovane::mesh::wire
