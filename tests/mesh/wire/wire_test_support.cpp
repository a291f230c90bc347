/*
 * Builds a list of control messages filled with edge values: the largest u64 and u32, negative and
 * extreme times, empty strings, text with quotes and newlines, and optional members both set and
 * unset. One node id and one candidate list are reused across several messages. The peer map and
 * ACL snapshot are built once and placed both on their own and inside the JoinResult. The list
 * ends with an Unknown message.
 */
#include "wire_test_support.hpp"

namespace trovane::mesh::wire::testing {

std::vector<ControlMessage> sample_messages() {
  const NodeId id{filled32(0xab)};
  PeerEntry peer;
  peer.node_id = id;
  peer.node_name = "n1";
  peer.mesh_ip = Ipv4Address{0x64400001};
  peer.ed25519_public_key = filled32(1);
  peer.wireguard_public_key = filled32(2);
  // The u32 maximum.
  peer.key_epoch = 4294967295u;
  peer.relay_endpoints = {{"r1", "relay.example:443"}};
  peer.advertised_routes = {"10.1.0.0/16"};
  peer.allowed_routes = {"10.1.0.0/16"};
  peer.capabilities = {"liveness_v1"};
  // A negative time, to exercise signed encoding.
  peer.last_seen_unix_seconds = -1;
  // The first field is the u64 maximum.
  PeerMapSnapshot peers{18446744073709551615ull, 2, 3, Ipv4Network{0x64400000, 10}, {peer}, filled64(7)};

  AclRuleEncoded rule;
  rule.from = {{WireAclPrincipal::Kind::Node, "a"}, {WireAclPrincipal::Kind::Group, "ops"}};
  rule.to_kind = AclToKind::Cidr;
  // The first destination sets port 443; the second leaves its optional port unset.
  rule.to = {{WireAclDestination::Kind::Cidr, "", "10.0.0.0/8", 443}, {WireAclDestination::Kind::Cidr, "", "10.2.0.0/16", {}}};
  rule.via = "gw";
  rule.protocols = {WireAclRuleProtocols::Kind::TcpUdp, {AclProtocol::Tcp, AclProtocol::Udp}};
  // The canonical bytes are arbitrary and need not match the rule's readable members; the second
  // rule's are empty.
  rule.canonical = {1, 2, 3};
  AclRuleEncoded echo;
  echo.to = {{WireAclDestination::Kind::Node, "db", "", {}}};
  echo.protocols.kind = WireAclRuleProtocols::Kind::IcmpEcho;
  echo.canonical = {};
  // The group "empty" has no members, so an empty member list is covered.
  AclSnapshot acl{5, 3, "mesh.example", {{"ops", {"a", "b"}}, {"empty", {}}}, {rule, echo}, filled64(9)};

  HeartbeatPathEntry full;
  full.node_id = "peer";
  full.mode = "direct";
  full.verified_endpoint = "1.2.3.4:5";
  full.candidate_count = 2;
  // The second source is free text, not one of the names used elsewhere.
  full.candidate_sources = {"self_reported", "anything"};
  full.verified_at_unix_seconds = -7;
  full.last_transition_reason = "probe";
  full.last_transition_at_unix_seconds = 8;
  full.wireguard_verified = true;
  full.qualification_endpoint = "q";
  full.qualification_successes = 255;
  full.qualification_first_success_at_unix_seconds = 9;
  full.last_pong_rtt_millis = 10;
  full.direct_trust_remaining_millis = 11;
  full.consecutive_direct_send_failures = 12;
  // The u64 maximum.
  full.direct_tx_bytes = 18446744073709551615ull;
  full.direct_rx_bytes = 14;
  full.relay_tx_bytes = 15;
  full.relay_rx_bytes = 16;
  full.direct_send_fallback_tx_bytes = 17;
  full.direct_send_fallback_tx_packets = 18;
  // Only node_id and mode are set; every other member keeps its default.
  HeartbeatPathEntry sparse;
  sparse.node_id = "x";
  sparse.mode = "relay";

  // The second address does not parse as an address and travels as plain text.
  const std::vector<ReportedDirectCandidate> candidates = {{CandidateSource::ServerReflexiveStun, "[::1]:5"},
                                                           {CandidateSource::SelfReported, "not an address"}};

  return {
      ControlMessage{Hello{7, "node-1", {"edge", "gateway"}, {"liveness_v1"}}},
      ControlMessage{Challenge{std::vector<std::uint8_t>(32, 0x5a), id, filled32(3), -100, {"direct_path_v1"}}},
      ControlMessage{Join{"tok\"en\n", filled32(4), filled64(5), filled32(6), {"10.0.0.0/24"}}},
      ControlMessage{Resume{id, filled64(1), filled32(2), 3, 18446744073709551615ull}},
      ControlMessage{JoinResult{id, Ipv4Address{0x0a000001}, ControlBindingMsg{"", id, filled32(8)}, peers, acl,
                                {{"a", "x:1"}, {"b", "y:2"}}}},
      ControlMessage{peers},
      ControlMessage{acl},
      ControlMessage{RelayTicket{id, filled32(2), "relay-1", INT64_MIN, 0, filled64(3)}},
      ControlMessage{Heartbeat{INT64_MAX, "", 4, {full, sparse}}},
      ControlMessage{RouteAdvertise{{}}},
      ControlMessage{Leave{""}},
      ControlMessage{Error{"ControlBusy", "ControlBusy", true}},
      ControlMessage{DirectEndpointSnapshot{
          9, {{id, {{"1.2.3.4:5", CandidateSource::ServerReflexiveStun, -5}, {"", CandidateSource::SelfReported, 0}}, 90},
              {NodeId{filled32(0xcd)}, {}, 4294967295u}},
          filled64(4)}},
      ControlMessage{ReportDirectEndpoints{candidates}},
      ControlMessage{DirectDiscoCallMeMaybe{id, NodeId{filled32(1)}, 77, candidates}},
      ControlMessage{LivenessUpdate{123, {{id, true, 5}, {NodeId{filled32(2)}, false, -5}}}},
      ControlMessage{Unknown{}},
  };
}

}  // namespace trovane::mesh::wire::testing
