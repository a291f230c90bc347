/*
 * Decodes control-protocol JSON bodies into ControlMessage and reads standalone relay tickets.
 * read_control_message finds the "type" tag and maps it to a case with control_message_kind. It
 * then reads the remaining members through that message's constant Record table, and nested
 * members go through further tables and per-field readers: coded strings, enumerations, and the
 * three internally tagged unions inside ACL rules. Every tagged value is accepted in two forms.
 * One is an object, where the tag may sit anywhere and undeclared members are skipped. The other
 * is a positional array whose first element is the tag, with the rest read in table order.
 * decode_strict_checked_body parses with a key filter built from every table's member names.
 */
#include "mesh/control/wire/decode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "formats/json/parser.hpp"
#include "formats/record/enumeration.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"
#include "mesh/control/wire/field_codec.hpp"
#include "mesh/control/wire/frame.hpp"

namespace trovane::mesh::control::wire {

namespace record = formats::record;
using formats::ValueKind;
using record::ReadError;

namespace {

// Every table in this file skips undeclared object members, and ControlKeys relies on that.
constexpr auto kSkip = record::UnknownKeys::Skip;
// In the positional form, elements beyond a table's members are rejected.
constexpr auto kRejectSurplus = record::SurplusElements::Reject;

template <class T>
ReadResult<T> refuse(const Value& v, std::string message) {
  // The codec's own message becomes a custom error, placed at v unless a span is already set.
  ReadError err = record::errors::custom(std::move(message));
  err.set_span_if_none(v);
  return std::unexpected(std::move(err));
}

// A string member decoded by one of the field codecs; a non-string is the reader's type error.
template <class T, auto Decode>
ReadResult<T> read_coded(const Value& v) {
  // A non-string is an invalid type. A string that the codec rejects keeps the codec's text
  // through refuse.
  if (v.kind != ValueKind::String) return std::unexpected(record::errors::invalid_type(v, "a string"));
  auto decoded = Decode(v.text);
  if (!decoded) return refuse<T>(v, std::move(decoded).error());
  return T(std::move(*decoded));
}

// The bytes are carried as base64url text and decoded by decode_base64url_bytes.
ReadResult<std::vector<std::uint8_t>> read_bytes(const Value& v) {
  return read_coded<std::vector<std::uint8_t>, &decode_base64url_bytes>(v);
}
ReadResult<Ipv4Address> read_ipv4(const Value& v) { return read_coded<Ipv4Address, &decode_ipv4>(v); }
ReadResult<Ipv4Network> read_cidr(const Value& v) { return read_coded<Ipv4Network, &decode_cidr>(v); }

constexpr auto read_string = &record::read_string;
constexpr auto read_strings = &record::read_list<&record::read_string>;

// ---- enumerations -----------------------------------------------------------------------------

constexpr record::Enumeration<CandidateSource, 2> kCandidateSource{{{
    {"self_reported", CandidateSource::SelfReported},
    {"server_reflexive_stun", CandidateSource::ServerReflexiveStun},
}}};
// The text must exactly match one of the listed names, for example "server_reflexive_stun" gives
// ServerReflexiveStun.
ReadResult<CandidateSource> read_candidate_source(const Value& v) { return record::read_enum(kCandidateSource, v); }

constexpr record::Enumeration<AclToKind, 2> kAclToKind{{{{"node", AclToKind::Node}, {"cidr", AclToKind::Cidr}}}};
ReadResult<AclToKind> read_acl_to_kind(const Value& v) { return record::read_enum(kAclToKind, v); }

constexpr record::Enumeration<AclProtocol, 3> kAclProtocol{{{
    {"tcp", AclProtocol::Tcp},
    {"udp", AclProtocol::Udp},
    {"icmp-echo", AclProtocol::IcmpEcho},
}}};
// The protocol value is spelled "icmp-echo" with a hyphen, while the protocols union below uses
// the tag "icmp_echo" with an underscore; each text is matched exactly.
ReadResult<AclProtocol> read_acl_protocol(const Value& v) { return record::read_enum(kAclProtocol, v); }

// ---- internally tagged unions -----------------------------------------------------------------

// The tag of an internally tagged value: the member `tag_key` of an object (anywhere in it), or
// the first element of the positional form. `rest` receives the positional form's other elements.
ReadResult<std::string_view> read_tag(const Value& v, std::string_view tag_key, std::string_view union_name,
                                      Value* rest) {
  // An object is searched for tag_key, and a missing tag is missing_field. An array takes its
  // first element as the tag, and an empty array is invalid_length 0. Any other kind is an invalid
  // type named after the union.
  const Value* tag = nullptr;
  if (v.kind == ValueKind::Table) {
    tag = v.find(tag_key);
    if (!tag) {
      ReadError err = record::errors::missing_field(tag_key);
      err.set_span_if_none(v);
      return std::unexpected(std::move(err));
    }
  } else if (v.kind == ValueKind::Array) {
    if (v.items.empty()) {
      ReadError err = record::errors::invalid_length(0, union_name);
      err.set_span_if_none(v);
      return std::unexpected(std::move(err));
    }
    tag = &v.items.front();
    // rest is filled only for the array form. For objects it stays default-constructed, and
    // read_variant_members does not look at it.
    if (rest) {
      rest->kind = ValueKind::Array;
      rest->span = v.span;
      // Copies the remaining elements under the whole array's span, so ["hello", 1, "n", []]
      // leaves rest as [1, "n", []].
      rest->items.assign(v.items.begin() + 1, v.items.end());
    }
  } else {
    ReadError err = record::errors::invalid_type(v, union_name);
    err.set_span_if_none(v);
    return std::unexpected(std::move(err));
  }
  // A tag that is not a string fails, and its error carries the tag member's name as its first
  // key.
  if (tag->kind != ValueKind::String) {
    ReadError err = record::errors::invalid_type(*tag, "a string");
    err.set_span_if_none(*tag);
    err.push_key_front(tag_key);
    return std::unexpected(std::move(err));
  }
  // The view points into v's text, so it is valid only while v lives; every caller uses it right
  // away.
  return std::string_view(tag->text);
}

// Reads the variant's members from the object (the tag is skipped as undeclared) or from the
// positional form's remaining elements.
template <class T, std::size_t N>
ReadResult<T> read_variant_members(const record::Record<T, N>& rec, const Value& v, const Value& rest) {
  // An object is read by name, with the tag member skipped as undeclared. The array form reads
  // rest by position, in the order of the table.
  auto out = v.kind == ValueKind::Table ? record::read_table(rec, v) : record::read_array(rec, rest);
  // An error that carries no span of its own is placed at the whole tagged value.
  if (!out) out.error().set_span_if_none(v);
  return out;
}

ReadResult<std::size_t> tag_index(const Value& v, std::string_view tag, std::span<const std::string_view> names) {
  // The index is the tag's position in names. The callers use it to choose the table and, for
  // principals, cast it to the Kind enum.
  auto index = record::detail::variant_index_from_name(names, tag);
  if (!index) index.error().set_span_if_none(v);
  return index;
}

// ---- handshake records ------------------------------------------------------------------------

constexpr record::Record<Hello, 4> kHello{
    "struct Hello",
    {{
        record::required<&Hello::protocol_version, &record::read_u32>("protocol_version"),
        record::required<&Hello::node_name, read_string>("node_name"),
        record::required<&Hello::roles, read_strings>("roles"),
        record::defaulted<&Hello::capabilities, read_strings>("capabilities"),
    }},
    kSkip, kRejectSurplus};

// Keys and the node id are read as 32-byte hex and nonce as base64url; capabilities may be
// missing.
constexpr record::Record<Challenge, 5> kChallenge{
    "struct Challenge",
    {{
        record::required<&Challenge::nonce, &read_bytes>("nonce"),
        record::required<&Challenge::control_node_id, &read_node_id>("control_node_id"),
        record::required<&Challenge::control_public_key, &read_hex32>("control_public_key"),
        record::required<&Challenge::server_unix_seconds, &record::read_i64>("server_unix_seconds"),
        record::defaulted<&Challenge::capabilities, read_strings>("capabilities"),
    }},
    kSkip, kRejectSurplus};

// join_token is a plain string, and challenge_signature goes through the 64-byte signature codec.
constexpr record::Record<Join, 5> kJoin{
    "struct Join",
    {{
        record::required<&Join::join_token, read_string>("join_token"),
        record::required<&Join::ed25519_public_key, &read_hex32>("ed25519_public_key"),
        record::required<&Join::challenge_signature, &read_signature64>("challenge_signature"),
        record::required<&Join::wireguard_public_key, &read_hex32>("wireguard_public_key"),
        record::defaulted<&Join::advertise_routes, read_strings>("advertise_routes"),
    }},
    kSkip, kRejectSurplus};

// Both epochs are required, unlike the defaulted lists of Join.
constexpr record::Record<Resume, 5> kResume{
    "struct Resume",
    {{
        record::required<&Resume::node_id, &read_node_id>("node_id"),
        record::required<&Resume::challenge_signature, &read_signature64>("challenge_signature"),
        record::required<&Resume::wireguard_public_key, &read_hex32>("wireguard_public_key"),
        record::required<&Resume::last_peer_map_epoch, &record::read_u64>("last_peer_map_epoch"),
        record::required<&Resume::last_acl_policy_epoch, &record::read_u64>("last_acl_policy_epoch"),
    }},
    kSkip, kRejectSurplus};

// Used both for the relay_endpoints and direct_endpoints of a peer and for JoinResult's
// relay_endpoints.
constexpr record::Record<Endpoint, 2> kEndpoint{
    "struct Endpoint",
    {{
        record::required<&Endpoint::relay_id, read_string>("relay_id"),
        record::required<&Endpoint::public_endpoint, read_string>("public_endpoint"),
    }},
    kSkip, kRejectSurplus};

constexpr auto read_endpoints = &record::read_list<&read_endpoint>;

constexpr record::Record<ControlBindingMsg, 3> kControlBinding{
    "struct ControlBindingMsg",
    {{
        record::required<&ControlBindingMsg::join_endpoint, read_string>("join_endpoint"),
        record::required<&ControlBindingMsg::control_node_id, &read_node_id>("control_node_id"),
        record::required<&ControlBindingMsg::control_public_key, &read_hex32>("control_public_key"),
    }},
    kSkip, kRejectSurplus};
// A control_binding nested inside JoinResult is read through this.
ReadResult<ControlBindingMsg> read_control_binding(const Value& v) { return record::read(kControlBinding, v); }

// ---- peer map ---------------------------------------------------------------------------------

constexpr record::Record<PeerEntry, 12> kPeerEntry{
    "struct PeerEntry",
    {{
        record::required<&PeerEntry::node_id, &read_node_id>("node_id"),
        record::required<&PeerEntry::node_name, read_string>("node_name"),
        record::required<&PeerEntry::mesh_ip, &read_ipv4>("mesh_ip"),
        record::required<&PeerEntry::ed25519_public_key, &read_hex32>("ed25519_public_key"),
        record::required<&PeerEntry::wireguard_public_key, &read_hex32>("wireguard_public_key"),
        record::required<&PeerEntry::key_epoch, &record::read_u32>("key_epoch"),
        record::defaulted<&PeerEntry::relay_endpoints, read_endpoints>("relay_endpoints"),
        record::defaulted<&PeerEntry::direct_endpoints, read_endpoints>("direct_endpoints"),
        record::defaulted<&PeerEntry::advertised_routes, read_strings>("advertised_routes"),
        record::defaulted<&PeerEntry::allowed_routes, read_strings>("allowed_routes"),
        record::defaulted<&PeerEntry::capabilities, read_strings>("capabilities"),
        record::required<&PeerEntry::last_seen_unix_seconds, &record::read_i64>("last_seen_unix_seconds"),
    }},
    kSkip, kRejectSurplus};
// Each element of a snapshot's peers goes through this.
ReadResult<PeerEntry> read_peer_entry(const Value& v) { return record::read(kPeerEntry, v); }

// address_pool is read as a CIDR. The signature is only decoded here, not checked.
constexpr record::Record<PeerMapSnapshot, 6> kPeerMapSnapshot{
    "struct PeerMapSnapshot",
    {{
        record::required<&PeerMapSnapshot::peer_map_epoch, &record::read_u64>("peer_map_epoch"),
        record::required<&PeerMapSnapshot::acl_policy_epoch, &record::read_u64>("acl_policy_epoch"),
        record::required<&PeerMapSnapshot::snapshot_batch_id, &record::read_u64>("snapshot_batch_id"),
        record::required<&PeerMapSnapshot::address_pool, &read_cidr>("address_pool"),
        record::required<&PeerMapSnapshot::peers, &record::read_list<&read_peer_entry>>("peers"),
        record::required<&PeerMapSnapshot::control_signature, &read_signature64>("control_signature"),
    }},
    kSkip, kRejectSurplus};

// ---- ACL snapshot -----------------------------------------------------------------------------

struct NamedMembers {
  // One shape serves both principal variants, since each carries only a name.
  std::string name;
};
// This table and kPrincipalGroup read the same "name" member and differ only in the name used in
// errors.
constexpr record::Record<NamedMembers, 1> kPrincipalNode{"struct variant WireAclPrincipal::Node",
                                                         {{record::required<&NamedMembers::name, read_string>("name")}},
                                                         kSkip, kRejectSurplus};
constexpr record::Record<NamedMembers, 1> kPrincipalGroup{
    "struct variant WireAclPrincipal::Group", {{record::required<&NamedMembers::name, read_string>("name")}}, kSkip,
    kRejectSurplus};

// {"kind": "group", "name": "ops"} gives index 1 and so the Group kind named "ops". The positional
// ["node", "a"] reads "a" from rest as the name.
ReadResult<WireAclPrincipal> read_principal(const Value& v) {
  static constexpr std::array<std::string_view, 2> kNames{"node", "group"};
  Value rest;
  auto tag = read_tag(v, "kind", "internally tagged enum WireAclPrincipal", &rest);
  if (!tag) return std::unexpected(std::move(tag).error());
  auto index = tag_index(v, *tag, kNames);
  if (!index) return std::unexpected(std::move(index).error());
  auto members = read_variant_members(*index == 0 ? kPrincipalNode : kPrincipalGroup, v, rest);
  if (!members) return std::unexpected(std::move(members).error());
  // The cast requires Kind's order to match kNames: node first, then group.
  return WireAclPrincipal{static_cast<WireAclPrincipal::Kind>(*index), std::move(members->name)};
}

// text holds the node name or the CIDR, depending on the variant.
struct DestinationMembers {
  std::string text;
  std::optional<std::uint16_t> port;
};
// The Node variant reads "name" and the Cidr variant reads "cidr"; both take an optional 16-bit
// port.
constexpr record::Record<DestinationMembers, 2> kDestinationNode{
    "struct variant WireAclDestination::Node",
    {{
        record::required<&DestinationMembers::text, read_string>("name"),
        record::optional<&DestinationMembers::port, &record::read_u16>("port"),
    }},
    kSkip, kRejectSurplus};
constexpr record::Record<DestinationMembers, 2> kDestinationCidr{
    "struct variant WireAclDestination::Cidr",
    {{
        record::required<&DestinationMembers::text, read_string>("cidr"),
        record::optional<&DestinationMembers::port, &record::read_u16>("port"),
    }},
    kSkip, kRejectSurplus};

// The tag selects one of the two destination tables the same way read_principal does.
ReadResult<WireAclDestination> read_destination(const Value& v) {
  static constexpr std::array<std::string_view, 2> kNames{"node", "cidr"};
  Value rest;
  auto tag = read_tag(v, "kind", "internally tagged enum WireAclDestination", &rest);
  if (!tag) return std::unexpected(std::move(tag).error());
  auto index = tag_index(v, *tag, kNames);
  if (!index) return std::unexpected(std::move(index).error());
  auto members = read_variant_members(*index == 0 ? kDestinationNode : kDestinationCidr, v, rest);
  if (!members) return std::unexpected(std::move(members).error());
  WireAclDestination d;
  d.kind = static_cast<WireAclDestination::Kind>(*index);
  (d.kind == WireAclDestination::Kind::Node ? d.name : d.cidr) = std::move(members->text);
  d.port = members->port;
  return d;
}

// The list of protocols that the tcp_udp variant carries.
struct ProtocolValues {
  std::vector<AclProtocol> values;
};
constexpr record::Record<ProtocolValues, 1> kTcpUdp{
    "struct variant WireAclRuleProtocols::TcpUdp",
    {{record::required<&ProtocolValues::values, &record::read_list<&read_acl_protocol>>("values")}},
    kSkip, kRejectSurplus};

ReadResult<WireAclRuleProtocols> read_protocols(const Value& v) {
  static constexpr std::array<std::string_view, 2> kNames{"tcp_udp", "icmp_echo"};
  Value rest;
  auto tag = read_tag(v, "kind", "internally tagged enum WireAclRuleProtocols", &rest);
  if (!tag) return std::unexpected(std::move(tag).error());
  auto index = tag_index(v, *tag, kNames);
  if (!index) return std::unexpected(std::move(index).error());
  // icmp_echo carries no members: nothing beyond the tag is read for it.
  if (*index == 1) return WireAclRuleProtocols{WireAclRuleProtocols::Kind::IcmpEcho, {}};
  auto members = read_variant_members(kTcpUdp, v, rest);
  if (!members) return std::unexpected(std::move(members).error());
  return WireAclRuleProtocols{WireAclRuleProtocols::Kind::TcpUdp, std::move(members->values)};
}

// Both the group name and its members list are required.
constexpr record::Record<AclGroupMsg, 2> kAclGroup{
    "struct AclGroupMsg",
    {{
        record::required<&AclGroupMsg::name, read_string>("name"),
        record::required<&AclGroupMsg::members, read_strings>("members"),
    }},
    kSkip, kRejectSurplus};
ReadResult<AclGroupMsg> read_acl_group(const Value& v) { return record::read(kAclGroup, v); }

// Every member except canonical is defaulted or optional; canonical is base64url bytes.
constexpr record::Record<AclRuleEncoded, 6> kAclRule{
    "struct AclRuleEncoded",
    {{
        record::defaulted<&AclRuleEncoded::from, &record::read_list<&read_principal>>("from"),
        record::defaulted<&AclRuleEncoded::to_kind, &read_acl_to_kind>("to_kind"),
        record::defaulted<&AclRuleEncoded::to, &record::read_list<&read_destination>>("to"),
        record::optional<&AclRuleEncoded::via, read_string>("via"),
        record::defaulted<&AclRuleEncoded::protocols, &read_protocols>("protocols"),
        record::required<&AclRuleEncoded::canonical, &read_bytes>("canonical"),
    }},
    kSkip, kRejectSurplus};
ReadResult<AclRuleEncoded> read_acl_rule(const Value& v) { return record::read(kAclRule, v); }

// groups and rules may be absent. Each rule goes through kAclRule and its union readers.
constexpr record::Record<AclSnapshot, 6> kAclSnapshot{
    "struct AclSnapshot",
    {{
        record::required<&AclSnapshot::acl_policy_epoch, &record::read_u64>("acl_policy_epoch"),
        record::required<&AclSnapshot::snapshot_batch_id, &record::read_u64>("snapshot_batch_id"),
        record::required<&AclSnapshot::mesh_domain, read_string>("mesh_domain"),
        record::defaulted<&AclSnapshot::groups, &record::read_list<&read_acl_group>>("groups"),
        record::defaulted<&AclSnapshot::rules, &record::read_list<&read_acl_rule>>("rules"),
        record::required<&AclSnapshot::control_signature, &read_signature64>("control_signature"),
    }},
    kSkip, kRejectSurplus};

// ---- join result and the small bodies ----------------------------------------------------------

constexpr record::Record<JoinResult, 6> kJoinResult{
    "struct JoinResult",
    {{
        record::required<&JoinResult::node_id, &read_node_id>("node_id"),
        record::required<&JoinResult::mesh_ip, &read_ipv4>("mesh_ip"),
        record::required<&JoinResult::control_binding, &read_control_binding>("control_binding"),
        record::required<&JoinResult::peer_map_snapshot, &read_peer_map_snapshot>("peer_map_snapshot"),
        record::required<&JoinResult::acl_snapshot, &read_acl_snapshot>("acl_snapshot"),
        record::defaulted<&JoinResult::relay_endpoints, read_endpoints>("relay_endpoints"),
    }},
    kSkip, kRejectSurplus};

// advertised_routes is required even though it is a list.
constexpr record::Record<RouteAdvertise, 1> kRouteAdvertise{
    "struct RouteAdvertise", {{record::required<&RouteAdvertise::advertised_routes, read_strings>("advertised_routes")}},
    kSkip, kRejectSurplus};

constexpr record::Record<Leave, 1> kLeave{"struct Leave", {{record::required<&Leave::reason, read_string>("reason")}},
                                          kSkip, kRejectSurplus};

// message may be absent, but code and retryable are required.
constexpr record::Record<Error, 3> kError{
    "struct Error",
    {{
        record::required<&Error::code, read_string>("code"),
        record::defaulted<&Error::message, read_string>("message"),
        record::required<&Error::retryable, &record::read_bool>("retryable"),
    }},
    kSkip, kRejectSurplus};

// ---- relay ticket -----------------------------------------------------------------------------

constexpr record::Record<RelayTicket, 6> kRelayTicket{
    "struct RelayTicket",
    {{
        record::required<&RelayTicket::node_id, &read_node_id>("node_id"),
        record::required<&RelayTicket::wireguard_public_key, &read_hex32>("wireguard_public_key"),
        record::required<&RelayTicket::relay_id, read_string>("relay_id"),
        record::required<&RelayTicket::expires_at_unix_seconds, &record::read_i64>("expires_at_unix_seconds"),
        record::required<&RelayTicket::peer_map_epoch, &record::read_u64>("peer_map_epoch"),
        record::required<&RelayTicket::control_signature, &read_signature64>("control_signature"),
    }},
    kSkip, kRejectSurplus};

// ---- direct endpoints and session reports ----------------------------------------------------

constexpr record::Record<DirectCandidate, 3> kDirectCandidate{
    "struct DirectCandidate",
    {{
        record::required<&DirectCandidate::addr, read_string>("addr"),
        record::required<&DirectCandidate::source, &read_candidate_source>("source"),
        record::required<&DirectCandidate::observed_at_unix_seconds, &record::read_i64>("observed_at_unix_seconds"),
    }},
    kSkip, kRejectSurplus};
// Positional order is addr, source, then the time. ReportedDirectCandidate below uses source
// first.
ReadResult<DirectCandidate> read_direct_candidate(const Value& v) { return record::read(kDirectCandidate, v); }

// The endpoint TTL is read as a u32.
constexpr record::Record<DirectEndpointEntry, 3> kDirectEntry{
    "struct DirectEndpointEntry",
    {{
        record::required<&DirectEndpointEntry::node_id, &read_node_id>("node_id"),
        record::required<&DirectEndpointEntry::endpoints, &record::read_list<&read_direct_candidate>>("endpoints"),
        record::required<&DirectEndpointEntry::endpoint_ttl_seconds, &record::read_u32>("endpoint_ttl_seconds"),
    }},
    kSkip, kRejectSurplus};
ReadResult<DirectEndpointEntry> read_direct_entry(const Value& v) { return record::read(kDirectEntry, v); }

// The entries and the signature are required, and the signature is only decoded here.
constexpr record::Record<DirectEndpointSnapshot, 3> kDirectSnapshot{
    "struct DirectEndpointSnapshot",
    {{
        record::required<&DirectEndpointSnapshot::direct_endpoint_epoch, &record::read_u64>("direct_endpoint_epoch"),
        record::required<&DirectEndpointSnapshot::entries, &record::read_list<&read_direct_entry>>("entries"),
        record::required<&DirectEndpointSnapshot::control_signature, &read_signature64>("control_signature"),
    }},
    kSkip, kRejectSurplus};

using HPE = HeartbeatPathEntry;
// Of the 21 members, only node_id, mode and the four direct and relay byte counters are required.
// The rest are defaulted or optional, and qualification_successes is limited to 0..255 through
// read_u8.
constexpr record::Record<HPE, 21> kPathEntry{
    "struct HeartbeatPathEntry",
    {{
        record::required<&HPE::node_id, read_string>("node_id"),
        record::required<&HPE::mode, read_string>("mode"),
        record::optional<&HPE::verified_endpoint, read_string>("verified_endpoint"),
        record::defaulted<&HPE::candidate_count, &record::read_u64>("candidate_count"),
        record::defaulted<&HPE::candidate_sources, read_strings>("candidate_sources"),
        record::optional<&HPE::verified_at_unix_seconds, &record::read_i64>("verified_at_unix_seconds"),
        record::optional<&HPE::last_transition_reason, read_string>("last_transition_reason"),
        record::optional<&HPE::last_transition_at_unix_seconds, &record::read_i64>("last_transition_at_unix_seconds"),
        record::defaulted<&HPE::wireguard_verified, &record::read_bool>("wireguard_verified"),
        record::optional<&HPE::qualification_endpoint, read_string>("qualification_endpoint"),
        record::defaulted<&HPE::qualification_successes, &read_u8>("qualification_successes"),
        record::optional<&HPE::qualification_first_success_at_unix_seconds, &record::read_i64>(
            "qualification_first_success_at_unix_seconds"),
        record::optional<&HPE::last_pong_rtt_millis, &record::read_u64>("last_pong_rtt_millis"),
        record::optional<&HPE::direct_trust_remaining_millis, &record::read_u64>("direct_trust_remaining_millis"),
        record::defaulted<&HPE::consecutive_direct_send_failures, &record::read_u32>("consecutive_direct_send_failures"),
        record::required<&HPE::direct_tx_bytes, &record::read_u64>("direct_tx_bytes"),
        record::required<&HPE::direct_rx_bytes, &record::read_u64>("direct_rx_bytes"),
        record::required<&HPE::relay_tx_bytes, &record::read_u64>("relay_tx_bytes"),
        record::required<&HPE::relay_rx_bytes, &record::read_u64>("relay_rx_bytes"),
        record::defaulted<&HPE::direct_send_fallback_tx_bytes, &record::read_u64>("direct_send_fallback_tx_bytes"),
        record::defaulted<&HPE::direct_send_fallback_tx_packets, &record::read_u64>("direct_send_fallback_tx_packets"),
    }},
    kSkip, kRejectSurplus};
ReadResult<HPE> read_path_entry(const Value& v) { return record::read(kPathEntry, v); }

// path_summary may be absent; each of its entries goes through kPathEntry.
constexpr record::Record<Heartbeat, 4> kHeartbeat{
    "struct Heartbeat",
    {{
        record::required<&Heartbeat::unix_seconds, &record::read_i64>("unix_seconds"),
        record::defaulted<&Heartbeat::observed_endpoint, read_string>("observed_endpoint"),
        record::required<&Heartbeat::network_generation, &record::read_u64>("network_generation"),
        record::defaulted<&Heartbeat::path_summary, &record::read_list<&read_path_entry>>("path_summary"),
    }},
    kSkip, kRejectSurplus};

// Positional order is source then addr, the reverse of DirectCandidate's first two members.
constexpr record::Record<ReportedDirectCandidate, 2> kReportedCandidate{
    "struct ReportedDirectCandidate",
    {{
        record::required<&ReportedDirectCandidate::source, &read_candidate_source>("source"),
        record::required<&ReportedDirectCandidate::addr, read_string>("addr"),
    }},
    kSkip, kRejectSurplus};
ReadResult<ReportedDirectCandidate> read_reported_candidate(const Value& v) {
  return record::read(kReportedCandidate, v);
}
// Shared by ReportDirectEndpoints and DirectDiscoCallMeMaybe.
constexpr auto read_reported_candidates = &record::read_list<&read_reported_candidate>;

constexpr record::Record<ReportDirectEndpoints, 1> kReportDirectEndpoints{
    "struct ReportDirectEndpoints",
    {{record::required<&ReportDirectEndpoints::candidates, read_reported_candidates>("candidates")}}, kSkip,
    kRejectSurplus};

// Both node ids are 32-byte hex, and candidates is required.
constexpr record::Record<DirectDiscoCallMeMaybe, 4> kDisco{
    "struct DirectDiscoCallMeMaybe",
    {{
        record::required<&DirectDiscoCallMeMaybe::src_node_id, &read_node_id>("src_node_id"),
        record::required<&DirectDiscoCallMeMaybe::dst_node_id, &read_node_id>("dst_node_id"),
        record::required<&DirectDiscoCallMeMaybe::probe_generation, &record::read_u64>("probe_generation"),
        record::required<&DirectDiscoCallMeMaybe::candidates, read_reported_candidates>("candidates"),
    }},
    kSkip, kRejectSurplus};

constexpr record::Record<LivenessPeerEntry, 3> kLivenessPeer{
    "struct LivenessPeerEntry",
    {{
        record::required<&LivenessPeerEntry::node_id, &read_node_id>("node_id"),
        record::required<&LivenessPeerEntry::online, &record::read_bool>("online"),
        record::required<&LivenessPeerEntry::last_seen_unix_seconds, &record::read_i64>("last_seen_unix_seconds"),
    }},
    kSkip, kRejectSurplus};
// Each entry of LivenessUpdate's peers list goes through this.
ReadResult<LivenessPeerEntry> read_liveness_peer(const Value& v) { return record::read(kLivenessPeer, v); }

constexpr record::Record<LivenessUpdate, 2> kLivenessUpdate{
    "struct LivenessUpdate",
    {{
        record::required<&LivenessUpdate::generated_at_unix_seconds, &record::read_i64>("generated_at_unix_seconds"),
        record::required<&LivenessUpdate::peers, &record::read_list<&read_liveness_peer>>("peers"),
    }},
    kSkip, kRejectSurplus};

// ---- the envelope -----------------------------------------------------------------------------

template <class T, std::size_t N>
ReadResult<ControlMessage> body(const record::Record<T, N>& rec, const Value& v, const Value& rest) {
  // The members are read as T, and in_place_type puts them in the ControlMessageBody alternative
  // of that exact type.
  auto b = read_variant_members(rec, v, rest);
  if (!b) return std::unexpected(std::move(b).error());
  return ControlMessage{ControlMessageBody(std::in_place_type<T>, std::move(*b))};
}

}  // namespace

// The text is decoded by decode_hex32, and its rejection message becomes the error.
ReadResult<Bytes32> read_hex32(const Value& v) { return read_coded<Bytes32, &decode_hex32>(v); }

// A node id is the 32 bytes of the hex text, wrapped as they are.
ReadResult<NodeId> read_node_id(const Value& v) {
  auto bytes = read_hex32(v);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return NodeId{*bytes};
}

ReadResult<Bytes64> read_signature64(const Value& v) { return read_coded<Bytes64, &decode_signature64>(v); }

// 255 is accepted, 256 is an invalid value, and "5" is an invalid type.
ReadResult<std::uint8_t> read_u8(const Value& v) {
  if (v.kind != ValueKind::Integer) return std::unexpected(record::errors::invalid_type(v, "u8"));
  const auto u = v.integer.to_u64();
  if (!u || *u > 255) return std::unexpected(record::errors::invalid_value(v, "u8"));
  return static_cast<std::uint8_t>(*u);
}

// Public entry points for tables that other readers also use, such as JoinResult's snapshots.
ReadResult<Endpoint> read_endpoint(const Value& v) { return record::read(kEndpoint, v); }
ReadResult<PeerMapSnapshot> read_peer_map_snapshot(const Value& v) { return record::read(kPeerMapSnapshot, v); }
ReadResult<AclSnapshot> read_acl_snapshot(const Value& v) { return record::read(kAclSnapshot, v); }
ReadResult<RelayTicket> read_relay_ticket_value(const Value& v) { return record::read(kRelayTicket, v); }
ReadResult<DirectEndpointSnapshot> read_direct_endpoint_snapshot(const Value& v) {
  return record::read(kDirectSnapshot, v);
}

ReadResult<ControlMessage> read_control_message(const Value& v) {
  Value rest;
  auto tag = read_tag(v, "type", "internally tagged enum ControlMessage", &rest);
  if (!tag) return std::unexpected(std::move(tag).error());
  // Cases 0..15 pair each kind with its table. Any other result gives Unknown without reading
  // further members, so a body with an unrecognized type decodes without error.
  switch (control_message_kind(*tag)) {
    case 0: return body(kHello, v, rest);
    case 1: return body(kChallenge, v, rest);
    case 2: return body(kJoin, v, rest);
    case 3: return body(kResume, v, rest);
    case 4: return body(kJoinResult, v, rest);
    case 5: return body(kPeerMapSnapshot, v, rest);
    case 6: return body(kAclSnapshot, v, rest);
    case 7: return body(kRelayTicket, v, rest);
    case 8: return body(kHeartbeat, v, rest);
    case 9: return body(kRouteAdvertise, v, rest);
    case 10: return body(kLeave, v, rest);
    case 11: return body(kError, v, rest);
    case 12: return body(kDirectSnapshot, v, rest);
    case 13: return body(kReportDirectEndpoints, v, rest);
    case 14: return body(kDisco, v, rest);
    case 15: return body(kLivenessUpdate, v, rest);
    default: return ControlMessage{Unknown{}};
  }
}

// Only the offset is appended, and the key path is not: a message m at offset 40 reads "m at byte
// offset 40".
std::string json_error_text(const ReadError& error) {
  if (!error.span) return error.message;
  return fmt::format("{} at byte offset {}", error.message, error.span->begin);
}

namespace {

std::expected<ControlMessage, std::string> decode_body(std::string_view body, const formats::json::ParseOptions& options) {
  // A syntax error keeps the parser's message, while reader errors go through json_error_text.
  auto tree = formats::json::parse(body, options);
  if (!tree) return std::unexpected(tree.error().message());
  auto message = read_control_message(*tree);
  if (!message) return std::unexpected(json_error_text(message.error()));
  return std::move(*message);
}

}  // namespace

// Default parse options, so every member is kept.
std::expected<ControlMessage, std::string> decode_control_message(std::string_view body) { return decode_body(body, {}); }

namespace {

// Every member name that some record of the protocol reads, grouped by length. Every record skips
// undeclared members, so a member no record declares is never read: the parser checks it without
// building it, and a hostile body hidden in one costs no more than reading past it. A lookup
// compares the key with the few names of its length, first byte first: no hashing, and nothing
// outside this small table is touched, so a body of a hundred thousand keys stays cheap.
class ControlKeys {
 public:
  ControlKeys() {
    // "type" and "kind" are tag keys that read_tag looks up, not members of any table, so they are
    // added by hand.
    add("type");
    add("kind");
    // This list must name every table in this file. Members of a table left out would be dropped
    // under decode_strict_checked_body and then read as missing.
    for (const record::RecordDesc& rec : {
      kHello.desc(),
      kChallenge.desc(),
      kJoin.desc(),
      kResume.desc(),
      kEndpoint.desc(),
      kControlBinding.desc(),
      kPeerEntry.desc(),
      kPeerMapSnapshot.desc(),
      kPrincipalNode.desc(),
      kPrincipalGroup.desc(),
      kDestinationNode.desc(),
      kDestinationCidr.desc(),
      kTcpUdp.desc(),
      kAclGroup.desc(),
      kAclRule.desc(),
      kAclSnapshot.desc(),
      kJoinResult.desc(),
      kRouteAdvertise.desc(),
      kLeave.desc(),
      kError.desc(),
      kRelayTicket.desc(),
      kDirectCandidate.desc(),
      kDirectEntry.desc(),
      kDirectSnapshot.desc(),
      kPathEntry.desc(),
      kHeartbeat.desc(),
      kReportedCandidate.desc(),
      kReportDirectEndpoints.desc(),
      kDisco.desc(),
      kLivenessPeer.desc(),
      kLivenessUpdate.desc(),
         }) {
      // A name that occurs in several tables, such as node_id, is stored once.
      for (std::size_t i = 0; i < rec.count; ++i) add(rec.fields[i].name);
    }
  }

