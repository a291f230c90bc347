/*
 * Exercises the JSON control message codec end to end. Every kind must survive a frame round trip
 * byte for byte. Encoding is compact and writes every member. Decoding is lenient about member
 * order, unknown members, unknown tags and the positional array form. Refusals must reproduce
 * exact reader texts with byte offsets, and the defaults and null rules of heartbeats, ACL
 * snapshots and peer maps are pinned case by case. decode_error folds each decode into one
 * comparable string.
 */
#include <gtest/gtest.h>

#include <string>

#include "mesh/wire/encode.hpp"
#include "mesh/wire/frame.hpp"
#include "wire_test_support.hpp"

namespace trovane::mesh::wire {
namespace {

using testing::frame_of;
using testing::sample_messages;

// Gives "<decoded>" on success and the error text otherwise, so a body that should fail but
// decodes shows up as a plain mismatch.
std::string decode_error(std::string_view body) {
  auto m = decode_control_message(body);
  return m ? std::string("<decoded>") : m.error();
}

TEST(ControlMessage, EveryKindRoundTripsThroughItsFrame) {
  const auto messages = sample_messages();
  // sample_messages must give one message per kind in variant order. The index check ties message
  // i to alternative i, whose tag text names the trace and the expected "type" member.
  ASSERT_EQ(messages.size(), kControlMessageKinds);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& message = messages[i];
    ASSERT_EQ(message.body.index(), i);
    SCOPED_TRACE(control_message_tag_text(i));
    const auto frame = encode_control_frame(message);
    ASSERT_TRUE(frame.has_value());
    // A frame is a 4-byte length prefix followed by the JSON body, so the body starts at byte 4.
    const std::string json = frame->substr(4);
    EXPECT_TRUE(json.starts_with("{\"type\":\"" + std::string(control_message_tag_text(i)) + "\"")) << json;
    const auto decoded = decode_control_frame(std::span(reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message() << "\n" << json;
    EXPECT_EQ(*decoded, message) << json;
    // Writing what was read gives the same bytes.
    EXPECT_EQ(encode_control_message(*decoded), json);
  }
}

TEST(ControlMessage, WritesCompactJsonWithEveryMember) {
  EXPECT_EQ(encode_control_message(ControlMessage{Leave{""}}), R"({"type":"leave","reason":""})");
  EXPECT_EQ(encode_control_message(ControlMessage{Unknown{}}), R"({"type":"unknown"})");
  EXPECT_EQ(encode_control_message(ControlMessage{Hello{1, "n", {}, {}}}),
            R"({"type":"hello","protocol_version":1,"node_name":"n","roles":[],"capabilities":[]})");
  EXPECT_EQ(encode_control_message(ControlMessage{Error{"c", "", false}}),
            R"({"type":"error","code":"c","message":"","retryable":false})");
  // Only node_id and mode are set, yet every other member of the entry is still written: optionals
  // as null, counters as 0, flags as false.
  HeartbeatPathEntry entry;
  entry.node_id = "p";
  entry.mode = "m";
  EXPECT_EQ(encode_control_message(ControlMessage{Heartbeat{1, "", 2, {entry}}}),
            R"({"type":"heartbeat","unix_seconds":1,"observed_endpoint":"","network_generation":2,"path_summary":[)"
            R"({"node_id":"p","mode":"m","verified_endpoint":null,"candidate_count":0,"candidate_sources":[],)"
            R"("verified_at_unix_seconds":null,"last_transition_reason":null,"last_transition_at_unix_seconds":null,)"
            R"("wireguard_verified":false,"qualification_endpoint":null,"qualification_successes":0,)"
            R"("qualification_first_success_at_unix_seconds":null,"last_pong_rtt_millis":null,)"
            R"("direct_trust_remaining_millis":null,"consecutive_direct_send_failures":0,"direct_tx_bytes":0,)"
            R"("direct_rx_bytes":0,"relay_tx_bytes":0,"relay_rx_bytes":0,"direct_send_fallback_tx_bytes":0,)"
            R"("direct_send_fallback_tx_packets":0}]})");
  // ACL records leave out an absent via and port instead of writing null.
  AclRuleEncoded rule;
  // One destination naming node "db". Its port and the rule's via stay absent, which the null
  // check below relies on.
  rule.to = {{WireAclDestination::Kind::Node, "db", "", {}}};
  rule.protocols.kind = WireAclRuleProtocols::Kind::IcmpEcho;
  AclSnapshot acl{1, 2, "d", {}, {rule}, {}};
  const std::string json = encode_control_message(ControlMessage{acl});
  EXPECT_NE(json.find(R"("rules":[{"from":[],"to_kind":"node","to":[{"kind":"node","name":"db"}],)"
                      R"("protocols":{"kind":"icmp_echo"},"canonical":""}])"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("null"), std::string::npos);
}

TEST(ControlMessage, ReadsTypeAnywhereAndSkipsUnknownMembers) {
  // The tag comes last here, after an unknown member whose value nests objects, arrays and null.
  // That whole value is skipped and the tag is still found.
  const auto a = decode_control_message(R"({"reason":"bye","extra":{"x":[1,{"y":null}]},"type":"leave"})");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(*a, ControlMessage{Leave{"bye"}});
  // A tag spelled with escapes selects its kind; one that differs in case or by a space does not.
  EXPECT_EQ(*decode_control_message(R"({"type":"\u006ceave","reason":"r"})"), ControlMessage{Leave{"r"}});
  // A case difference, a trailing space, the literal tag "unknown" and a tag never seen all read
  // as Unknown rather than failing. The other members of such a body are not checked, whatever
  // their shape.
  for (const auto* body : {R"({"type":"Leave","reason":"r"})", R"({"type":"leave ","x":1})",
                           R"({"type":"unknown"})", R"({"type":"future_kind","anything":[{},[]]})"}) {
    SCOPED_TRACE(body);
    const auto m = decode_control_message(body);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(*m, ControlMessage{Unknown{}});
  }
}

TEST(ControlMessage, AcceptsThePositionalForm) {
  // The positional form is a JSON array: the tag first, then the members in declared order.
  EXPECT_EQ(*decode_control_message(R"(["leave","bye"])"), ControlMessage{Leave{"bye"}});
  // Trailing members may be left out: this Hello stops after roles, and its capabilities come out
  // empty.
  EXPECT_EQ(*decode_control_message(R"(["hello",1,"n",["edge"]])"), (ControlMessage{Hello{1, "n", {"edge"}, {}}}));
  // Two 64-character hex keys, the relay id, two integers (a negative one is accepted) and an
  // 86-character base64 signature. Upper-case hex is read, so the second key's "BB" pairs give 32
  // bytes of 0xbb.
  const std::string ticket = R"(["relay_ticket",")" + std::string(64, 'a') + R"(",")" + std::string(64, 'B') +
                             R"(","r",-1,0,")" + std::string(86, 'A') + R"("])";
  const auto m = decode_control_message(ticket);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(std::get<RelayTicket>(m->body).wireguard_public_key, testing::filled32(0xbb));
}

TEST(ControlMessage, NegotiatesKnownCapabilitiesSortedOnce) {
  // Only known names survive. The duplicate "liveness_v1" is kept once, "future_v9" and the
  // case-variant "Liveness_v1" are dropped, and the result is sorted.
  EXPECT_EQ(negotiate_capabilities({"liveness_v1", "future_v9", "direct_path_v1", "liveness_v1", "Liveness_v1"}),
            (std::vector<std::string>{"direct_path_v1", "liveness_v1"}));
  EXPECT_TRUE(negotiate_capabilities({}).empty());
}

TEST(ControlMessage, RefusesWithTheReaderTexts) {
  const std::string key(64, 'a');
  const std::string sig(86, 'A');
  struct Case {
    std::string body;
    std::string error;
  };
  // Offsets count from the start of the body. For example, `{"type":` is 8 bytes, so the 7 after
  // it is reported at offset 8, while a missing member of the message itself is reported at 0. A
  // positional length counts only the members after the tag, so ["leave"] has length 0. The 129th
  // '[' sits at offset 128, past the nesting limit. The 84 base64 characters of the short
  // signature decode to 84 × 3 / 4 = 63 bytes.
  const Case cases[] = {
      {"", "EOF while parsing a value at byte offset 0"},
      {R"({"type":"leave","reason":"r"} x)", "trailing characters at byte offset 30"},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded at byte offset 128"},
      {R"("leave")", "invalid type: string \"leave\", expected internally tagged enum ControlMessage at byte offset 0"},
      {"null", "invalid type: null, expected internally tagged enum ControlMessage at byte offset 0"},
      {"12", "invalid type: integer `12`, expected internally tagged enum ControlMessage at byte offset 0"},
      {R"({"reason":"r"})", "missing field `type` at byte offset 0"},
      {R"({"type":7})", "invalid type: integer `7`, expected a string at byte offset 8"},
      {R"({"type":null})", "invalid type: null, expected a string at byte offset 8"},
      {R"({"type":"leave"})", "missing field `reason` at byte offset 0"},
      {R"(["leave"])", "invalid length 0, expected struct Leave with 1 element at byte offset 0"},
      {R"(["leave","a","b"])", "invalid length 2, expected struct Leave with 1 element at byte offset 0"},
      {R"({"type":"hello","protocol_version":4294967296,"node_name":"n","roles":[]})",
       "invalid value: integer `4294967296`, expected u32 at byte offset 35"},
      {R"({"type":"hello","protocol_version":-1,"node_name":"n","roles":[]})",
       "invalid value: integer `-1`, expected u32 at byte offset 35"},
      {R"({"type":"hello","protocol_version":1.5,"node_name":"n","roles":[]})",
       "invalid type: floating point `1.5`, expected u32 at byte offset 35"},
      {R"({"type":"join","join_token":"t","ed25519_public_key":")" + key + R"(","challenge_signature":")" +
           std::string(84, 'A') + R"(","wireguard_public_key":")" + key + R"("})",
       "expected 64-byte signature, got 63 at byte offset 142"},
      {R"({"type":"resume","node_id":")" + key + R"(","challenge_signature":")" + sig +
           R"(","wireguard_public_key":")" + key + R"(","last_peer_map_epoch":1})",
       "missing field `last_acl_policy_epoch` at byte offset 0"},
      {R"({"type":"error","code":"c","retryable":"yes"})",
       "invalid type: string \"yes\", expected a boolean at byte offset 39"},
      {R"({"type":"route_advertise","advertised_routes":null})",
       "invalid type: null, expected a sequence at byte offset 46"},
      {R"({"type":"liveness_update","generated_at_unix_seconds":1,"peers":[{"node_id":")" + key +
           R"(","online":1,"last_seen_unix_seconds":1}]})",
       "invalid type: integer `1`, expected a boolean at byte offset 152"},
      {R"({"type":"heartbeat","unix_seconds":1,"network_generation":1,"path_summary":["x"]})",
       "invalid type: string \"x\", expected struct HeartbeatPathEntry at byte offset 76"},
      {R"({"type":"heartbeat","unix_seconds":1,"network_generation":1,"path_summary":[["a","b"]]})",
       "invalid length 15, expected struct HeartbeatPathEntry with 21 elements at byte offset 76"},
      {R"(["heartbeat",1,""])", "invalid length 2, expected struct Heartbeat with 4 elements at byte offset 0"},
      {R"(["relay_ticket",")" + key + R"(",")" + key + R"(","r",1,2])",
       "invalid length 5, expected struct RelayTicket with 6 elements at byte offset 0"},
      {R"(["relay_ticket",")" + key + R"(",")" + key + R"(","r",1,2,")" + sig + R"(",7])",
       "invalid length 7, expected struct RelayTicket with 6 elements at byte offset 0"},
      {R"({"type":"report_direct_endpoints","candidates":[{"source":"Self_reported","addr":"a"}]})",
       "unknown variant `Self_reported`, expected `self_reported` or `server_reflexive_stun` at byte offset 58"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 200));
    EXPECT_EQ(decode_error(c.body), c.error);
  }
}

