/*
 * Serializes control-protocol messages and their nested records into compact JSON text, appended
 * to a string the caller owns. encode_control_message opens an object and writes a "type" member
 * chosen by the variant's active index. It then dispatches to the body overload for the active
 * alternative, which appends each member with a leading comma. Nested objects come either from
 * write_* helpers that open their own braces, or from write_nested, which reuses a body writer and
 * turns its leading comma into "{". Writers only append, so member order follows statement order,
 * and only write_nested changes an already written byte.
 */
#include "mesh/control/wire/encode.hpp"

#include "formats/json/writer.hpp"
#include "mesh/control/wire/field_codec.hpp"

namespace trovane::mesh::control::wire {
namespace {

using formats::json::write_bool;
using formats::json::write_i64;
using formats::json::write_key;
using formats::json::write_null;
using formats::json::write_string;
using formats::json::write_u64;

// Members after the first are preceded by a comma; `first` writes none.
void key(std::string& out, std::string_view name) {
  out.push_back(',');
  write_key(out, name);
}
// Used only directly after the caller has pushed "{", where no separator may appear.
void first_key(std::string& out, std::string_view name) { write_key(out, name); }

// Writes a JSON array by calling `each` on every item, with commas only between elements: items
// {"a","b"} give ["a","b"], and an empty vector gives [].
template <class T, class Fn>
void write_list(std::string& out, const std::vector<T>& items, Fn&& each) {
  out.push_back('[');
  bool first = true;
  for (const T& item : items) {
    if (!first) out.push_back(',');
    first = false;
    each(out, item);
  }
  out.push_back(']');
}

void write_strings(std::string& out, const std::vector<std::string>& items) {
  write_list(out, items, [](std::string& o, const std::string& s) { write_string(o, s); });
}

// Writes null for an empty optional; otherwise picks the writer at compile time from T, so a
// std::string becomes a JSON string, a signed integer goes through write_i64 and anything else
// through write_u64.
template <class T>
void write_optional(std::string& out, const std::optional<T>& value) {
  if (!value) {
    write_null(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    write_string(out, *value);
  } else if constexpr (std::is_signed_v<T>) {
    write_i64(out, *value);
  } else {
    write_u64(out, *value);
  }
}

// Declared ahead so that these overloads are visible from write_nested's definition, which comes
// before the DirectEndpointSnapshot body.
void body(std::string& out, const DirectEndpointSnapshot& s);
void body(std::string& out, const RelayTicket& t);
void body(std::string& out, const PeerMapSnapshot& s);
void body(std::string& out, const AclSnapshot& s);

// ---- bodies: the members after "type" (or after "{" for nested records) ----------------------

void body(std::string& out, const Hello& m) {
  // Each member statement is a built-in comma expression over two void calls, so the key and its
  // leading comma are always appended before the value; the first member here follows "type", so
  // it needs the comma too.
  key(out, "protocol_version"), write_u64(out, m.protocol_version);
  key(out, "node_name"), write_string(out, m.node_name);
  key(out, "roles"), write_strings(out, m.roles);
  key(out, "capabilities"), write_strings(out, m.capabilities);
}

void body(std::string& out, const Challenge& m) {
  key(out, "nonce"), write_base64url(out, m.nonce);
  key(out, "control_node_id"), write_hex32(out, m.control_node_id);
  key(out, "control_public_key"), write_hex32(out, m.control_public_key);
  key(out, "server_unix_seconds"), write_i64(out, m.server_unix_seconds);
  key(out, "capabilities"), write_strings(out, m.capabilities);
}

void body(std::string& out, const Join& m) {
  key(out, "join_token"), write_string(out, m.join_token);
  key(out, "ed25519_public_key"), write_hex32(out, m.ed25519_public_key);
  key(out, "challenge_signature"), write_base64url(out, m.challenge_signature);
  key(out, "wireguard_public_key"), write_hex32(out, m.wireguard_public_key);
  key(out, "advertise_routes"), write_strings(out, m.advertise_routes);
}

void body(std::string& out, const Resume& m) {
  key(out, "node_id"), write_hex32(out, m.node_id);
  key(out, "challenge_signature"), write_base64url(out, m.challenge_signature);
  key(out, "wireguard_public_key"), write_hex32(out, m.wireguard_public_key);
  key(out, "last_peer_map_epoch"), write_u64(out, m.last_peer_map_epoch);
  key(out, "last_acl_policy_epoch"), write_u64(out, m.last_acl_policy_epoch);
}

void write_endpoint(std::string& out, const Endpoint& e) {
  out.push_back('{');
  first_key(out, "relay_id"), write_string(out, e.relay_id);
  key(out, "public_endpoint"), write_string(out, e.public_endpoint);
  out.push_back('}');
}

// An entry with no endpoints of this kind is written as an empty array, never omitted.
void write_endpoints(std::string& out, const std::vector<Endpoint>& items) { write_list(out, items, write_endpoint); }

void write_control_binding(std::string& out, const ControlBindingMsg& b) {
  out.push_back('{');
  first_key(out, "join_endpoint"), write_string(out, b.join_endpoint);
  key(out, "control_node_id"), write_hex32(out, b.control_node_id);
  key(out, "control_public_key"), write_hex32(out, b.control_public_key);
  out.push_back('}');
}

void write_peer_entry(std::string& out, const PeerEntry& p) {
  out.push_back('{');
  first_key(out, "node_id"), write_hex32(out, p.node_id);
  key(out, "node_name"), write_string(out, p.node_name);
  key(out, "mesh_ip"), write_ipv4(out, p.mesh_ip);
  key(out, "ed25519_public_key"), write_hex32(out, p.ed25519_public_key);
  key(out, "wireguard_public_key"), write_hex32(out, p.wireguard_public_key);
  key(out, "key_epoch"), write_u64(out, p.key_epoch);
  key(out, "relay_endpoints"), write_endpoints(out, p.relay_endpoints);
  key(out, "direct_endpoints"), write_endpoints(out, p.direct_endpoints);
  key(out, "advertised_routes"), write_strings(out, p.advertised_routes);
  key(out, "allowed_routes"), write_strings(out, p.allowed_routes);
  key(out, "capabilities"), write_strings(out, p.capabilities);
  key(out, "last_seen_unix_seconds"), write_i64(out, p.last_seen_unix_seconds);
  out.push_back('}');
}

void body(std::string& out, const PeerMapSnapshot& s) {
  key(out, "peer_map_epoch"), write_u64(out, s.peer_map_epoch);
  key(out, "acl_policy_epoch"), write_u64(out, s.acl_policy_epoch);
  key(out, "snapshot_batch_id"), write_u64(out, s.snapshot_batch_id);
  // A bare comma separates the previous member from what write_address_pool appends; no key is
  // written at this point, so everything after the comma is that writer's output.
  out.push_back(','), write_address_pool(out, s.address_pool);
  key(out, "peers"), write_list(out, s.peers, write_peer_entry);
  // Same pattern for the signature, which is written last in the snapshot.
  out.push_back(','), write_control_signature(out, s.control_signature);
}

void write_principal(std::string& out, const WireAclPrincipal& p) {
  out.push_back('{');
  // Any kind other than Node is written as "group".
  first_key(out, "kind"), write_string(out, p.kind == WireAclPrincipal::Kind::Node ? "node" : "group");
  key(out, "name"), write_string(out, p.name);
  out.push_back('}');
}

// An absent port omits the "port" member entirely rather than writing null, unlike the optionals
// in write_path_entry; key() adds the comma because "kind" and its value always come first.
void write_acl_port(std::string& out, const std::optional<std::uint16_t>& port) {
  if (port) key(out, "port"), write_u64(out, *port);
}

void write_destination(std::string& out, const WireAclDestination& d) {
  out.push_back('{');
  // Node destinations carry "name"; every other kind is written as "cidr" with the cidr text, and
  // its name is not emitted.
  if (d.kind == WireAclDestination::Kind::Node) {
    first_key(out, "kind"), write_string(out, "node");
    key(out, "name"), write_string(out, d.name);
  } else {
    first_key(out, "kind"), write_string(out, "cidr");
    key(out, "cidr"), write_string(out, d.cidr);
  }
  write_acl_port(out, d.port);
  out.push_back('}');
}

void write_protocols(std::string& out, const WireAclRuleProtocols& p) {
  out.push_back('{');
  // ICMP echo is written with only its kind; any other kind becomes "tcp_udp" with its protocol
  // list turned into strings by acl_protocol_text.
  if (p.kind == WireAclRuleProtocols::Kind::IcmpEcho) {
    first_key(out, "kind"), write_string(out, "icmp_echo");
  } else {
    first_key(out, "kind"), write_string(out, "tcp_udp");
    key(out, "values"), write_list(out, p.values, [](std::string& o, AclProtocol v) { write_string(o, acl_protocol_text(v)); });
  }
  out.push_back('}');
}

void write_group(std::string& out, const AclGroupMsg& g) {
  out.push_back('{');
  first_key(out, "name"), write_string(out, g.name);
  key(out, "members"), write_strings(out, g.members);
  out.push_back('}');
}

void write_rule(std::string& out, const AclRuleEncoded& r) {
  out.push_back('{');
  first_key(out, "from"), write_list(out, r.from, write_principal);
  key(out, "to_kind"), write_string(out, acl_to_kind_text(r.to_kind));
  key(out, "to"), write_list(out, r.to, write_destination);
  // "via" appears only when set; when absent the member is dropped, so "protocols" directly
  // follows "to".
  if (r.via) key(out, "via"), write_string(out, *r.via);
  key(out, "protocols"), write_protocols(out, r.protocols);
  key(out, "canonical"), write_base64url(out, r.canonical);
  out.push_back('}');
}

void body(std::string& out, const AclSnapshot& s) {
  key(out, "acl_policy_epoch"), write_u64(out, s.acl_policy_epoch);
  key(out, "snapshot_batch_id"), write_u64(out, s.snapshot_batch_id);
  key(out, "mesh_domain"), write_string(out, s.mesh_domain);
  key(out, "groups"), write_list(out, s.groups, write_group);
  key(out, "rules"), write_list(out, s.rules, write_rule);
  out.push_back(','), write_control_signature(out, s.control_signature);
}

// Also reached through write_nested by write_relay_ticket, so its first member must keep the
// leading comma that write_nested overwrites.
void body(std::string& out, const RelayTicket& t) {
  key(out, "node_id"), write_hex32(out, t.node_id);
  key(out, "wireguard_public_key"), write_hex32(out, t.wireguard_public_key);
  key(out, "relay_id"), write_string(out, t.relay_id);
  key(out, "expires_at_unix_seconds"), write_i64(out, t.expires_at_unix_seconds);
  key(out, "peer_map_epoch"), write_u64(out, t.peer_map_epoch);
  out.push_back(','), write_control_signature(out, t.control_signature);
}

// Nested records reuse the body writers: open the object, drop the leading comma.
template <class T>
void write_nested(std::string& out, const T& record) {
  // Offset where body() writes its first byte; each of the four records passed here starts with
  // key(), so that byte is a comma. Keeping an offset rather than a pointer stays valid if body()
  // makes the string reallocate.
  const std::size_t at = out.size();
  body(out, record);
  // Example: after `"acl_snapshot":` the body appends `,"acl_policy_epoch":3,...`; overwriting the
  // comma and closing gives `"acl_snapshot":{"acl_policy_epoch":3,...}`.
  out[at] = '{';
  out.push_back('}');
}

// Both snapshots reuse their top-level body writers through write_nested, so their JSON shape
// matches the standalone writers at the end of this file; control_binding and the endpoint list
// use their own brace-writing helpers.
void body(std::string& out, const JoinResult& m) {
  key(out, "node_id"), write_hex32(out, m.node_id);
  key(out, "mesh_ip"), write_ipv4(out, m.mesh_ip);
  key(out, "control_binding"), write_control_binding(out, m.control_binding);
  key(out, "peer_map_snapshot"), write_nested(out, m.peer_map_snapshot);
  key(out, "acl_snapshot"), write_nested(out, m.acl_snapshot);
  key(out, "relay_endpoints"), write_endpoints(out, m.relay_endpoints);
}

// Unlike the ACL records, optional fields here are always emitted, as null when empty, so every
// path entry carries the same set of keys.
void write_path_entry(std::string& out, const HeartbeatPathEntry& e) {
  out.push_back('{');
  first_key(out, "node_id"), write_string(out, e.node_id);
  key(out, "mode"), write_string(out, e.mode);
  key(out, "verified_endpoint"), write_optional(out, e.verified_endpoint);
  key(out, "candidate_count"), write_u64(out, e.candidate_count);
  key(out, "candidate_sources"), write_strings(out, e.candidate_sources);
  key(out, "verified_at_unix_seconds"), write_optional(out, e.verified_at_unix_seconds);
  key(out, "last_transition_reason"), write_optional(out, e.last_transition_reason);
  key(out, "last_transition_at_unix_seconds"), write_optional(out, e.last_transition_at_unix_seconds);
  key(out, "wireguard_verified"), write_bool(out, e.wireguard_verified);
  key(out, "qualification_endpoint"), write_optional(out, e.qualification_endpoint);
  key(out, "qualification_successes"), write_u64(out, e.qualification_successes);
  key(out, "qualification_first_success_at_unix_seconds"),
      write_optional(out, e.qualification_first_success_at_unix_seconds);
  key(out, "last_pong_rtt_millis"), write_optional(out, e.last_pong_rtt_millis);
  key(out, "direct_trust_remaining_millis"), write_optional(out, e.direct_trust_remaining_millis);
  key(out, "consecutive_direct_send_failures"), write_u64(out, e.consecutive_direct_send_failures);
  key(out, "direct_tx_bytes"), write_u64(out, e.direct_tx_bytes);
  key(out, "direct_rx_bytes"), write_u64(out, e.direct_rx_bytes);
  key(out, "relay_tx_bytes"), write_u64(out, e.relay_tx_bytes);
  key(out, "relay_rx_bytes"), write_u64(out, e.relay_rx_bytes);
  key(out, "direct_send_fallback_tx_bytes"), write_u64(out, e.direct_send_fallback_tx_bytes);
  key(out, "direct_send_fallback_tx_packets"), write_u64(out, e.direct_send_fallback_tx_packets);
  out.push_back('}');
}

void body(std::string& out, const Heartbeat& m) {
  key(out, "unix_seconds"), write_i64(out, m.unix_seconds);
  key(out, "observed_endpoint"), write_string(out, m.observed_endpoint);
  key(out, "network_generation"), write_u64(out, m.network_generation);
  key(out, "path_summary"), write_list(out, m.path_summary, write_path_entry);
}

void body(std::string& out, const RouteAdvertise& m) {
  key(out, "advertised_routes"), write_strings(out, m.advertised_routes);
}

// A single member follows "type"; an empty reason is still written as a string.
void body(std::string& out, const Leave& m) { key(out, "reason"), write_string(out, m.reason); }

void body(std::string& out, const Error& m) {
  key(out, "code"), write_string(out, m.code);
  key(out, "message"), write_string(out, m.message);
  key(out, "retryable"), write_bool(out, m.retryable);
}

// Writes the "source" key with no leading comma; each caller decides whether a separator is
// needed.
void write_candidate_source(std::string& out, CandidateSource source) {
  write_key(out, "source");
  write_string(out, candidate_source_text(source));
}

void write_direct_candidate(std::string& out, const DirectCandidate& c) {
  out.push_back('{');
  first_key(out, "addr"), write_string(out, c.addr);
  // The comma is pushed here because "addr" precedes the source in this object.
  out.push_back(','), write_candidate_source(out, c.source);
  key(out, "observed_at_unix_seconds"), write_i64(out, c.observed_at_unix_seconds);
  out.push_back('}');
}

void write_direct_entry(std::string& out, const DirectEndpointEntry& e) {
  out.push_back('{');
  first_key(out, "node_id"), write_hex32(out, e.node_id);
  key(out, "endpoints"), write_list(out, e.endpoints, write_direct_candidate);
  key(out, "endpoint_ttl_seconds"), write_u64(out, e.endpoint_ttl_seconds);
  out.push_back('}');
}

void body(std::string& out, const DirectEndpointSnapshot& s) {
  key(out, "direct_endpoint_epoch"), write_u64(out, s.direct_endpoint_epoch);
  key(out, "entries"), write_list(out, s.entries, write_direct_entry);
  out.push_back(','), write_control_signature(out, s.control_signature);
}

void write_reported_candidate(std::string& out, const ReportedDirectCandidate& c) {
  out.push_back('{');
  // Source is the first member, so no comma precedes it; here "source" comes before "addr", the
  // reverse of write_direct_candidate.
  write_candidate_source(out, c.source);
  key(out, "addr"), write_string(out, c.addr);
  out.push_back('}');
}

void body(std::string& out, const ReportDirectEndpoints& m) {
  key(out, "candidates"), write_list(out, m.candidates, write_reported_candidate);
}

void body(std::string& out, const DirectDiscoCallMeMaybe& m) {
  key(out, "src_node_id"), write_hex32(out, m.src_node_id);
  key(out, "dst_node_id"), write_hex32(out, m.dst_node_id);
  key(out, "probe_generation"), write_u64(out, m.probe_generation);
  key(out, "candidates"), write_list(out, m.candidates, write_reported_candidate);
}

void write_liveness_peer(std::string& out, const LivenessPeerEntry& p) {
  out.push_back('{');
  first_key(out, "node_id"), write_hex32(out, p.node_id);
  key(out, "online"), write_bool(out, p.online);
  key(out, "last_seen_unix_seconds"), write_i64(out, p.last_seen_unix_seconds);
  out.push_back('}');
}

void body(std::string& out, const LivenessUpdate& m) {
  key(out, "generated_at_unix_seconds"), write_i64(out, m.generated_at_unix_seconds);
  key(out, "peers"), write_list(out, m.peers, write_liveness_peer);
}

// Unknown messages add no members, so their output is just the brace, the "type" member and the
// closing brace.
void body(std::string&, const Unknown&) {}

}  // namespace

// Appends to out without clearing it, so a message can follow existing buffer content. Example: a
// Leave with reason "x" becomes {"type":T,"reason":"x"}, where T is the tag text.
void encode_control_message(const ControlMessage& message, std::string& out) {
  out.push_back('{');
  write_key(out, "type");
  // The tag is looked up from the variant index, not from the alternative's type.
  write_string(out, control_message_tag_text(message.body.index()));
  // std::visit selects the body overload for the active alternative; each overload continues after
  // "type" by opening its members with a comma.
  std::visit([&](const auto& b) { body(out, b); }, message.body);
  out.push_back('}');
}

std::string encode_control_message(const ControlMessage& message) {
  std::string out;
  // 128 bytes is only a starting capacity; longer messages grow the string as usual.
  out.reserve(128);
  encode_control_message(message, out);
  return out;
}

// Standalone writers for records that are also embedded in messages: each appends the record as a
// complete braced object at the end of out, with no "type" member.
void write_relay_ticket(std::string& out, const RelayTicket& ticket) { write_nested(out, ticket); }
void write_peer_map_snapshot(std::string& out, const PeerMapSnapshot& snapshot) { write_nested(out, snapshot); }
void write_acl_snapshot(std::string& out, const AclSnapshot& snapshot) { write_nested(out, snapshot); }
void write_direct_endpoint_snapshot(std::string& out, const DirectEndpointSnapshot& snapshot) {
  write_nested(out, snapshot);
}

}  // namespace trovane::mesh::control::wire
