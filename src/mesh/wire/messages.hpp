/*
 * Declares the records of the mesh control protocol, the variant that holds one body per message,
 * and the tag, capability and enumeration-text helpers defined beside them. A message's kind is
 * its variant index, and the helpers translate that index to and from its tag text. Records with a
 * control_signature member are the ones the signing functions turn into canonical bytes, and those
 * bytes follow the members' declared order. Every type gets member-wise equality, and Ipv4Address
 * and Endpoint also get ordering.
 */
#pragma once

// The records of the mesh control protocol: every body of `ControlMessage`, the records nested in
// them, and the `RelayTicket`. Members are declared in wire order; that order is the order the
// writers emit and the order of the positional reading form.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commons/crypto/bytes.hpp"
#include "commons/crypto/node_id.hpp"
#include "commons/net/ipv4_network.hpp"

namespace trovane::mesh::wire {

using commons::crypto::Bytes32;
using commons::crypto::Bytes64;
using commons::crypto::NodeId;

// An IPv4 address as a host-order number (10.0.0.1 is 0x0a000001).
struct Ipv4Address {
  std::uint32_t bits = 0;
  friend auto operator<=>(const Ipv4Address&, const Ipv4Address&) = default;
};

// An IPv4 network. Readers and writers of the cidr encoding clear host bits.
using commons::net::Ipv4Network;

// ---- handshake -------------------------------------------------------------------------------

struct Hello {
  std::uint32_t protocol_version = 0;
  std::string node_name;
  std::vector<std::string> roles;
  // The offer that negotiate_capabilities filters into the challenge's capability list.
  std::vector<std::string> capabilities;
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Challenge {
  std::vector<std::uint8_t> nonce;
  NodeId control_node_id;
  Bytes32 control_public_key{};
  std::int64_t server_unix_seconds = 0;
  std::vector<std::string> capabilities;
  friend bool operator==(const Challenge&, const Challenge&) = default;
};

struct Join {
  std::string join_token;
  Bytes32 ed25519_public_key{};
  Bytes64 challenge_signature{};
  Bytes32 wireguard_public_key{};
  std::vector<std::string> advertise_routes;
  friend bool operator==(const Join&, const Join&) = default;
};

struct Resume {
  NodeId node_id;
  Bytes64 challenge_signature{};
  Bytes32 wireguard_public_key{};
  std::uint64_t last_peer_map_epoch = 0;
  std::uint64_t last_acl_policy_epoch = 0;
  friend bool operator==(const Resume&, const Resume&) = default;
};

struct Endpoint {
  std::string relay_id;
  std::string public_endpoint;
  // Defaulted ordering compares relay_id first, then public_endpoint, following declaration order.
  // In the peer map's signing bytes each endpoint is two length-prefixed texts in that same order.
  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

struct ControlBindingMsg {
  std::string join_endpoint;
  NodeId control_node_id;
  Bytes32 control_public_key{};
  friend bool operator==(const ControlBindingMsg&, const ControlBindingMsg&) = default;
};

// ---- peer map ---------------------------------------------------------------------------------

struct PeerEntry {
  // Every member of a peer enters the peer map's signing bytes in declaration order, with node_id
  // and both keys each framed as a 36-byte length-prefixed id.
  NodeId node_id;
  std::string node_name;
  Ipv4Address mesh_ip;
  Bytes32 ed25519_public_key{};
  Bytes32 wireguard_public_key{};
  std::uint32_t key_epoch = 0;
  std::vector<Endpoint> relay_endpoints;
  // Must be empty for signing: peer_map_signing_bytes fails with DirectEndpointsNotEmpty, carrying
  // the entry count, and otherwise writes only a zero count for this list.
  std::vector<Endpoint> direct_endpoints;
  // Each route, here and in allowed_routes, must parse with decode_cidr or the peer map can be
  // neither signed nor verified. It is signed as the parsed network's address and prefix length,
  // not as its text.
  std::vector<std::string> advertised_routes;
  std::vector<std::string> allowed_routes;
  // Signed as texts in list order, so reordering the same names changes the signing bytes.
  std::vector<std::string> capabilities;
  std::int64_t last_seen_unix_seconds = 0;
  friend bool operator==(const PeerEntry&, const PeerEntry&) = default;
};

struct PeerMapSnapshot {
  // The three numbers come first in the signing bytes, then address_pool, then the peers in vector
  // order; reordering peers changes the bytes.
  std::uint64_t peer_map_epoch = 0;
  std::uint64_t acl_policy_epoch = 0;
  std::uint64_t snapshot_batch_id = 0;
  // Signed in its masked form as a four-byte address and a one-byte prefix length.
  Ipv4Network address_pool;
  std::vector<PeerEntry> peers;
  // Not part of its own signing bytes; sign_peer_map fills it and verify_peer_map checks it.
  Bytes64 control_signature{};
  friend bool operator==(const PeerMapSnapshot&, const PeerMapSnapshot&) = default;
};

// ---- ACL snapshot -----------------------------------------------------------------------------

enum class AclToKind : std::uint8_t { Node = 0, Cidr = 1 };
enum class AclProtocol : std::uint8_t { Tcp = 0, Udp = 1, IcmpEcho = 2 };

struct WireAclPrincipal {
  enum class Kind : std::uint8_t { Node = 0, Group = 1 };
  Kind kind = Kind::Node;
  std::string name;
  friend bool operator==(const WireAclPrincipal&, const WireAclPrincipal&) = default;
};

struct WireAclDestination {
  enum class Kind : std::uint8_t { Node = 0, Cidr = 1 };
  Kind kind = Kind::Node;
  std::string name;  // Node: the node name
  std::string cidr;  // Cidr: the network text, kept as received
  std::optional<std::uint16_t> port;
  friend bool operator==(const WireAclDestination&, const WireAclDestination&) = default;
};

struct WireAclRuleProtocols {
  enum class Kind : std::uint8_t { TcpUdp = 0, IcmpEcho = 1 };
  Kind kind = Kind::TcpUdp;
  std::vector<AclProtocol> values;  // TcpUdp only
  friend bool operator==(const WireAclRuleProtocols&, const WireAclRuleProtocols&) = default;
};

struct AclGroupMsg {
  std::string name;
  std::vector<std::string> members;
  friend bool operator==(const AclGroupMsg&, const AclGroupMsg&) = default;
};

struct AclRuleEncoded {
  std::vector<WireAclPrincipal> from;
  AclToKind to_kind = AclToKind::Node;
  std::vector<WireAclDestination> to;
  std::optional<std::string> via;
  WireAclRuleProtocols protocols;
  // Only this member of a rule enters the ACL snapshot's signing bytes, as one length-prefixed
  // blob; from, to_kind, to, via and protocols are not written into those bytes.
  std::vector<std::uint8_t> canonical;
  friend bool operator==(const AclRuleEncoded&, const AclRuleEncoded&) = default;
};

struct AclSnapshot {
  // Signing bytes: both numbers, mesh_domain, then each group's name and members, then each rule's
  // canonical bytes, so group and member order matter.
  std::uint64_t acl_policy_epoch = 0;
  std::uint64_t snapshot_batch_id = 0;
  std::string mesh_domain;
  std::vector<AclGroupMsg> groups;
  std::vector<AclRuleEncoded> rules;
  Bytes64 control_signature{};
  friend bool operator==(const AclSnapshot&, const AclSnapshot&) = default;
};

// Has no signature of its own; the nested peer map and ACL snapshots each carry a
// control_signature with its own verify step.
struct JoinResult {
  NodeId node_id;
  Ipv4Address mesh_ip;
  ControlBindingMsg control_binding;
  PeerMapSnapshot peer_map_snapshot;
  AclSnapshot acl_snapshot;
  std::vector<Endpoint> relay_endpoints;
  friend bool operator==(const JoinResult&, const JoinResult&) = default;
};

struct RouteAdvertise {
  std::vector<std::string> advertised_routes;
  friend bool operator==(const RouteAdvertise&, const RouteAdvertise&) = default;
};

struct Leave {
  std::string reason;
  friend bool operator==(const Leave&, const Leave&) = default;
};

struct Error {
  std::string code;
  std::string message;
  bool retryable = false;
  friend bool operator==(const Error&, const Error&) = default;
};

// ---- relay ticket -----------------------------------------------------------------------------

struct RelayTicket {
  // Signing bytes: node_id and wireguard_public_key as 36-byte framed ids, relay_id as text, then
  // expires_at and peer_map_epoch as eight bytes each, with control_signature left out.
  NodeId node_id;
  Bytes32 wireguard_public_key{};
  std::string relay_id;
  std::int64_t expires_at_unix_seconds = 0;
  std::uint64_t peer_map_epoch = 0;
  Bytes64 control_signature{};
  friend bool operator==(const RelayTicket&, const RelayTicket&) = default;
};

// ---- direct endpoints and session reports ----------------------------------------------------

enum class CandidateSource : std::uint8_t { SelfReported = 0, ServerReflexiveStun = 1 };

struct DirectCandidate {
  std::string addr;
  // Signed as its text from candidate_source_text, which gives "server_reflexive_stun" for every
  // value other than SelfReported, so a further enumerator would sign as that text too.
  CandidateSource source = CandidateSource::SelfReported;
  std::int64_t observed_at_unix_seconds = 0;
  friend bool operator==(const DirectCandidate&, const DirectCandidate&) = default;
};

struct DirectEndpointEntry {
  NodeId node_id;
  std::vector<DirectCandidate> endpoints;
  // Signed after the entry's candidates, as four bytes.
  std::uint32_t endpoint_ttl_seconds = 0;
  friend bool operator==(const DirectEndpointEntry&, const DirectEndpointEntry&) = default;
};

struct DirectEndpointSnapshot {
  // Signing bytes: this epoch, then each entry's node_id, its candidates (address, source text,
  // observed time) and its TTL, in vector order.
  std::uint64_t direct_endpoint_epoch = 0;
  std::vector<DirectEndpointEntry> entries;
  Bytes64 control_signature{};
  friend bool operator==(const DirectEndpointSnapshot&, const DirectEndpointSnapshot&) = default;
};

struct HeartbeatPathEntry {
  std::string node_id;  // free text: the edge's name for the peer
  std::string mode;
  std::optional<std::string> verified_endpoint;
  std::uint64_t candidate_count = 0;
  std::vector<std::string> candidate_sources;
  std::optional<std::int64_t> verified_at_unix_seconds;
  std::optional<std::string> last_transition_reason;
  std::optional<std::int64_t> last_transition_at_unix_seconds;
  bool wireguard_verified = false;
  std::optional<std::string> qualification_endpoint;
  std::uint8_t qualification_successes = 0;
  std::optional<std::int64_t> qualification_first_success_at_unix_seconds;
  std::optional<std::uint64_t> last_pong_rtt_millis;
  std::optional<std::uint64_t> direct_trust_remaining_millis;
  std::uint32_t consecutive_direct_send_failures = 0;
  std::uint64_t direct_tx_bytes = 0;
  std::uint64_t direct_rx_bytes = 0;
  std::uint64_t relay_tx_bytes = 0;
  std::uint64_t relay_rx_bytes = 0;
  std::uint64_t direct_send_fallback_tx_bytes = 0;
  std::uint64_t direct_send_fallback_tx_packets = 0;
  friend bool operator==(const HeartbeatPathEntry&, const HeartbeatPathEntry&) = default;
};

struct Heartbeat {
  std::int64_t unix_seconds = 0;
  std::string observed_endpoint;
  std::uint64_t network_generation = 0;
  std::vector<HeartbeatPathEntry> path_summary;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

// Member order differs from DirectCandidate: source comes first, and there is no observation time.
struct ReportedDirectCandidate {
  CandidateSource source = CandidateSource::SelfReported;
  std::string addr;
  friend bool operator==(const ReportedDirectCandidate&, const ReportedDirectCandidate&) = default;
};

struct ReportDirectEndpoints {
  std::vector<ReportedDirectCandidate> candidates;
  friend bool operator==(const ReportDirectEndpoints&, const ReportDirectEndpoints&) = default;
};

struct DirectDiscoCallMeMaybe {
  NodeId src_node_id;
  NodeId dst_node_id;
  std::uint64_t probe_generation = 0;
  std::vector<ReportedDirectCandidate> candidates;
  friend bool operator==(const DirectDiscoCallMeMaybe&, const DirectDiscoCallMeMaybe&) = default;
};

struct LivenessPeerEntry {
  NodeId node_id;
  bool online = false;
  std::int64_t last_seen_unix_seconds = 0;
  friend bool operator==(const LivenessPeerEntry&, const LivenessPeerEntry&) = default;
};

struct LivenessUpdate {
  std::int64_t generated_at_unix_seconds = 0;
  std::vector<LivenessPeerEntry> peers;
  friend bool operator==(const LivenessUpdate&, const LivenessUpdate&) = default;
};

// A message whose "type" names no known kind; its members are dropped.
struct Unknown {
  // With no members, every Unknown compares equal to every other.
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

// ---- the envelope -----------------------------------------------------------------------------

// The alternatives stand in tag-table order: `index()` is the kind's number.
using ControlMessageBody =
    std::variant<Hello, Challenge, Join, Resume, JoinResult, PeerMapSnapshot, AclSnapshot, RelayTicket, Heartbeat,
                 RouteAdvertise, Leave, Error, DirectEndpointSnapshot, ReportDirectEndpoints, DirectDiscoCallMeMaybe,
                 LivenessUpdate, Unknown>;

// Variant equality: bodies holding different alternatives are never equal, and bodies holding the
// same alternative compare member-wise.
struct ControlMessage {
  ControlMessageBody body;
  friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

// 17 with the alternatives above; the tag table in messages.cpp is sized by it, so each
// alternative added needs a tag at the same index.
inline constexpr std::size_t kControlMessageKinds = std::variant_size_v<ControlMessageBody>;

// "hello", "challenge", ..., "liveness_update", "unknown".
std::string_view control_message_tag_text(std::size_t kind);

// The kind number of a tag: 0 to 15 for the known tags, 16 for every other text.
std::size_t control_message_kind(std::string_view tag);

// Capabilities a control session can negotiate. Liveness updates go only to sessions with
// `kCapabilityLiveness`, direct-endpoint snapshots and candidate reports only with
// `kCapabilityDirectPath`, forwarded call-me-maybe messages only with `kCapabilityDirectDisco`.
inline constexpr std::string_view kCapabilityLiveness = "liveness_v1";
inline constexpr std::string_view kCapabilityDirectPath = "direct_path_v1";
inline constexpr std::string_view kCapabilityMobileEdge = "mobile_edge_v1";
inline constexpr std::string_view kCapabilityDirectDisco = "direct_disco_v1";
// negotiate_capabilities returns only names listed in kKnownCapabilities, in that array's order,
// so a new name is negotiated only once it is placed there.
inline constexpr std::string_view kCapabilityDirectReprobeOnDemand = "direct_reprobe_on_demand_v1";

// The capability names the control server knows, in ascending byte order.
inline constexpr std::string_view kKnownCapabilities[] = {
    kCapabilityDirectDisco, kCapabilityDirectPath, kCapabilityDirectReprobeOnDemand, kCapabilityLiveness,
    kCapabilityMobileEdge,
};

// The capabilities of a challenge: the known names among those a hello offers, in ascending byte
// order, each once.
std::vector<std::string> negotiate_capabilities(const std::vector<std::string>& offered);

// Wire texts of the small enumerations.
std::string_view candidate_source_text(CandidateSource source);
// A value outside the three enumerators reads as "tcp".
std::string_view acl_protocol_text(AclProtocol protocol);
// Every value other than Node reads as "cidr".
std::string_view acl_to_kind_text(AclToKind kind);

}  // namespace trovane::mesh::wire