TEST(ControlMessage, AppliesDefaultsAndNullRules) {
  // Every "AA" hex pair is 0xaa, so this key reads as 32 bytes of 0xaa, as checked below.
  const std::string key(64, 'A');
  // Absent optional lists become empty and are written back as [].
  auto hello = decode_control_message(R"({"type":"hello","protocol_version":1,"node_name":"n","roles":["edge"]})");
  ASSERT_TRUE(hello.has_value());
  EXPECT_TRUE(std::get<Hello>(hello->body).capabilities.empty());
  // A join that spells the routes member the route_advertise way gets no routes.
  auto join = decode_control_message(R"({"type":"join","join_token":"t","ed25519_public_key":")" + key +
                                     R"(","challenge_signature":")" + std::string(86, 'A') +
                                     R"(","wireguard_public_key":")" + key + R"(","advertised_routes":["1.0.0.0/8"]})");
  ASSERT_TRUE(join.has_value()) << join.error();
  EXPECT_TRUE(std::get<Join>(join->body).advertise_routes.empty());
  EXPECT_EQ(std::get<Join>(join->body).ed25519_public_key, testing::filled32(0xaa));
  // Heartbeat: a path entry with only the required members takes every default; a null optional
  // member reads as absent while a null in a defaulted string member is refused.
  auto hb = decode_control_message(
      R"({"type":"heartbeat","unix_seconds":-1,"network_generation":0,"path_summary":[{"node_id":"short","mode":"m",)"
      R"("verified_endpoint":null,"direct_tx_bytes":18446744073709551615,"direct_rx_bytes":0,"relay_tx_bytes":0,"relay_rx_bytes":0}]})");
  ASSERT_TRUE(hb.has_value()) << hb.error();
  const auto& entry = std::get<Heartbeat>(hb->body).path_summary.at(0);
  EXPECT_FALSE(entry.verified_endpoint.has_value());
  EXPECT_EQ(entry.direct_tx_bytes, 18446744073709551615ull);
  // observed_endpoint may be absent but not null; the prefix up to `"observed_endpoint":` is 57
  // bytes, so the null is reported at offset 57.
  EXPECT_EQ(decode_error(R"({"type":"heartbeat","unix_seconds":1,"observed_endpoint":null,"network_generation":1})"),
            "invalid type: null, expected a string at byte offset 57");
  EXPECT_EQ(decode_error(R"({"type":"heartbeat","network_generation":1})"), "missing field `unix_seconds` at byte offset 0");
  // 9223372036854775808 is one past the i64 maximum. It is reported at offset 35, the first byte
  // after `"unix_seconds":`.
  EXPECT_EQ(decode_error(R"({"type":"heartbeat","unix_seconds":9223372036854775808,"network_generation":1})"),
            "invalid value: integer `9223372036854775808`, expected i64 at byte offset 35");
}

