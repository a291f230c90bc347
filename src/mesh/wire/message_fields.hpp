/*
 * Declares the value readers and writers, then builds one constexpr json::codec per control record
 * out of them. Each codec names its C++ type, a label, an ordered list of member descriptors and
 * the two policies kSkip and kRejectSurplus. Each descriptor binds one struct member to its JSON
 * key, a reader and a writer, and marks it required, defaulted or optional. Nested records are
 * reached through reader and writer functions, not the codec constants themselves. A list member
 * wraps its element reader in record::read_list and its element writer in json::write_list.
 */
#pragma once

// Every control record's members, declared once: wire name, presence, reader and writer, in wire
// order. The decoder (decode.cpp) and the encoder (encode.cpp) both run from these descriptors. The
// internally tagged unions of the ACL records (principal, destination, protocols) have their own
// reader and writer, since their members depend on the tag.

#include <string>
#include <type_traits>
#include <vector>

#include "formats/json/record_codec.hpp"
#include "formats/json/writer.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"
#include "mesh/wire/decode.hpp"
#include "mesh/wire/encode.hpp"
#include "mesh/wire/field_codec.hpp"
#include "mesh/wire/messages.hpp"

namespace trovane::mesh::wire::fields {

namespace json = formats::json;
namespace record = formats::record;

// ---- value readers (decode.cpp) ---------------------------------------------------------------

ReadResult<std::vector<std::uint8_t>> read_bytes(const Value& v);
ReadResult<Ipv4Address> read_ipv4(const Value& v);
ReadResult<Ipv4Network> read_cidr(const Value& v);
ReadResult<CandidateSource> read_candidate_source(const Value& v);
ReadResult<AclToKind> read_acl_to_kind(const Value& v);
ReadResult<WireAclPrincipal> read_principal(const Value& v);
ReadResult<WireAclDestination> read_destination(const Value& v);
ReadResult<WireAclRuleProtocols> read_protocols(const Value& v);
// Readers for records nested inside other records; the list-valued members below reach them
// through record::read_list.
ReadResult<ControlBindingMsg> read_control_binding(const Value& v);
ReadResult<PeerEntry> read_peer_entry(const Value& v);
ReadResult<AclGroupMsg> read_acl_group(const Value& v);
ReadResult<AclRuleEncoded> read_acl_rule(const Value& v);
ReadResult<DirectCandidate> read_direct_candidate(const Value& v);
ReadResult<DirectEndpointEntry> read_direct_entry(const Value& v);
ReadResult<HeartbeatPathEntry> read_path_entry(const Value& v);
ReadResult<ReportedDirectCandidate> read_reported_candidate(const Value& v);
ReadResult<LivenessPeerEntry> read_liveness_peer(const Value& v);

// These constants already hold function pointers, so descriptors pass them without &.
// record::read_list<f> builds a list reader from the element reader f.
inline constexpr auto read_string = &record::read_string;
inline constexpr auto read_strings = &record::read_list<&record::read_string>;
inline constexpr auto read_endpoints = &record::read_list<&read_endpoint>;
// Shared by ReportDirectEndpoints and DirectDiscoCallMeMaybe, whose candidates lists use the same
// element record.
inline constexpr auto read_reported_candidates = &record::read_list<&read_reported_candidate>;

// ---- value writers (encode.cpp) ---------------------------------------------------------------

void write_text(std::string& out, const std::string& text);
// Every 32-byte key member below is written by write_key32 and read back by read_hex32.
void write_key32(std::string& out, const Bytes32& key);
// Every node id member pairs write_node_id with read_node_id, except HeartbeatPathEntry's node_id,
// which is plain text.
void write_node_id(std::string& out, const NodeId& id);
void write_candidate_source(std::string& out, const CandidateSource& source);
void write_acl_to_kind(std::string& out, const AclToKind& kind);
void write_acl_protocol(std::string& out, const AclProtocol& protocol);
void write_principal(std::string& out, const WireAclPrincipal& principal);
void write_destination(std::string& out, const WireAclDestination& destination);
void write_protocols(std::string& out, const WireAclRuleProtocols& protocols);
void write_endpoint(std::string& out, const Endpoint& endpoint);
void write_control_binding(std::string& out, const ControlBindingMsg& binding);
void write_peer_entry(std::string& out, const PeerEntry& peer);
void write_acl_group(std::string& out, const AclGroupMsg& group);
void write_acl_rule(std::string& out, const AclRuleEncoded& rule);
void write_direct_candidate(std::string& out, const DirectCandidate& candidate);
void write_direct_entry(std::string& out, const DirectEndpointEntry& entry);
void write_path_entry(std::string& out, const HeartbeatPathEntry& entry);
void write_reported_candidate(std::string& out, const ReportedDirectCandidate& candidate);
void write_liveness_peer(std::string& out, const LivenessPeerEntry& peer);

// write_u64 serves every unsigned member, including those read as u32 or u8, so encoding never
// narrows; the narrower widths appear only on the read side. Like the reader constants, these hold
// function pointers, which is why descriptors pass write_u64 bare but &write_text with &.
inline constexpr auto write_u64 = &formats::json::write_u64;
inline constexpr auto write_i64 = &formats::json::write_i64;
inline constexpr auto write_bool = &formats::json::write_bool;
// Every byte-string member (nonce, signatures, canonical rule bytes) is written through this alias
// as base64url text.
inline constexpr auto write_bytes = &write_base64url;
inline constexpr auto write_strings = json::write_list<&write_text>;
inline constexpr auto write_endpoints = json::write_list<&write_endpoint>;
inline constexpr auto write_reported_candidates = json::write_list<&write_reported_candidate>;

// ---- the records ------------------------------------------------------------------------------

constexpr auto kSkip = record::UnknownKeys::Skip;
// Every codec in this file passes kSkip and kRejectSurplus, so changing either constant changes
// the policy of every record at once.
constexpr auto kRejectSurplus = record::SurplusElements::Reject;

// protocol_version is read as u32 but written with write_u64; roles is required while capabilities
// is defaulted.
inline constexpr auto kHello =
    json::codec<Hello>("struct Hello",
                       {
                           json::required<&Hello::protocol_version, &record::read_u32, write_u64>("protocol_version"),
                           json::required<&Hello::node_name, read_string, &write_text>("node_name"),
                           json::required<&Hello::roles, read_strings, write_strings>("roles"),
                           json::defaulted<&Hello::capabilities, read_strings, write_strings>("capabilities"),
                       },
                       kSkip, kRejectSurplus);

// The nonce has no fixed length at this layer (read_bytes yields a vector), unlike the control
// key, which goes through the 32-byte reader.
inline constexpr auto kChallenge = json::codec<Challenge>(
    "struct Challenge",
    {
        json::required<&Challenge::nonce, &read_bytes, write_bytes>("nonce"),
        json::required<&Challenge::control_node_id, &read_node_id, &write_node_id>("control_node_id"),
        json::required<&Challenge::control_public_key, &read_hex32, &write_key32>("control_public_key"),
        json::required<&Challenge::server_unix_seconds, &record::read_i64, write_i64>("server_unix_seconds"),
        json::defaulted<&Challenge::capabilities, read_strings, write_strings>("capabilities"),
    },
    kSkip, kRejectSurplus);

// challenge_signature is read by read_signature64 but written by write_bytes. A round trip
// therefore needs read_signature64 to accept the base64url text write_base64url produces; the same
// pairing recurs for every control_signature below.
inline constexpr auto kJoin = json::codec<Join>(
    "struct Join",
    {
        json::required<&Join::join_token, read_string, &write_text>("join_token"),
        json::required<&Join::ed25519_public_key, &read_hex32, &write_key32>("ed25519_public_key"),
        json::required<&Join::challenge_signature, &read_signature64, write_bytes>("challenge_signature"),
        json::required<&Join::wireguard_public_key, &read_hex32, &write_key32>("wireguard_public_key"),
        json::defaulted<&Join::advertise_routes, read_strings, write_strings>("advertise_routes"),
    },
    kSkip, kRejectSurplus);

// Both epochs are full u64 values and required; the node is named by node_id through read_node_id,
// and Resume has no join token member.
inline constexpr auto kResume = json::codec<Resume>(
    "struct Resume",
    {
        json::required<&Resume::node_id, &read_node_id, &write_node_id>("node_id"),
        json::required<&Resume::challenge_signature, &read_signature64, write_bytes>("challenge_signature"),
        json::required<&Resume::wireguard_public_key, &read_hex32, &write_key32>("wireguard_public_key"),
        json::required<&Resume::last_peer_map_epoch, &record::read_u64, write_u64>("last_peer_map_epoch"),
        json::required<&Resume::last_acl_policy_epoch, &record::read_u64, write_u64>("last_acl_policy_epoch"),
    },
    kSkip, kRejectSurplus);

// Both members go through read_string, so relay_id and public_endpoint are plain text here; no
// address form is checked by this codec.
inline constexpr auto kEndpoint =
    json::codec<Endpoint>("struct Endpoint",
                          {
                              json::required<&Endpoint::relay_id, read_string, &write_text>("relay_id"),
                              json::required<&Endpoint::public_endpoint, read_string, &write_text>("public_endpoint"),
                          },
                          kSkip, kRejectSurplus);

// join_endpoint is read as plain text, while the node id and public key go through their dedicated
// readers.
inline constexpr auto kControlBinding = json::codec<ControlBindingMsg>(
    "struct ControlBindingMsg",
    {
        json::required<&ControlBindingMsg::join_endpoint, read_string, &write_text>("join_endpoint"),
        json::required<&ControlBindingMsg::control_node_id, &read_node_id, &write_node_id>("control_node_id"),
        json::required<&ControlBindingMsg::control_public_key, &read_hex32, &write_key32>("control_public_key"),
    },
    kSkip, kRejectSurplus);

// mesh_ip goes through the IPv4 reader and writer, and key_epoch is read as u32. The five list
// members are defaulted, while last_seen_unix_seconds, the final member, is required.
// estimated_json_size in frame.cpp guesses 640 bytes per entry.
inline constexpr auto kPeerEntry = json::codec<PeerEntry>(
    "struct PeerEntry",
    {
        json::required<&PeerEntry::node_id, &read_node_id, &write_node_id>("node_id"),
        json::required<&PeerEntry::node_name, read_string, &write_text>("node_name"),
        json::required<&PeerEntry::mesh_ip, &read_ipv4, &write_ipv4>("mesh_ip"),
        json::required<&PeerEntry::ed25519_public_key, &read_hex32, &write_key32>("ed25519_public_key"),
        json::required<&PeerEntry::wireguard_public_key, &read_hex32, &write_key32>("wireguard_public_key"),
        json::required<&PeerEntry::key_epoch, &record::read_u32, write_u64>("key_epoch"),
        json::defaulted<&PeerEntry::relay_endpoints, read_endpoints, write_endpoints>("relay_endpoints"),
        json::defaulted<&PeerEntry::direct_endpoints, read_endpoints, write_endpoints>("direct_endpoints"),
        json::defaulted<&PeerEntry::advertised_routes, read_strings, write_strings>("advertised_routes"),
        json::defaulted<&PeerEntry::allowed_routes, read_strings, write_strings>("allowed_routes"),
        json::defaulted<&PeerEntry::capabilities, read_strings, write_strings>("capabilities"),
        json::required<&PeerEntry::last_seen_unix_seconds, &record::read_i64, write_i64>("last_seen_unix_seconds"),
    },
    kSkip, kRejectSurplus);

// peers is required here, whereas AclSnapshot's groups and rules are defaulted. address_pool goes
// through read_cidr and write_cidr, and control_signature closes the list as it does in
// AclSnapshot.
inline constexpr auto kPeerMapSnapshot = json::codec<PeerMapSnapshot>(
    "struct PeerMapSnapshot",
    {
        json::required<&PeerMapSnapshot::peer_map_epoch, &record::read_u64, write_u64>("peer_map_epoch"),
        json::required<&PeerMapSnapshot::acl_policy_epoch, &record::read_u64, write_u64>("acl_policy_epoch"),
        json::required<&PeerMapSnapshot::snapshot_batch_id, &record::read_u64, write_u64>("snapshot_batch_id"),
        json::required<&PeerMapSnapshot::address_pool, &read_cidr, &write_cidr>("address_pool"),
        json::required<&PeerMapSnapshot::peers, &record::read_list<&read_peer_entry>, json::write_list<&write_peer_entry>>(
            "peers"),
        json::required<&PeerMapSnapshot::control_signature, &read_signature64, write_bytes>("control_signature"),
    },
    kSkip, kRejectSurplus);

// Both members are required; members is a list of plain strings read by read_strings.
inline constexpr auto kAclGroup =
    json::codec<AclGroupMsg>("struct AclGroupMsg",
                             {
                                 json::required<&AclGroupMsg::name, read_string, &write_text>("name"),
                                 json::required<&AclGroupMsg::members, read_strings, write_strings>("members"),
                             },
                             kSkip, kRejectSurplus);

// canonical is the only required member; every other member is defaulted or optional. via is the
// only descriptor in this file wrapped in omit_when_absent, which governs how an unset via is
// written.
inline constexpr auto kAclRule = json::codec<AclRuleEncoded>(
    "struct AclRuleEncoded",
    {
        json::defaulted<&AclRuleEncoded::from, &record::read_list<&read_principal>, json::write_list<&write_principal>>(
            "from"),
        json::defaulted<&AclRuleEncoded::to_kind, &read_acl_to_kind, &write_acl_to_kind>("to_kind"),
        json::defaulted<&AclRuleEncoded::to, &record::read_list<&read_destination>, json::write_list<&write_destination>>(
            "to"),
        json::omit_when_absent(json::optional<&AclRuleEncoded::via, read_string, &write_text>("via")),
        json::defaulted<&AclRuleEncoded::protocols, &read_protocols, &write_protocols>("protocols"),
        json::required<&AclRuleEncoded::canonical, &read_bytes, write_bytes>("canonical"),
    },
    kSkip, kRejectSurplus);

// estimated_json_size in frame.cpp counts 320 bytes per rule and 96 per group from these two
// lists.
inline constexpr auto kAclSnapshot = json::codec<AclSnapshot>(
    "struct AclSnapshot",
    {
        json::required<&AclSnapshot::acl_policy_epoch, &record::read_u64, write_u64>("acl_policy_epoch"),
        json::required<&AclSnapshot::snapshot_batch_id, &record::read_u64, write_u64>("snapshot_batch_id"),
        json::required<&AclSnapshot::mesh_domain, read_string, &write_text>("mesh_domain"),
        json::defaulted<&AclSnapshot::groups, &record::read_list<&read_acl_group>, json::write_list<&write_acl_group>>(
            "groups"),
        json::defaulted<&AclSnapshot::rules, &record::read_list<&read_acl_rule>, json::write_list<&write_acl_rule>>("rules"),
        json::required<&AclSnapshot::control_signature, &read_signature64, write_bytes>("control_signature"),
    },
    kSkip, kRejectSurplus);

// encode_join_result_frame writes this record with empty snapshots and searches its JSON for
// peer_map_snapshot, then for acl_snapshot only after it. Moving acl_snapshot ahead of
// peer_map_snapshot makes that search fail with its "snapshots not found" error. Its snapshot
// writers are the same write_peer_map_snapshot and write_acl_snapshot that frame.cpp calls to
// build the text it searches for.
inline constexpr auto kJoinResult = json::codec<JoinResult>(
    "struct JoinResult",
    {
        json::required<&JoinResult::node_id, &read_node_id, &write_node_id>("node_id"),
        json::required<&JoinResult::mesh_ip, &read_ipv4, &write_ipv4>("mesh_ip"),
        json::required<&JoinResult::control_binding, &read_control_binding, &write_control_binding>("control_binding"),
        json::required<&JoinResult::peer_map_snapshot, &read_peer_map_snapshot, &write_peer_map_snapshot>(
            "peer_map_snapshot"),
        json::required<&JoinResult::acl_snapshot, &read_acl_snapshot, &write_acl_snapshot>("acl_snapshot"),
        json::defaulted<&JoinResult::relay_endpoints, read_endpoints, write_endpoints>("relay_endpoints"),
    },
    kSkip, kRejectSurplus);

// advertised_routes is a required list of plain strings; unlike PeerMapSnapshot's address_pool, no
// CIDR reader is applied here.
inline constexpr auto kRouteAdvertise = json::codec<RouteAdvertise>(
    "struct RouteAdvertise",
    {json::required<&RouteAdvertise::advertised_routes, read_strings, write_strings>("advertised_routes")}, kSkip,
    kRejectSurplus);

// A single required plain-text member.
inline constexpr auto kLeave = json::codec<Leave>(
    "struct Leave", {json::required<&Leave::reason, read_string, &write_text>("reason")}, kSkip, kRejectSurplus);

// code and retryable are required while message is defaulted; retryable goes through the bool
// reader and writer.
inline constexpr auto kError =
    json::codec<Error>("struct Error",
                       {
                           json::required<&Error::code, read_string, &write_text>("code"),
                           json::defaulted<&Error::message, read_string, &write_text>("message"),
                           json::required<&Error::retryable, &record::read_bool, write_bool>("retryable"),
                       },
                       kSkip, kRejectSurplus);

// The expiry is a signed i64 of seconds and the epoch a full u64; control_signature closes the
// list and is written as base64url through write_bytes.
inline constexpr auto kRelayTicket = json::codec<RelayTicket>(
    "struct RelayTicket",
    {
        json::required<&RelayTicket::node_id, &read_node_id, &write_node_id>("node_id"),
        json::required<&RelayTicket::wireguard_public_key, &read_hex32, &write_key32>("wireguard_public_key"),
        json::required<&RelayTicket::relay_id, read_string, &write_text>("relay_id"),
        json::required<&RelayTicket::expires_at_unix_seconds, &record::read_i64, write_i64>("expires_at_unix_seconds"),
        json::required<&RelayTicket::peer_map_epoch, &record::read_u64, write_u64>("peer_map_epoch"),
        json::required<&RelayTicket::control_signature, &read_signature64, write_bytes>("control_signature"),
    },
    kSkip, kRejectSurplus);

// Members are written addr, source, observed_at_unix_seconds; ReportedDirectCandidate lists source
// before addr, so the two records write their shared members in opposite orders.
inline constexpr auto kDirectCandidate = json::codec<DirectCandidate>(
    "struct DirectCandidate",
    {
        json::required<&DirectCandidate::addr, read_string, &write_text>("addr"),
        json::required<&DirectCandidate::source, &read_candidate_source, &write_candidate_source>("source"),
        json::required<&DirectCandidate::observed_at_unix_seconds, &record::read_i64, write_i64>(
            "observed_at_unix_seconds"),
    },
    kSkip, kRejectSurplus);

// endpoint_ttl_seconds is read as u32 and written with write_u64; estimated_json_size guesses 256
// bytes per entry.
inline constexpr auto kDirectEntry = json::codec<DirectEndpointEntry>(
    "struct DirectEndpointEntry",
    {
        json::required<&DirectEndpointEntry::node_id, &read_node_id, &write_node_id>("node_id"),
        json::required<&DirectEndpointEntry::endpoints, &record::read_list<&read_direct_candidate>,
                       json::write_list<&write_direct_candidate>>("endpoints"),
        json::required<&DirectEndpointEntry::endpoint_ttl_seconds, &record::read_u32, write_u64>(
            "endpoint_ttl_seconds"),
    },
    kSkip, kRejectSurplus);

// entries is required, and the snapshot ends with control_signature, as the peer-map and ACL
// snapshots do.
inline constexpr auto kDirectSnapshot = json::codec<DirectEndpointSnapshot>(
    "struct DirectEndpointSnapshot",
    {
        json::required<&DirectEndpointSnapshot::direct_endpoint_epoch, &record::read_u64, write_u64>(
            "direct_endpoint_epoch"),
        json::required<&DirectEndpointSnapshot::entries, &record::read_list<&read_direct_entry>,
                       json::write_list<&write_direct_entry>>("entries"),
        json::required<&DirectEndpointSnapshot::control_signature, &read_signature64, write_bytes>("control_signature"),
    },
    kSkip, kRejectSurplus);

using HPE = HeartbeatPathEntry;
// node_id is read here with read_string, not read_node_id, unlike every other node id member in
// the file. Only node_id, mode and the four relay and direct byte counters are required.
// qualification_successes is read as u8 but written with write_u64, and estimated_json_size
// guesses 768 bytes per entry.
inline constexpr auto kPathEntry = json::codec<HPE>(
    "struct HeartbeatPathEntry",
    {
        json::required<&HPE::node_id, read_string, &write_text>("node_id"),
        json::required<&HPE::mode, read_string, &write_text>("mode"),
        json::optional<&HPE::verified_endpoint, read_string, &write_text>("verified_endpoint"),
        json::defaulted<&HPE::candidate_count, &record::read_u64, write_u64>("candidate_count"),
        json::defaulted<&HPE::candidate_sources, read_strings, write_strings>("candidate_sources"),
        json::optional<&HPE::verified_at_unix_seconds, &record::read_i64, write_i64>("verified_at_unix_seconds"),
        json::optional<&HPE::last_transition_reason, read_string, &write_text>("last_transition_reason"),
        json::optional<&HPE::last_transition_at_unix_seconds, &record::read_i64, write_i64>(
            "last_transition_at_unix_seconds"),
        json::defaulted<&HPE::wireguard_verified, &record::read_bool, write_bool>("wireguard_verified"),
        json::optional<&HPE::qualification_endpoint, read_string, &write_text>("qualification_endpoint"),
        json::defaulted<&HPE::qualification_successes, &read_u8, write_u64>("qualification_successes"),
        json::optional<&HPE::qualification_first_success_at_unix_seconds, &record::read_i64, write_i64>(
            "qualification_first_success_at_unix_seconds"),
        json::optional<&HPE::last_pong_rtt_millis, &record::read_u64, write_u64>("last_pong_rtt_millis"),
        json::optional<&HPE::direct_trust_remaining_millis, &record::read_u64, write_u64>(
            "direct_trust_remaining_millis"),
        json::defaulted<&HPE::consecutive_direct_send_failures, &record::read_u32, write_u64>(
            "consecutive_direct_send_failures"),
        json::required<&HPE::direct_tx_bytes, &record::read_u64, write_u64>("direct_tx_bytes"),
        json::required<&HPE::direct_rx_bytes, &record::read_u64, write_u64>("direct_rx_bytes"),
        json::required<&HPE::relay_tx_bytes, &record::read_u64, write_u64>("relay_tx_bytes"),
        json::required<&HPE::relay_rx_bytes, &record::read_u64, write_u64>("relay_rx_bytes"),
        json::defaulted<&HPE::direct_send_fallback_tx_bytes, &record::read_u64, write_u64>(
            "direct_send_fallback_tx_bytes"),
        json::defaulted<&HPE::direct_send_fallback_tx_packets, &record::read_u64, write_u64>(
            "direct_send_fallback_tx_packets"),
    },
    kSkip, kRejectSurplus);

// path_summary is a defaulted list of the path entries above, and observed_endpoint is defaulted
// plain text; unix_seconds and network_generation are required.
inline constexpr auto kHeartbeat = json::codec<Heartbeat>(
    "struct Heartbeat",
    {
        json::required<&Heartbeat::unix_seconds, &record::read_i64, write_i64>("unix_seconds"),
        json::defaulted<&Heartbeat::observed_endpoint, read_string, &write_text>("observed_endpoint"),
        json::required<&Heartbeat::network_generation, &record::read_u64, write_u64>("network_generation"),
        json::defaulted<&Heartbeat::path_summary, &record::read_list<&read_path_entry>, json::write_list<&write_path_entry>>(
            "path_summary"),
    },
    kSkip, kRejectSurplus);

// source comes before addr here, the reverse of DirectCandidate's order.
inline constexpr auto kReportedCandidate = json::codec<ReportedDirectCandidate>(
    "struct ReportedDirectCandidate",
    {
        json::required<&ReportedDirectCandidate::source, &read_candidate_source, &write_candidate_source>("source"),
        json::required<&ReportedDirectCandidate::addr, read_string, &write_text>("addr"),
    },
    kSkip, kRejectSurplus);

// A single required list whose element codec is shared with kDisco through
// read_reported_candidates and write_reported_candidates.
inline constexpr auto kReportDirectEndpoints = json::codec<ReportDirectEndpoints>(
    "struct ReportDirectEndpoints",
    {json::required<&ReportDirectEndpoints::candidates, read_reported_candidates, write_reported_candidates>(
        "candidates")},
    kSkip, kRejectSurplus);

// Both src_node_id and dst_node_id go through read_node_id; probe_generation is a full u64, and
// candidates reuses the reported-candidate list.
inline constexpr auto kDisco = json::codec<DirectDiscoCallMeMaybe>(
    "struct DirectDiscoCallMeMaybe",
    {
        json::required<&DirectDiscoCallMeMaybe::src_node_id, &read_node_id, &write_node_id>("src_node_id"),
        json::required<&DirectDiscoCallMeMaybe::dst_node_id, &read_node_id, &write_node_id>("dst_node_id"),
        json::required<&DirectDiscoCallMeMaybe::probe_generation, &record::read_u64, write_u64>("probe_generation"),
        json::required<&DirectDiscoCallMeMaybe::candidates, read_reported_candidates, write_reported_candidates>(
            "candidates"),
    },
    kSkip, kRejectSurplus);

// All three members are required: node_id through read_node_id, online as a bool and
// last_seen_unix_seconds as a signed i64.
inline constexpr auto kLivenessPeer = json::codec<LivenessPeerEntry>(
    "struct LivenessPeerEntry",
    {
        json::required<&LivenessPeerEntry::node_id, &read_node_id, &write_node_id>("node_id"),
        json::required<&LivenessPeerEntry::online, &record::read_bool, write_bool>("online"),
        json::required<&LivenessPeerEntry::last_seen_unix_seconds, &record::read_i64, write_i64>(
            "last_seen_unix_seconds"),
    },
    kSkip, kRejectSurplus);

// estimated_json_size in frame.cpp guesses 128 bytes per entry in this peers list.
inline constexpr auto kLivenessUpdate = json::codec<LivenessUpdate>(
    "struct LivenessUpdate",
    {
        json::required<&LivenessUpdate::generated_at_unix_seconds, &record::read_i64, write_i64>(
            "generated_at_unix_seconds"),
        json::required<&LivenessUpdate::peers, &record::read_list<&read_liveness_peer>,
                       json::write_list<&write_liveness_peer>>("peers"),
    },
    kSkip, kRejectSurplus);

}  // namespace trovane::mesh::wire::fields
