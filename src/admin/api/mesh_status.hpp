/*
 * Declares the mesh status answer as a tree of structs, each with an inline constexpr codec,
 * rooted at MeshStatus with readiness, control, relay and security sections. The server fills the
 * structs and writes the whole tree through kMeshStatus. Nested codecs are reached by reference
 * through record_key, section_key and records_key, so each codec sits above the one that embeds
 * it. Three kinds of key recur: required keys that are always written, nullable keys written as
 * null, and sections or lists wrapped in omit_when_absent that vanish when empty. PeerMapBuild and
 * RelayForward alias control and relay types, and every codec here reads with kSkip.
 */
#pragma once

// The mesh status answer (`GET /api/v1/mesh/status`), declared once. The server fills these records
// from the live components and writes them through the declarations; reading them back gives the
// same bytes. Sections a role does not run are left out, values it cannot know are null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/api/documents.hpp"
#include "mesh/control/peer_map_build.hpp"
#include "mesh/relay/relay_counters.hpp"
#include "mesh/wire/message_fields.hpp"

namespace trovane::admin::api {

// code, severity and suggested_action are plain required text. Nothing in the codec restricts
// severity to the three values noted.
struct MeshStatusWarning {
  std::string code;
  std::string severity;  // info, warn, error
  std::string message;
  std::string suggested_action;
  std::optional<std::uint64_t> since_unix_seconds;
};

// since_unix_seconds is dropped from the object when empty, unlike the nullable keys elsewhere in
// this answer. A warning with no start time therefore has exactly four keys.
inline constexpr auto kMeshStatusWarning = json::codec<MeshStatusWarning>(
    "struct MeshStatusWarning",
    {
        text_key<&MeshStatusWarning::code>("code"),
        text_key<&MeshStatusWarning::severity>("severity"),
        text_key<&MeshStatusWarning::message>("message"),
        text_key<&MeshStatusWarning::suggested_action>("suggested_action"),
        json::omit_when_absent(nullable_u64_key<&MeshStatusWarning::since_unix_seconds>("since_unix_seconds")),
    },
    kSkip);

// The same three component flags also appear inside ControlStatus and RelayStatus. Nothing in
// these declarations keeps the copies equal, so whoever fills the structs sets each one.
struct ComponentReadiness {
  bool control_store_open = false;
  bool control_hub_available = false;
  bool relay_hub_available = false;
};

inline constexpr auto kComponentReadiness = json::codec<ComponentReadiness>(
    "struct ComponentReadiness",
    {
        bool_key<&ComponentReadiness::control_store_open>("control_store_open"),
        bool_key<&ComponentReadiness::control_hub_available>("control_hub_available"),
        bool_key<&ComponentReadiness::relay_hub_available>("relay_hub_available"),
    },
    kSkip);

// ---- control ----------------------------------------------------------------------------------

// One node's heartbeat path summary; its entries are the control protocol's own records.
struct PathReport {
  std::string reporter_node_id;
  // This value is signed 64-bit and is written with write_i64, unlike the unsigned timestamps
  // elsewhere, so a negative value is written as it is.
  std::int64_t reported_at_unix_seconds = 0;
  // The entry records belong to the control protocol, and records_key uses
  // mesh::wire::fields::kPathEntry. Changing that wire declaration therefore also changes the
  // bytes of this answer.
  std::vector<mesh::wire::HeartbeatPathEntry> entries;
};

inline constexpr auto kPathReport = json::codec<PathReport>(
    "struct PathReport",
    {
        text_key<&PathReport::reporter_node_id>("reporter_node_id"),
        json::required<&PathReport::reported_at_unix_seconds, &record::read_i64, &json::write_i64>(
            "reported_at_unix_seconds"),
        records_key<&PathReport::entries, mesh::wire::fields::kPathEntry>("entries"),
    },
    kSkip);

using PeerMapBuild = mesh::control::PeerMapBuild;

// The keys are declared directly over mesh::control::PeerMapBuild. The answer carries exactly
// these three keys, all of them required unsigned values.
inline constexpr auto kPeerMapBuild = json::codec<PeerMapBuild>(
    "struct PeerMapBuild",
    {
        u64_key<&PeerMapBuild::peer_count>("peer_count"),
        u64_key<&PeerMapBuild::build_micros>("build_micros"),
        u64_key<&PeerMapBuild::built_at_unix_seconds>("built_at_unix_seconds"),
    },
    kSkip);

struct LivenessNode {
  std::string node_id_short;
  std::string node_id;
  bool online = false;
  bool session_present = false;
  // last_heartbeat_unix_seconds is signed, while seconds_since_last_heartbeat is unsigned; both
  // are required keys.
  std::int64_t last_heartbeat_unix_seconds = 0;
  std::uint64_t seconds_since_last_heartbeat = 0;
};

inline constexpr auto kLivenessNode = json::codec<LivenessNode>(
    "struct LivenessNode",
    {
        text_key<&LivenessNode::node_id_short>("node_id_short"),
        text_key<&LivenessNode::node_id>("node_id"),
        bool_key<&LivenessNode::online>("online"),
        bool_key<&LivenessNode::session_present>("session_present"),
        json::required<&LivenessNode::last_heartbeat_unix_seconds, &record::read_i64, &json::write_i64>(
            "last_heartbeat_unix_seconds"),
        u64_key<&LivenessNode::seconds_since_last_heartbeat>("seconds_since_last_heartbeat"),
    },
    kSkip);

// The four counts and the nodes list are written independently. No step here derives one from
// another, so online_count plus offline_count equals nodes.size() only if the filler makes it so.
struct Liveness {
  std::uint64_t tracked_heartbeat_count = 0;
  std::uint64_t online_count = 0;
  std::uint64_t offline_count = 0;
  std::uint64_t offline_threshold_seconds = 0;
  std::vector<LivenessNode> nodes;
};

inline constexpr auto kLiveness = json::codec<Liveness>(
    "struct Liveness",
    {
        u64_key<&Liveness::tracked_heartbeat_count>("tracked_heartbeat_count"),
        u64_key<&Liveness::online_count>("online_count"),
        u64_key<&Liveness::offline_count>("offline_count"),
        u64_key<&Liveness::offline_threshold_seconds>("offline_threshold_seconds"),
        records_key<&Liveness::nodes, kLivenessNode>("nodes"),
    },
    kSkip);

// These four running totals are grouped so that StunStatus can null them all at once through one
// optional member.
struct StunServerTotals {
  std::uint64_t binding_success_total = 0;
  std::uint64_t rate_limited_total = 0;
  std::uint64_t dropped_malformed_total = 0;
  std::uint64_t dropped_non_trovane_usage_total = 0;
};

inline constexpr auto kStunServerTotals = json::codec<StunServerTotals>(
    "struct StunServerTotals",
    {
        u64_key<&StunServerTotals::binding_success_total>("binding_success_total"),
        u64_key<&StunServerTotals::rate_limited_total>("rate_limited_total"),
        u64_key<&StunServerTotals::dropped_malformed_total>("dropped_malformed_total"),
        u64_key<&StunServerTotals::dropped_non_trovane_usage_total>("dropped_non_trovane_usage_total"),
    },
    kSkip);

struct StunStatus {
  bool enabled = false;
  std::string listen;
  std::optional<std::string> public_endpoint;
  std::optional<StunServerTotals> server;  // null while the control hub is not running
  std::uint64_t endpoint_epoch = 0;
  std::uint64_t snapshot_push_total = 0;
  std::uint64_t server_reflexive_candidate_change_total = 0;
};

// public_endpoint and server are plain optional keys without omit_when_absent, so each appears as
// null when empty. Example: while the control hub is not running, the stun object contains
// "server":null rather than lacking the key.
inline constexpr auto kStunStatus = json::codec<StunStatus>(
    "struct StunStatus",
    {
        bool_key<&StunStatus::enabled>("enabled"),
        text_key<&StunStatus::listen>("listen"),
        json::optional<&StunStatus::public_endpoint, kReadText, kWriteText>("public_endpoint"),
        json::optional<&StunStatus::server, &json::read_record_value<kStunServerTotals>,
                       json::write_record_value<kStunServerTotals>>("server"),
        u64_key<&StunStatus::endpoint_epoch>("endpoint_epoch"),
        u64_key<&StunStatus::snapshot_push_total>("snapshot_push_total"),
        u64_key<&StunStatus::server_reflexive_candidate_change_total>("server_reflexive_candidate_change_total"),
    },
    kSkip);

// The counts split into ones that are always present and nullable ones that are written as null
// when empty. The three trailing records are sections that are left out entirely when empty.
struct ControlStatus {
  bool store_open = false;
  bool hub_available = false;
  std::uint64_t node_limit = 0;
  std::uint64_t node_limit_warn_at = 0;
  std::optional<std::uint64_t> node_count;
  std::optional<std::uint64_t> enabled_node_count;
  std::uint64_t session_count = 0;
  std::optional<std::uint64_t> peer_map_epoch;
  std::optional<std::uint64_t> acl_policy_epoch;
  std::optional<std::uint64_t> snapshot_batch_id;
  // This is a required list, so the key is present with no entries when no reports are held.
  std::vector<PathReport> global_matrix;
  std::optional<PeerMapBuild> last_peer_map_snapshot;
  std::optional<Liveness> liveness;
  std::optional<StunStatus> stun;
};

// Key order on the wire follows this list: the five nullable counts and epochs sit between the
// plain values, global_matrix follows, and the three omit-when-absent sections come last.
inline constexpr auto kControlStatus = json::codec<ControlStatus>(
    "struct ControlStatus",
    {
        bool_key<&ControlStatus::store_open>("store_open"),
        bool_key<&ControlStatus::hub_available>("hub_available"),
        u64_key<&ControlStatus::node_limit>("node_limit"),
        u64_key<&ControlStatus::node_limit_warn_at>("node_limit_warn_at"),
        nullable_u64_key<&ControlStatus::node_count>("node_count"),
        nullable_u64_key<&ControlStatus::enabled_node_count>("enabled_node_count"),
        u64_key<&ControlStatus::session_count>("session_count"),
        nullable_u64_key<&ControlStatus::peer_map_epoch>("peer_map_epoch"),
        nullable_u64_key<&ControlStatus::acl_policy_epoch>("acl_policy_epoch"),
        nullable_u64_key<&ControlStatus::snapshot_batch_id>("snapshot_batch_id"),
        records_key<&ControlStatus::global_matrix, kPathReport>("global_matrix"),
        section_key<&ControlStatus::last_peer_map_snapshot, kPeerMapBuild>("last_peer_map_snapshot"),
        section_key<&ControlStatus::liveness, kLiveness>("liveness"),
        section_key<&ControlStatus::stun, kStunStatus>("stun"),
    },
    kSkip);

// ---- relay ------------------------------------------------------------------------------------

using RelayForward = mesh::relay::RelayHubCounters;

// The key names equal the member names of mesh::relay::RelayHubCounters, but the record name this
// codec cites is RelayForward, the section's name in the answer.
inline constexpr auto kRelayForward = json::codec<RelayForward>(
    "struct RelayForward",
    {
        u64_key<&RelayForward::sessions_total>("sessions_total"),
        u64_key<&RelayForward::max_conns_rejected>("max_conns_rejected"),
        u64_key<&RelayForward::enqueued_control>("enqueued_control"),
        u64_key<&RelayForward::enqueued_data>("enqueued_data"),
        u64_key<&RelayForward::no_session>("no_session"),
        u64_key<&RelayForward::rate_limited>("rate_limited"),
        u64_key<&RelayForward::queue_full_control>("queue_full_control"),
        u64_key<&RelayForward::queue_full_data>("queue_full_data"),
    },
    kSkip);

// mode selects which of the four nullable parameters hold values, per the member notes. All four
// keys are always written, so a reader sees null for the parameters that belong to other modes.
struct SidecarPacing {
  std::string mode;  // legacy, bandwidth, unlimited
  std::optional<std::uint64_t> target_bps;           // bandwidth only
  std::optional<std::uint64_t> burst_bytes;          // bandwidth only
  std::optional<std::uint64_t> legacy_burst_frames;  // legacy only
  std::optional<std::uint64_t> legacy_sleep_us;      // legacy only
  std::uint64_t sent_datagrams = 0;
  std::uint64_t sent_bytes = 0;
  std::uint64_t sleep_count = 0;
  std::uint64_t sleep_requested_us = 0;
  std::uint64_t sleep_elapsed_us = 0;
  std::uint64_t sleep_elapsed_max_us = 0;
};

// Every key here is required or nullable, with no omit_when_absent, so the pacing object always
// has the same eleven keys.
inline constexpr auto kSidecarPacing = json::codec<SidecarPacing>(
    "struct SidecarPacing",
    {
        text_key<&SidecarPacing::mode>("mode"),
        nullable_u64_key<&SidecarPacing::target_bps>("target_bps"),
        nullable_u64_key<&SidecarPacing::burst_bytes>("burst_bytes"),
        nullable_u64_key<&SidecarPacing::legacy_burst_frames>("legacy_burst_frames"),
        nullable_u64_key<&SidecarPacing::legacy_sleep_us>("legacy_sleep_us"),
        u64_key<&SidecarPacing::sent_datagrams>("sent_datagrams"),
        u64_key<&SidecarPacing::sent_bytes>("sent_bytes"),
        u64_key<&SidecarPacing::sleep_count>("sleep_count"),
        u64_key<&SidecarPacing::sleep_requested_us>("sleep_requested_us"),
        u64_key<&SidecarPacing::sleep_elapsed_us>("sleep_elapsed_us"),
        u64_key<&SidecarPacing::sleep_elapsed_max_us>("sleep_elapsed_max_us"),
    },
    kSkip);

struct SidecarPeer {
  std::string node_id_short;
  std::string addr;
  // This is an age in milliseconds, not a Unix timestamp.
  std::uint64_t last_seen_age_ms = 0;
};

inline constexpr auto kSidecarPeer = json::codec<SidecarPeer>(
    "struct SidecarPeer",
    {
        text_key<&SidecarPeer::node_id_short>("node_id_short"),
        text_key<&SidecarPeer::addr>("addr"),
        u64_key<&SidecarPeer::last_seen_age_ms>("last_seen_age_ms"),
    },
    kSkip);

struct UdpSidecar {
  std::string listen_addr;
  std::uint64_t peer_count = 0;
  std::uint64_t pending_probe_count = 0;
  std::uint64_t register_probe_rx = 0;
  std::uint64_t register_bound = 0;
  std::uint64_t register_bind_miss = 0;
  std::uint64_t register_ack_sent = 0;
  std::uint64_t register_ack_send_errors = 0;
  std::uint64_t session_invalidated_peers = 0;
  std::uint64_t data_rx = 0;
  std::uint64_t data_rx_bytes = 0;
  std::uint64_t data_tx = 0;
  std::uint64_t data_tx_bytes = 0;
  std::uint64_t source_unknown = 0;
  std::uint64_t destination_unknown = 0;
  std::uint64_t data_fallback_tcp_enqueued = 0;
  std::uint64_t data_fallback_tcp_enqueued_bytes = 0;
  std::uint64_t data_fallback_tcp_dropped = 0;
  std::uint64_t send_errors = 0;
  std::uint64_t decode_errors = 0;
  std::uint64_t expired_peers = 0;
  // pacing is a plain member with a required nested key, never left out, so every udp_sidecar
  // object contains a complete pacing object.
  SidecarPacing pacing;
  std::vector<SidecarPeer> peers;
};

// listen_addr, twenty required counters, then pacing and peers. Because no key inside this section
// is omittable, a present sidecar always has its full key set.
inline constexpr auto kUdpSidecar = json::codec<UdpSidecar>(
    "struct UdpSidecar",
    {
        text_key<&UdpSidecar::listen_addr>("listen_addr"),
        u64_key<&UdpSidecar::peer_count>("peer_count"),
        u64_key<&UdpSidecar::pending_probe_count>("pending_probe_count"),
        u64_key<&UdpSidecar::register_probe_rx>("register_probe_rx"),
        u64_key<&UdpSidecar::register_bound>("register_bound"),
        u64_key<&UdpSidecar::register_bind_miss>("register_bind_miss"),
        u64_key<&UdpSidecar::register_ack_sent>("register_ack_sent"),
        u64_key<&UdpSidecar::register_ack_send_errors>("register_ack_send_errors"),
        u64_key<&UdpSidecar::session_invalidated_peers>("session_invalidated_peers"),
        u64_key<&UdpSidecar::data_rx>("data_rx"),
        u64_key<&UdpSidecar::data_rx_bytes>("data_rx_bytes"),
        u64_key<&UdpSidecar::data_tx>("data_tx"),
        u64_key<&UdpSidecar::data_tx_bytes>("data_tx_bytes"),
        u64_key<&UdpSidecar::source_unknown>("source_unknown"),
        u64_key<&UdpSidecar::destination_unknown>("destination_unknown"),
        u64_key<&UdpSidecar::data_fallback_tcp_enqueued>("data_fallback_tcp_enqueued"),
        u64_key<&UdpSidecar::data_fallback_tcp_enqueued_bytes>("data_fallback_tcp_enqueued_bytes"),
        u64_key<&UdpSidecar::data_fallback_tcp_dropped>("data_fallback_tcp_dropped"),
        u64_key<&UdpSidecar::send_errors>("send_errors"),
        u64_key<&UdpSidecar::decode_errors>("decode_errors"),
        u64_key<&UdpSidecar::expired_peers>("expired_peers"),
        record_key<&UdpSidecar::pacing, kSidecarPacing>("pacing"),
        records_key<&UdpSidecar::peers, kSidecarPeer>("peers"),
    },
    kSkip);

// A per-queue record tagged with session_seq. overflow_policy is free text and is not checked
// against the two noted values.
struct DataQueue {
  std::string node_id_short;
  std::uint64_t session_seq = 0;
  std::uint64_t capacity = 0;
  std::string overflow_policy;  // drop_oldest, drop_newest
  std::uint64_t enqueued = 0;
  std::uint64_t dropped_oldest = 0;
  std::uint64_t dropped_newest = 0;
  std::uint64_t depth_max = 0;
};

inline constexpr auto kDataQueue = json::codec<DataQueue>(
    "struct DataQueue",
    {
        text_key<&DataQueue::node_id_short>("node_id_short"),
        u64_key<&DataQueue::session_seq>("session_seq"),
        u64_key<&DataQueue::capacity>("capacity"),
        text_key<&DataQueue::overflow_policy>("overflow_policy"),
        u64_key<&DataQueue::enqueued>("enqueued"),
        u64_key<&DataQueue::dropped_oldest>("dropped_oldest"),
        u64_key<&DataQueue::dropped_newest>("dropped_newest"),
        u64_key<&DataQueue::depth_max>("depth_max"),
    },
    kSkip);

// These are the same counters as DataQueue, without session_seq, capacity and overflow_policy,
// plus two session counts. It is a separate codec, so the two records' keys can change
// independently.
struct DataQueueLifetime {
  std::string node_id_short;
  std::uint64_t enqueued = 0;
  std::uint64_t dropped_oldest = 0;
  std::uint64_t dropped_newest = 0;
  std::uint64_t depth_max = 0;
  std::uint64_t detached_sessions = 0;
  std::uint64_t active_sessions = 0;
};

inline constexpr auto kDataQueueLifetime = json::codec<DataQueueLifetime>(
    "struct DataQueueLifetime",
    {
        text_key<&DataQueueLifetime::node_id_short>("node_id_short"),
        u64_key<&DataQueueLifetime::enqueued>("enqueued"),
        u64_key<&DataQueueLifetime::dropped_oldest>("dropped_oldest"),
        u64_key<&DataQueueLifetime::dropped_newest>("dropped_newest"),
        u64_key<&DataQueueLifetime::depth_max>("depth_max"),
        u64_key<&DataQueueLifetime::detached_sessions>("detached_sessions"),
        u64_key<&DataQueueLifetime::active_sessions>("active_sessions"),
    },
    kSkip);

// Without a relay hub only the first two keys; the lists only when they hold something.
struct RelayStatus {
  // hub_available and session_count are required. The four optionals below are each dropped when
  // empty, which is how the two-key form arises.
  bool hub_available = false;
  std::uint64_t session_count = 0;
  std::optional<RelayForward> forward;
  std::optional<UdpSidecar> udp_sidecar;
  // An engaged optional that holds an empty vector is still a value. Keeping the key out for an
  // empty list therefore depends on the filler leaving the optional empty.
  std::optional<std::vector<DataQueue>> data_queues;
  std::optional<std::vector<DataQueueLifetime>> data_queue_lifetime;
};

// The two list keys spell out optional plus omit_when_absent by hand, because section_key reads a
// single record, not a list of records.
inline constexpr auto kRelayStatus = json::codec<RelayStatus>(
    "struct RelayStatus",
    {
        bool_key<&RelayStatus::hub_available>("hub_available"),
        u64_key<&RelayStatus::session_count>("session_count"),
        section_key<&RelayStatus::forward, kRelayForward>("forward"),
        section_key<&RelayStatus::udp_sidecar, kUdpSidecar>("udp_sidecar"),
        json::omit_when_absent(json::optional<&RelayStatus::data_queues,
                                              &record::read_list<&json::read_record_value<kDataQueue>>,
                                              json::write_list<json::write_record_value<kDataQueue>>>("data_queues")),
        json::omit_when_absent(
            json::optional<&RelayStatus::data_queue_lifetime,
                           &record::read_list<&json::read_record_value<kDataQueueLifetime>>,
                           json::write_list<json::write_record_value<kDataQueueLifetime>>>("data_queue_lifetime")),
    },
    kSkip);

// ---- security ---------------------------------------------------------------------------------

struct AclSummary {
  std::string mode;  // default_allow, explicit
  bool applied = false;
  std::uint64_t group_count = 0;
  std::uint64_t rule_count = 0;
  std::optional<std::uint64_t> policy_epoch;
};

// policy_epoch is nullable and stays on the wire as null when unknown. mode is free text, not
// checked against the noted values.
inline constexpr auto kAclSummary = json::codec<AclSummary>(
    "struct AclSummary",
    {
        text_key<&AclSummary::mode>("mode"),
        bool_key<&AclSummary::applied>("applied"),
        u64_key<&AclSummary::group_count>("group_count"),
        u64_key<&AclSummary::rule_count>("rule_count"),
        nullable_u64_key<&AclSummary::policy_epoch>("policy_epoch"),
    },
    kSkip);

// The two pin flags report only whether a pin is configured; no pin value is part of this record.
struct TrustSummary {
  std::string control_trust_mode;
  bool control_cert_pin_configured = false;
  bool relay_cert_pin_configured = false;
};

inline constexpr auto kTrustSummary = json::codec<TrustSummary>(
    "struct TrustSummary",
    {
        text_key<&TrustSummary::control_trust_mode>("control_trust_mode"),
        bool_key<&TrustSummary::control_cert_pin_configured>("control_cert_pin_configured"),
        bool_key<&TrustSummary::relay_cert_pin_configured>("relay_cert_pin_configured"),
    },
    kSkip);

struct SecurityStatus {
  bool control_store_open = false;
  // These top-level counts and the group_count and rule_count inside acl are separate members. The
  // filler sets both, and nothing here links them.
  std::uint64_t disabled_node_count = 0;
  std::optional<std::uint64_t> dynamic_join_token_count;
  std::uint64_t static_bootstrap_token_count = 0;
  std::uint64_t acl_group_count = 0;
  std::uint64_t acl_rule_count = 0;
  // acl and trust are required nested records and are always written, unlike the omittable
  // sections of ControlStatus.
  AclSummary acl;
  TrustSummary trust;
};

inline constexpr auto kSecurityStatus = json::codec<SecurityStatus>(
    "struct SecurityStatus",
    {
        bool_key<&SecurityStatus::control_store_open>("control_store_open"),
        u64_key<&SecurityStatus::disabled_node_count>("disabled_node_count"),
        nullable_u64_key<&SecurityStatus::dynamic_join_token_count>("dynamic_join_token_count"),
        u64_key<&SecurityStatus::static_bootstrap_token_count>("static_bootstrap_token_count"),
        u64_key<&SecurityStatus::acl_group_count>("acl_group_count"),
        u64_key<&SecurityStatus::acl_rule_count>("acl_rule_count"),
        record_key<&SecurityStatus::acl, kAclSummary>("acl"),
        record_key<&SecurityStatus::trust, kTrustSummary>("trust"),
    },
    kSkip);

// ---- the document -----------------------------------------------------------------------------

struct MeshStatus {
  // This defaults to 1, so a default-constructed MeshStatus writes 1 here. It is the first key the
  // codec writes.
  std::uint64_t status_schema_version = 1;
  std::uint64_t generated_at_unix_seconds = 0;
  bool enabled = false;
  std::vector<std::string> roles;
  std::string role_mode;
  std::string node_name;
  std::string configured_node_name;
  std::string node_id_short;
  // This member is declared with json::optional and no omit_when_absent, so the key is present as
  // null rather than missing.
  std::optional<std::string> mesh_ip;  // a server node holds no mesh address: always null here
  std::string domain;
  std::uint64_t peer_count = 0;
  bool ready = false;
  std::vector<std::string> ready_reason;
  std::vector<MeshStatusWarning> warnings;
  ComponentReadiness component_readiness;
  ControlStatus control;
  RelayStatus relay;
  SecurityStatus security;
};

// control, relay and security use record_key, so those objects always appear, even on a role that
// does not run them. Keys drop out only inside them, through their own optional sections and
// lists.
inline constexpr auto kMeshStatus = json::codec<MeshStatus>(
    "struct MeshStatus",
    {
        u64_key<&MeshStatus::status_schema_version>("status_schema_version"),
        u64_key<&MeshStatus::generated_at_unix_seconds>("generated_at_unix_seconds"),
        bool_key<&MeshStatus::enabled>("enabled"),
        json::required<&MeshStatus::roles, kReadTexts, kWriteTexts>("roles"),
        text_key<&MeshStatus::role_mode>("role_mode"),
        text_key<&MeshStatus::node_name>("node_name"),
        text_key<&MeshStatus::configured_node_name>("configured_node_name"),
        text_key<&MeshStatus::node_id_short>("node_id_short"),
        json::optional<&MeshStatus::mesh_ip, kReadText, kWriteText>("mesh_ip"),
        text_key<&MeshStatus::domain>("domain"),
        u64_key<&MeshStatus::peer_count>("peer_count"),
        bool_key<&MeshStatus::ready>("ready"),
        json::required<&MeshStatus::ready_reason, kReadTexts, kWriteTexts>("ready_reason"),
        records_key<&MeshStatus::warnings, kMeshStatusWarning>("warnings"),
        record_key<&MeshStatus::component_readiness, kComponentReadiness>("component_readiness"),
        record_key<&MeshStatus::control, kControlStatus>("control"),
        record_key<&MeshStatus::relay, kRelayStatus>("relay"),
        record_key<&MeshStatus::security, kSecurityStatus>("security"),
    },
    kSkip);

}  // namespace trovane::admin::api