TEST(AclSnapshotReader, FollowsTheDefaultsAndRefusals) {
  const std::string sig(86, 'A');
  // head is 84 bytes, so an offset of 93 in the cases below lies just past `"groups":` or
  // `"rules":[`.
  const std::string head = R"({"type":"acl_snapshot","acl_policy_epoch":1,"snapshot_batch_id":2,"mesh_domain":"d",)";
  const std::string tail = R"("control_signature":")" + sig + R"("})";
  // Only the required members: no groups, no rules.
  auto bare = decode_control_message(head + tail);
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_TRUE(std::get<AclSnapshot>(bare->body).groups.empty());
  // A rule with only canonical; echo with stray values; null via and port.
  auto rules = decode_control_message(
      head + R"("rules":[{"canonical":""},{"protocols":{"values":["tcp"],"kind":"icmp_echo"},"canonical":"AQ"},)" +
      R"({"via":null,"to":[{"name":"db","kind":"node","port":null},{"kind":"cidr","cidr":"bogus","port":65535}],)" +
      R"("protocols":{"kind":"tcp_udp","values":["icmp-echo"]},"canonical":"AQI"}],)" + tail);
  ASSERT_TRUE(rules.has_value()) << rules.error();
  const auto& r = std::get<AclSnapshot>(rules->body).rules;
  ASSERT_EQ(r.size(), 3u);
  // A rule holding only canonical "" equals a default-built rule, so every other member takes its
  // default.
  EXPECT_EQ(r[0], AclRuleEncoded{});
  EXPECT_EQ(r[1].protocols.kind, WireAclRuleProtocols::Kind::IcmpEcho);
  // Unpadded base64 "AQ" decodes to the single byte 1.
  EXPECT_EQ(r[1].canonical, std::vector<std::uint8_t>{1});
  EXPECT_FALSE(r[2].via.has_value());
  EXPECT_FALSE(r[2].to[0].port.has_value());
  // The cidr text is kept as sent, with no address check, and 65535, the top of u16, is accepted.
  EXPECT_EQ(r[2].to[1].cidr, "bogus");
  EXPECT_EQ(r[2].to[1].port, 65535);
  // Protocol values use the hyphen spelling, icmp-echo, while the protocols kind uses the
  // underscore spelling, icmp_echo.
  EXPECT_EQ(r[2].protocols.values, std::vector<AclProtocol>{AclProtocol::IcmpEcho});

  struct Case {
    std::string members;
    std::string error;
  };
  // Each case is spliced between head and tail. A missing member of a nested object is reported
  // where that object begins, e.g. 93 for the rule `{}`. Padded base64 is refused. Each icmp echo
  // spelling is refused where the other belongs, ports outside 0..65535 fail as u16, and to_kind
  // is matched case-sensitively.
  const Case cases[] = {
      {R"("groups":null,)", "invalid type: null, expected a sequence at byte offset 93"},
      {R"("rules":[{"canonical":"AQ="}],)", "invalid base64 padding at offset 2 at byte offset 106"},
      {R"("rules":[{}],)", "missing field `canonical` at byte offset 93"},
      {R"("rules":[{"canonical":"","protocols":{"kind":"tcp_udp"}}],)", "missing field `values` at byte offset 121"},
      {R"("rules":[{"canonical":"","protocols":{"kind":"icmp-echo"}}],)",
       "unknown variant `icmp-echo`, expected `tcp_udp` or `icmp_echo` at byte offset 121"},
      {R"("rules":[{"canonical":"","protocols":{"kind":"tcp_udp","values":["icmp_echo"]}}],)",
       "unknown variant `icmp_echo`, expected one of `tcp`, `udp`, `icmp-echo` at byte offset 149"},
      {R"("rules":[{"canonical":"","to":[{"kind":"node","name":"a","port":65536}]}],)",
       "invalid value: integer `65536`, expected u16 at byte offset 148"},
      {R"("rules":[{"canonical":"","to":[{"kind":"node","name":"a","port":-1}]}],)",
       "invalid value: integer `-1`, expected u16 at byte offset 148"},
      {R"("rules":[{"canonical":"","from":[{"name":"a"}]}],)", "missing field `kind` at byte offset 117"},
      {R"("rules":[{"canonical":"","from":["a"]}],)",
       "invalid type: string \"a\", expected internally tagged enum WireAclPrincipal at byte offset 117"},
      {R"("rules":[{"canonical":"","to_kind":"CIDR"}],)",
       "unknown variant `CIDR`, expected `node` or `cidr` at byte offset 119"},
      {R"("groups":[{"name":"g"}],)", "missing field `members` at byte offset 94"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    EXPECT_EQ(decode_error(head + c.members + tail), c.error);
  }
  // mesh_domain is missing as well, yet the error names acl_policy_epoch.
  EXPECT_EQ(decode_error(R"({"type":"acl_snapshot","snapshot_batch_id":2,"control_signature":")" + sig + "\"}"),
            "missing field `acl_policy_epoch` at byte offset 0");
}

