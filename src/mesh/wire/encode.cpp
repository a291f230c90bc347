/*
 * Writes control messages and their records as compact JSON, appended to a caller's buffer. The
 * value writers in `fields` are what the record descriptors of message_fields.hpp call for each
 * member, and the three tagged unions are written by hand with "kind" first.
 * encode_control_message opens an object, writes "type" from the body's variant index, adds the
 * body's members through its descriptor and closes the object. peer_entry_head with
 * finish_peer_entry, and peer_map_frame_parts, encode once with a placeholder and split the text,
 * so a changing last-seen time or a list of peers can be spliced in later.
 */
#include "mesh/wire/encode.hpp"

#include "commons/exit_status.hpp"
#include "formats/json/record_codec.hpp"
#include "formats/json/writer.hpp"
#include "mesh/wire/constants.hpp"
#include "mesh/wire/field_codec.hpp"
#include "mesh/wire/message_fields.hpp"

namespace trovane::mesh::wire {

namespace fields {

using formats::json::write_key;
using formats::json::write_record;
using formats::json::write_string;

void write_text(std::string& out, const std::string& text) { write_string(out, text); }
void write_key32(std::string& out, const Bytes32& key) { write_hex32(out, key); }
void write_node_id(std::string& out, const NodeId& id) { write_hex32(out, id); }
void write_candidate_source(std::string& out, const CandidateSource& source) {
  write_string(out, candidate_source_text(source));
}
void write_acl_to_kind(std::string& out, const AclToKind& kind) { write_string(out, acl_to_kind_text(kind)); }
void write_acl_protocol(std::string& out, const AclProtocol& protocol) {
  write_string(out, acl_protocol_text(protocol));
}

// The tagged unions: the tag first, then the members of its variant.
void write_principal(std::string& out, const WireAclPrincipal& p) {
  out.push_back('{');
  // The comma operator keeps each key and its value on one line; any kind other than Node is
  // written as "group".
  write_key(out, "kind"), write_string(out, p.kind == WireAclPrincipal::Kind::Node ? "node" : "group");
  out.push_back(','), write_key(out, "name"), write_string(out, p.name);
  out.push_back('}');
}

void write_destination(std::string& out, const WireAclDestination& d) {
  const bool node = d.kind == WireAclDestination::Kind::Node;
  out.push_back('{');
  write_key(out, "kind"), write_string(out, node ? "node" : "cidr");
  // The member's key follows the kind: a node destination gives "name" from d.name, any other
  // gives "cidr" from d.cidr, so only one of the two fields is ever written.
  out.push_back(','), write_key(out, node ? "name" : "cidr"), write_string(out, node ? d.name : d.cidr);
  // An absent port leaves no member at all, not a null.
  if (d.port) out.push_back(','), write_key(out, "port"), formats::json::write_u64(out, *d.port);
  out.push_back('}');
}

void write_protocols(std::string& out, const WireAclRuleProtocols& p) {
  out.push_back('{');
  // An ICMP echo rule has no "values" member; every other kind is written as "tcp_udp" with its
  // protocol list.
  if (p.kind == WireAclRuleProtocols::Kind::IcmpEcho) {
    write_key(out, "kind"), write_string(out, "icmp_echo");
  } else {
    write_key(out, "kind"), write_string(out, "tcp_udp");
    out.push_back(','), write_key(out, "values"), formats::json::write_list<&write_acl_protocol>(out, p.values);
  }
  out.push_back('}');
}

// Each record writer hands the whole object, braces included, to its descriptor, which calls the
// value writers above for the members.
void write_endpoint(std::string& out, const Endpoint& e) { write_record(out, kEndpoint, e); }
void write_control_binding(std::string& out, const ControlBindingMsg& b) { write_record(out, kControlBinding, b); }
void write_peer_entry(std::string& out, const PeerEntry& p) { write_record(out, kPeerEntry, p); }
void write_acl_group(std::string& out, const AclGroupMsg& g) { write_record(out, kAclGroup, g); }
void write_acl_rule(std::string& out, const AclRuleEncoded& r) { write_record(out, kAclRule, r); }
void write_direct_candidate(std::string& out, const DirectCandidate& c) { write_record(out, kDirectCandidate, c); }
void write_direct_entry(std::string& out, const DirectEndpointEntry& e) { write_record(out, kDirectEntry, e); }
void write_path_entry(std::string& out, const HeartbeatPathEntry& e) { write_record(out, kPathEntry, e); }
void write_reported_candidate(std::string& out, const ReportedDirectCandidate& c) {
  write_record(out, kReportedCandidate, c);
}
void write_liveness_peer(std::string& out, const LivenessPeerEntry& p) { write_record(out, kLivenessPeer, p); }

}  // namespace fields

namespace {

// The members of a message body, after "type".
template <class T, std::size_t N>
void members(std::string& out, const formats::json::Codec<T, N>& rec, const T& body) {
  // Only the members are written; encode_control_message supplies the braces and the leading
  // "type" member.
  formats::json::write_record_members(out, rec, body, true);
}

void body(std::string& out, const Hello& m) { members(out, fields::kHello, m); }
void body(std::string& out, const Challenge& m) { members(out, fields::kChallenge, m); }
void body(std::string& out, const Join& m) { members(out, fields::kJoin, m); }
void body(std::string& out, const Resume& m) { members(out, fields::kResume, m); }
void body(std::string& out, const JoinResult& m) { members(out, fields::kJoinResult, m); }
void body(std::string& out, const PeerMapSnapshot& m) { members(out, fields::kPeerMapSnapshot, m); }
void body(std::string& out, const AclSnapshot& m) { members(out, fields::kAclSnapshot, m); }
void body(std::string& out, const RelayTicket& m) { members(out, fields::kRelayTicket, m); }
void body(std::string& out, const Heartbeat& m) { members(out, fields::kHeartbeat, m); }
void body(std::string& out, const RouteAdvertise& m) { members(out, fields::kRouteAdvertise, m); }
void body(std::string& out, const Leave& m) { members(out, fields::kLeave, m); }
void body(std::string& out, const Error& m) { members(out, fields::kError, m); }
void body(std::string& out, const DirectEndpointSnapshot& m) { members(out, fields::kDirectSnapshot, m); }
void body(std::string& out, const ReportDirectEndpoints& m) { members(out, fields::kReportDirectEndpoints, m); }
void body(std::string& out, const DirectDiscoCallMeMaybe& m) { members(out, fields::kDisco, m); }
void body(std::string& out, const LivenessUpdate& m) { members(out, fields::kLivenessUpdate, m); }
// An Unknown body adds nothing, so its object holds "type" alone.
void body(std::string&, const Unknown&) {}

}  // namespace

void encode_control_message(const ControlMessage& message, std::string& out) {
  out.push_back('{');
  formats::json::write_key(out, "type");
  // The tag comes from the variant's index, so tag texts must follow the order of the alternatives
  // in ControlMessage's body.
  formats::json::write_string(out, control_message_tag_text(message.body.index()));
  // Overload resolution on the held alternative picks the matching body writer.
  std::visit([&](const auto& b) { body(out, b); }, message.body);
  out.push_back('}');
}

std::string encode_control_message(const ControlMessage& message) {
  std::string out;
  out.reserve(128);
  encode_control_message(message, out);
  return out;
}

// Unlike body(), these write a complete object with braces and no "type" member.
void write_relay_ticket(std::string& out, const RelayTicket& ticket) {
  formats::json::write_record(out, fields::kRelayTicket, ticket);
}
void write_peer_map_snapshot(std::string& out, const PeerMapSnapshot& snapshot) {
  formats::json::write_record(out, fields::kPeerMapSnapshot, snapshot);
}
void write_acl_snapshot(std::string& out, const AclSnapshot& snapshot) {
  formats::json::write_record(out, fields::kAclSnapshot, snapshot);
}
void write_direct_endpoint_snapshot(std::string& out, const DirectEndpointSnapshot& snapshot) {
  formats::json::write_record(out, fields::kDirectSnapshot, snapshot);
}
void write_liveness_peer_entry(std::string& out, const LivenessPeerEntry& entry) {
  fields::write_liveness_peer(out, entry);
}

std::string peer_entry_head(PeerEntry entry) {
  // The last-seen time is the entry's last member: written as 0, the text ends with that digit and
  // the brace, and everything before them does not depend on the time.
  constexpr std::string_view kEnd = "\"last_seen_unix_seconds\":0}";
  // Zeroing makes the text independent of the caller's time and guarantees the known ending
  // checked below.
  entry.last_seen_unix_seconds = 0;
  std::string out;
  fields::write_peer_entry(out, entry);
  // Fails if the descriptor no longer writes the last-seen time as its final member, since the cut
  // below would then remove the wrong bytes.
  if (!out.ends_with(kEnd)) commons::invariant_failure("peer entry JSON does not end with its last-seen time");
  // Drops the two characters "0}", so the head ends with `"last_seen_unix_seconds":`.
  out.resize(out.size() - 2);
  return out;
}

// Head, the decimal time, then the brace; a time of 42 gives `..."last_seen_unix_seconds":42}`,
// the same bytes write_peer_entry gives for that entry.
void finish_peer_entry(std::string& out, std::string_view head, std::int64_t last_seen_unix_seconds) {
  out += head;
  formats::json::write_i64(out, last_seen_unix_seconds);
  out.push_back('}');
}

PeerMapFrameParts peer_map_frame_parts(PeerMapSnapshot snapshot) {
  constexpr std::string_view kEmptyPeers = "\"peers\":[]";
  // With no peers the list is written as "[]", which the search below looks for.
  snapshot.peers.clear();
  PeerMapFrameParts parts;
  // Reserves kControlFramePrefix zero bytes at the front for the frame's length prefix, filled in
  // once the full size is known.
  parts.head.append(kControlFramePrefix, '\0');
  encode_control_message(ControlMessage{std::move(snapshot)}, parts.head);
  // Only the peers' list can hold this text: the members after it are the signature alone.
  const std::size_t at = parts.head.rfind(kEmptyPeers);
  if (at == std::string::npos) commons::invariant_failure("peer map JSON without its list of peers");
  // The split falls on the closing bracket: the searched text is 10 characters, so with at = 100
  // the '[' is at 108 and split = 109.
  const std::size_t split = at + kEmptyPeers.size() - 1;
  // The tail is copied before the head is shortened; in the other order the tail would be lost.
  parts.tail = parts.head.substr(split);
  parts.head.resize(split);
  return parts;
}

}  // namespace trovane::mesh::wire