  bool contains(std::string_view key) const {
    // Empty keys and keys longer than the longest name fail at once. Otherwise only names of the
    // same length are compared: "nonce" is checked against the five-byte names alone, first byte
    // before the full comparison.
    if (key.empty() || key.size() >= by_length_.size()) return false;
    for (std::string_view name : by_length_[key.size()]) {
      if (name[0] == key[0] && name == key) return true;
    }
    return false;
  }

 private:
  // The outer vector is indexed by length and grows to fit; empty names are ignored, which matches
  // contains.
  void add(std::string_view name) {
    if (name.empty()) return;
    if (name.size() >= by_length_.size()) by_length_.resize(name.size() + 1);
    auto& names = by_length_[name.size()];
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }

  // Index n holds the distinct names of n bytes, stored as views rather than copies.
  std::vector<std::vector<std::string_view>> by_length_;
};

bool is_control_key(std::string_view key) {
  // Built on the first call; C++ makes that initialization run once, even across threads.
  static const ControlKeys keys;
  return keys.contains(key);
}

}  // namespace

// Duplicate keys are not checked, and the parser keeps only members whose names pass
// is_control_key.
std::expected<ControlMessage, std::string> decode_strict_checked_body(std::string_view body) {
  formats::json::ParseOptions options;
  options.check_duplicate_keys = false;
  options.keep_member = &is_control_key;
  return decode_body(body, options);
}

// A standalone ticket has no "type" tag and is read straight through kRelayTicket, with the same
// error texts as decode_control_message.
std::expected<RelayTicket, std::string> read_relay_ticket(std::string_view json) {
  auto tree = formats::json::parse(json);
  if (!tree) return std::unexpected(tree.error().message());
  auto ticket = read_relay_ticket_value(*tree);
  if (!ticket) return std::unexpected(json_error_text(ticket.error()));
  return std::move(*ticket);
}

}  // namespace trovane::mesh::control::wire