TEST(PeerMapReader, ChecksAddressesAndDefaults) {
  const std::string key(64, 'a');
  const std::string sig(86, 'A');
  // Builds a peer_map_snapshot around one pool and one peer. The opening quote of the pool string
  // lands at byte 105.
  auto with_peer = [&](const std::string& pool, const std::string& peer) {
    return R"({"type":"peer_map_snapshot","peer_map_epoch":1,"acl_policy_epoch":2,"snapshot_batch_id":3,"address_pool":")" +
           pool + R"(","peers":[)" + peer + R"(],"control_signature":")" + sig + R"("})";
  };
  // A peer with every required member; extra is spliced in just before its closing brace.
  auto peer = [&](const std::string& mesh_ip, const std::string& extra) {
    return R"({"node_id":")" + key + R"(","node_name":"n","mesh_ip":")" + mesh_ip + R"(","ed25519_public_key":")" +
           key + R"(","wireguard_public_key":")" + key + R"(","key_epoch":1,"last_seen_unix_seconds":-1)" + extra + "}";
  };
  auto ok = decode_control_message(with_peer("100.64.1.2/10", peer("10.0.0.1", R"(,"direct_endpoints":[{"relay_id":"r","public_endpoint":"p"}])")));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  const auto& snapshot = std::get<PeerMapSnapshot>(ok->body);
  EXPECT_EQ(snapshot.address_pool, (Ipv4Network{0x64400000, 10}));
  EXPECT_EQ(snapshot.peers[0].direct_endpoints.size(), 1u);
  EXPECT_TRUE(snapshot.peers[0].capabilities.empty());

  // An octet above 255 in mesh_ip fails as IPv4 syntax. A pool with no prefix length, or one over
  // 32, fails as IP syntax at offset 105, where the pool string starts.
  EXPECT_EQ(decode_error(with_peer("100.64.0.0/10", peer("10.0.0.256", ""))), "invalid IPv4 address syntax at byte offset 234");
  EXPECT_EQ(decode_error(with_peer("100.64.0.0", peer("10.0.0.1", ""))), "invalid IP address syntax at byte offset 105");
  EXPECT_EQ(decode_error(with_peer("100.64.0.0/33", peer("10.0.0.1", ""))), "invalid IP address syntax at byte offset 105");
  std::string big_epoch = with_peer("0.0.0.0/0", peer("10.0.0.1", ""));
  // `"key_epoch":1` is 13 bytes. Replacing it with 4294967296, one past the u32 maximum, must be
  // refused at offset 431.
  big_epoch.replace(big_epoch.find("\"key_epoch\":1"), 13, "\"key_epoch\":4294967296");
  EXPECT_EQ(decode_error(big_epoch), "invalid value: integer `4294967296`, expected u32 at byte offset 431");
}

}  // namespace
}  // namespace trovane::mesh::wire
