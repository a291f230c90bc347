/*
 * Checks that every admin API document declaration writes exactly the expected JSON text and reads
 * that text back without change. round_trip bundles a declared codec, a sample value and the
 * expected bytes into a Case. expect_round_trips writes the value, compares the result with the
 * expected bytes, parses it, reads the tree through the declaration's reader and writes it again.
 * The status fixtures server_without_hubs and relay_with_sidecar set only some fields, so the
 * expected text shows which sections are left out and which unset members come out as null or as a
 * default. The last test fixes the refusal message for a reason body that is an array rather than
 * an object.
 */
#include "admin/api/documents.hpp"

#include "admin/api/admin_status.hpp"
#include "admin/api/mesh_status.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>

#include "formats/json/parser.hpp"

namespace trovane::admin::api {
namespace {

// Each answer as the server writes it, in the bytes operators' scripts and older clients read:
// key order, null for an absent value, keys left out. Reading the bytes back through the same
// declaration and writing again gives the same bytes.
struct Case {
  // Passed to SCOPED_TRACE, so a failing assertion names the case it came from.
  std::string_view name;
  // Produces the server's bytes from the sample value captured in round_trip.
  std::function<std::string()> write;
  std::string_view bytes;
  // Returns the rewritten text, or "refused: " followed by the reader's message. A refusal then
  // shows up inside the EXPECT_EQ diff against the written bytes, with no separate check needed.
  std::function<std::string(const formats::Value&)> read_and_write;
};

// The lambdas capture declared by reference and value by copy. A Case is therefore only usable
// while the codec it names is alive, and every call here passes a named k-constant.
template <class T, std::size_t N>
Case round_trip(std::string_view name, const json::Codec<T, N>& declared, T value, std::string_view bytes) {
  return Case{name, [&declared, value] { return write_document(declared, value); }, bytes,
              [&declared](const formats::Value& tree) {
                // record::read returns either the value or an error with a message. Only a value
                // is written again, through the same declaration that produced the bytes.
                auto back = record::read(declared.reader, tree);
                return back ? write_document(declared, *back) : "refused: " + back.error().message;
              }};
}

// Each case first checks the bytes and then the read-back. Because ASSERT_TRUE returns from this
// function, a case whose output does not parse also skips every case after it in the span.
void expect_round_trips(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = c.write();
    EXPECT_EQ(written, c.bytes);
    auto tree = formats::json::parse(written);
    ASSERT_TRUE(tree);
    // Compares against written rather than c.bytes, so a read-back failure is reported on its own
    // even when the byte comparison above has already failed.
    EXPECT_EQ(c.read_and_write(*tree), written);
  }
}

// The requests, listings and replies of the node, token and error routes.
TEST(AdminDocuments, WriteTheWireBytesAndReadBackTheSame) {
  // NodeEntry is filled by position. full's empty disabled_reason is written as
  // "disabled_reason":null. plain's empty node_id and online do not appear in plain's bytes at
  // all, so these members differ in how an absent value is written.
  NodeEntry full{"abcd", "abcdef", "n1", "10.0.0.2", {"edge"}, {}, 7, true, false, std::nullopt, {"10.1.0.0/16"}};
  // The quote in "n\"2" checks that the name is escaped on output and unescaped again on read.
  NodeEntry plain{"abcd", std::nullopt, "n\"2", "10.0.0.3", {}, {"relay"}, 0, std::nullopt, true, "gone", {}};
  // Both of token's nullopt members, label and max_uses, appear in the expected bytes as null.
  TokenEntry token{"jc_a", std::nullopt, {"edge"}, 1, 2, false, std::nullopt, 0, 5, "x"};
  // A "\n" inside a reason and an "é" inside an error message check that escapes and UTF-8 text
  // survive both directions.
  const Case cases[] = {
      round_trip("issue request, defaults", kIssueJoinRequest,
                 IssueJoinRequest{std::nullopt, std::nullopt, 3600, 1, false, "pin"},
                 R"({"roles":null,"label":null,"expires_in_secs":3600,"max_uses":1,"reusable":false,"trust_mode":"pin"})"),
      round_trip("reason request", kRemoveNodeRequest, ReasonRequest{"a\nb"}, R"({"reason":"a\nb"})"),
      round_trip("rename request", kRenameNodeRequest, RenameNodeRequest{"n"}, R"({"node_name":"n"})"),
      round_trip("node listing", kNodeListing, NodeListing{{full, plain}},
                 R"({"nodes":[{"node_id_short":"abcd","node_id":"abcdef","node_name":"n1","mesh_ip":"10.0.0.2",)"
                 R"("roles":["edge"],"capabilities":[],"last_seen_unix":7,"online":true,"disabled":false,)"
                 R"("disabled_reason":null,"advertised_routes":["10.1.0.0/16"]},)"
                 R"({"node_id_short":"abcd","node_name":"n\"2","mesh_ip":"10.0.0.3","roles":[],)"
                 R"("capabilities":["relay"],"last_seen_unix":0,"disabled":true,"disabled_reason":"gone",)"
                 R"("advertised_routes":[]}]})"),
      round_trip("token listing", kTokenListing, TokenListing{{token}},
                 R"({"tokens":[{"token_id":"jc_a","label":null,"roles":["edge"],"created_at_unix_seconds":1,)"
                 R"("expires_at_unix_seconds":2,"reusable":false,"max_uses":null,"use_count":0,)"
                 R"("revoked_at_unix_seconds":5,"revoked_reason":"x"}]})"),
      round_trip("issued", kJoinCodeIssued, JoinCodeIssued{"code", "jc_b", 9, {"edge", "relay"}},
                 R"({"join_code":"code","token_id":"jc_b","expires_at_unix_seconds":9,"roles":["edge","relay"]})"),
      round_trip("revoked", kTokenRevoked, TokenRevoked{"jc_b", 4, std::nullopt},
                 R"({"token_id":"jc_b","revoked_at_unix_seconds":4,"revoked_reason":null})"),
      round_trip("disabled", kNodeDisabled, NodeDisabled{"ff", "f", true, "bounded_delay", 3},
                 R"({"node_id":"ff","node_id_short":"f","control_converged":true,"relay_convergence":"bounded_delay",)"
                 R"("peer_map_epoch":3})"),
      round_trip("removed", kNodeRemoved, NodeRemoved{"ff", "f", "n", "10.0.0.9", 3, true, "bounded_delay"},
                 R"({"node_id":"ff","node_id_short":"f","released_node_name":"n","released_mesh_ip":"10.0.0.9",)"
                 R"("peer_map_epoch":3,"control_converged":true,"relay_convergence":"bounded_delay"})"),
      round_trip("renamed", kNodeRenamed, NodeRenamed{"ff", "f", "a", "b", false, 0},
                 R"({"node_id":"ff","node_id_short":"f","old_node_name":"a","node_name":"b","changed":false,)"
                 R"("peer_map_epoch":0})"),
      round_trip("refusal", kErrorEnvelope, ErrorEnvelope{false, {"not_found", "node \u00e9 not found", false}},
                 R"({"ok":false,"error":{"code":"not_found","message":"node é not found","retryable":false}})"),
  };
  // Runs all eleven cases in the order listed. A case whose output does not parse stops the cases
  // after it.
  expect_round_trips(cases);
}

// The status answers: sections a role does not run are left out, unknown values are null.
MeshStatus server_without_hubs() {
  // Fields that are not set here come out as defaults such as "enabled":false and "peer_count":0.
  // The optional relay parts (forward, udp_sidecar, data_queues) are left out, so the relay
  // section is written with only hub_available and session_count.
  MeshStatus d;
  d.generated_at_unix_seconds = 7;
  d.roles = {"control"};
  d.role_mode = "invalid";
  d.node_name = "hub";
  d.configured_node_name = "hub";
  d.node_id_short = "abcd";
  d.domain = "mesh.test";
  d.ready_reason = {"control_hub_not_available"};
  // The first warning's empty since value drops the since_unix_seconds key. The second warning's 5
  // writes it.
  d.warnings = {{"mesh.x", "warn", "m", "a", std::nullopt}, {"mesh.y", "info", "m", "a", 5}};
  // Filled by position in the order control_store_open, control_hub_available,
  // relay_hub_available, matching the key order in the expected bytes.
  d.component_readiness = {true, false, false};
  d.control.store_open = true;
  d.control.node_limit = 100;
  d.control.node_limit_warn_at = 80;
  // Setting node_count to 0 writes "node_count":0. The relay fixture leaves it unset and gets
  // "node_count":null.
  d.control.node_count = 0;
  // A set StunStatus writes the stun object with null for its two empty members. The relay fixture
  // leaves stun unset, and its control section has no stun key.
  d.control.stun = StunStatus{false, "", std::nullopt, std::nullopt, 0, 0, 0};
  d.security.acl.mode = "default_allow";
  d.security.trust.control_trust_mode = "unknown";
  return d;
}

// Here the optional control and relay parts are filled instead, while name, domain and time are
// left as defaults. The expected text shows "" and 0 where server_without_hubs had values.
MeshStatus relay_with_sidecar() {
  MeshStatus d;
  d.roles = {"relay"};
  d.mesh_ip = "10.0.0.1";
  // Only node_id and mode are set. Every other path member is written as its default 0, false, []
  // or null.
  mesh::wire::HeartbeatPathEntry entry;
  entry.node_id = "p";
  entry.mode = "relay";
  // A reported time of -3 checks that a negative signed number is written and read back.
  d.control.global_matrix = {{"ff", -3, {entry}}};
  // Positional fields: tracked, online and offline counts, then the threshold of 90 seconds, then
  // one node entry.
  d.control.liveness = Liveness{1, 0, 1, 90, {{"ab", "abcd", false, false, 0, 12}}};
  // Maps in order to peer_count 2, build_micros 3 and built_at_unix_seconds 4.
  d.control.last_peer_map_snapshot = PeerMapBuild{2, 3, 4};
  d.relay.hub_available = true;
  d.relay.session_count = 1;
  // The eight counters get the distinct values 1 to 8, so a swapped key order would show as a
  // wrong number.
  d.relay.forward = RelayForward{1, 2, 3, 4, 5, 6, 7, 8};
  UdpSidecar sidecar;
  sidecar.listen_addr = "0.0.0.0:1";
  sidecar.expired_peers = 9;
  // The two nullopt members become "legacy_burst_frames":null and "legacy_sleep_us":null. The
  // numbers 1 to 6 fill the sent and sleep counters in order.
  sidecar.pacing = {"bandwidth", 1000, 64, std::nullopt, std::nullopt, 1, 2, 3, 4, 5, 6};
  sidecar.peers = {{"ab", "192.0.2.1:4", 3}};
  d.relay.udp_sidecar = sidecar;
  // data_queues and data_queue_lifetime appear only because they are set. server_without_hubs
  // leaves them out of its relay section.
  d.relay.data_queues = std::vector<DataQueue>{{"ab", 1, 256, "drop_newest", 2, 0, 1, 2}};
  d.relay.data_queue_lifetime = std::vector<DataQueueLifetime>{{"ab", 2, 0, 1, 2, 1, 1}};
  // Gives "policy_epoch":3 in the acl section, where the other fixture writes null.
  d.security.acl.policy_epoch = 3;
  return d;
}

// The two mesh status fixtures and an admin status value, each checked against its whole expected
// text.
TEST(AdminDocuments, StatusAnswersWriteTheWireBytesAndReadBackTheSame) {
  // Members not set here still appear in full. For example, auth_mode comes out as "bearer" and
  // the unset bind addresses as null.
  AdminStatus admin;
  admin.version = "1.2.3";
  admin.token_hash8 = "0011aabb";
  admin.runtime_config.proxy.routing_mode = "direct";
  // The only tun member set. The other tun members keep their defaults: configured false, enabled
  // false, name null.
  admin.runtime_config.tun.mtu = 1280;
  admin.runtime_config.warnings = {"w"};
  admin.services.metrics.live_available = true;
  admin.capabilities = {"trovane.admin.status.v1"};
  admin.endpoints = {{"trovane.admin.status.v1", "GET", "/api/v1/admin/status"}};
  admin.interface_addresses = {{"lo", "::1", "v6", "loopback"}};
  // Each expected text is one JSON object split over many raw-string pieces that join without
  // separators.
  const Case cases[] = {
      round_trip("mesh status without hubs", kMeshStatus, server_without_hubs(),
                 R"({"status_schema_version":1,"generated_at_unix_seconds":7,"enabled":false,"roles":["control"],)"
                 R"("role_mode":"invalid","node_name":"hub","configured_node_name":"hub","node_id_short":"abcd",)"
                 R"("mesh_ip":null,"domain":"mesh.test","peer_count":0,"ready":false,)"
                 R"("ready_reason":["control_hub_not_available"],"warnings":[)"
                 R"({"code":"mesh.x","severity":"warn","message":"m","suggested_action":"a"},)"
                 R"({"code":"mesh.y","severity":"info","message":"m","suggested_action":"a","since_unix_seconds":5}],)"
                 R"("component_readiness":{"control_store_open":true,"control_hub_available":false,)"
                 R"("relay_hub_available":false},"control":{"store_open":true,"hub_available":false,"node_limit":100,)"
                 R"("node_limit_warn_at":80,"node_count":0,"enabled_node_count":null,"session_count":0,)"
                 R"("peer_map_epoch":null,"acl_policy_epoch":null,"snapshot_batch_id":null,"global_matrix":[],)"
                 R"("stun":{"enabled":false,"listen":"","public_endpoint":null,"server":null,"endpoint_epoch":0,)"
                 R"("snapshot_push_total":0,"server_reflexive_candidate_change_total":0}},)"
                 R"("relay":{"hub_available":false,"session_count":0},)"
                 R"("security":{"control_store_open":false,"disabled_node_count":0,"dynamic_join_token_count":null,)"
                 R"("static_bootstrap_token_count":0,"acl_group_count":0,"acl_rule_count":0,)"
                 R"("acl":{"mode":"default_allow","applied":false,"group_count":0,"rule_count":0,"policy_epoch":null},)"
                 R"("trust":{"control_trust_mode":"unknown","control_cert_pin_configured":false,)"
                 R"("relay_cert_pin_configured":false}}})"),
      round_trip("mesh status of a relay", kMeshStatus, relay_with_sidecar(),
                 R"({"status_schema_version":1,"generated_at_unix_seconds":0,"enabled":false,"roles":["relay"],)"
                 R"("role_mode":"","node_name":"","configured_node_name":"","node_id_short":"","mesh_ip":"10.0.0.1",)"
                 R"("domain":"","peer_count":0,"ready":false,"ready_reason":[],"warnings":[],)"
                 R"("component_readiness":{"control_store_open":false,"control_hub_available":false,)"
                 R"("relay_hub_available":false},"control":{"store_open":false,"hub_available":false,"node_limit":0,)"
                 R"("node_limit_warn_at":0,"node_count":null,"enabled_node_count":null,"session_count":0,)"
                 R"("peer_map_epoch":null,"acl_policy_epoch":null,"snapshot_batch_id":null,)"
                 R"("global_matrix":[{"reporter_node_id":"ff","reported_at_unix_seconds":-3,"entries":[)"
                 R"({"node_id":"p","mode":"relay","verified_endpoint":null,"candidate_count":0,"candidate_sources":[],)"
                 R"("verified_at_unix_seconds":null,"last_transition_reason":null,"last_transition_at_unix_seconds":null,)"
                 R"("wireguard_verified":false,"qualification_endpoint":null,"qualification_successes":0,)"
                 R"("qualification_first_success_at_unix_seconds":null,"last_pong_rtt_millis":null,)"
                 R"("direct_trust_remaining_millis":null,"consecutive_direct_send_failures":0,"direct_tx_bytes":0,)"
                 R"("direct_rx_bytes":0,"relay_tx_bytes":0,"relay_rx_bytes":0,"direct_send_fallback_tx_bytes":0,)"
                 R"("direct_send_fallback_tx_packets":0}]}],)"
                 R"("last_peer_map_snapshot":{"peer_count":2,"build_micros":3,"built_at_unix_seconds":4},)"
                 R"("liveness":{"tracked_heartbeat_count":1,"online_count":0,"offline_count":1,)"
                 R"("offline_threshold_seconds":90,"nodes":[{"node_id_short":"ab","node_id":"abcd","online":false,)"
                 R"("session_present":false,"last_heartbeat_unix_seconds":0,"seconds_since_last_heartbeat":12}]}},)"
                 R"("relay":{"hub_available":true,"session_count":1,"forward":{"sessions_total":1,)"
                 R"("max_conns_rejected":2,"enqueued_control":3,"enqueued_data":4,"no_session":5,"rate_limited":6,)"
                 R"("queue_full_control":7,"queue_full_data":8},"udp_sidecar":{"listen_addr":"0.0.0.0:1",)"
                 R"("peer_count":0,"pending_probe_count":0,"register_probe_rx":0,"register_bound":0,)"
                 R"("register_bind_miss":0,"register_ack_sent":0,"register_ack_send_errors":0,)"
                 R"("session_invalidated_peers":0,"data_rx":0,"data_rx_bytes":0,"data_tx":0,"data_tx_bytes":0,)"
                 R"("source_unknown":0,"destination_unknown":0,"data_fallback_tcp_enqueued":0,)"
                 R"("data_fallback_tcp_enqueued_bytes":0,"data_fallback_tcp_dropped":0,"send_errors":0,)"
                 R"("decode_errors":0,"expired_peers":9,"pacing":{"mode":"bandwidth","target_bps":1000,)"
                 R"("burst_bytes":64,"legacy_burst_frames":null,"legacy_sleep_us":null,"sent_datagrams":1,)"
                 R"("sent_bytes":2,"sleep_count":3,"sleep_requested_us":4,"sleep_elapsed_us":5,)"
                 R"("sleep_elapsed_max_us":6},"peers":[{"node_id_short":"ab","addr":"192.0.2.1:4",)"
                 R"("last_seen_age_ms":3}]},"data_queues":[{"node_id_short":"ab","session_seq":1,"capacity":256,)"
                 R"("overflow_policy":"drop_newest","enqueued":2,"dropped_oldest":0,"dropped_newest":1,"depth_max":2}],)"
                 R"("data_queue_lifetime":[{"node_id_short":"ab","enqueued":2,"dropped_oldest":0,"dropped_newest":1,)"
                 R"("depth_max":2,"detached_sessions":1,"active_sessions":1}]},)"
                 R"("security":{"control_store_open":false,"disabled_node_count":0,"dynamic_join_token_count":null,)"
                 R"("static_bootstrap_token_count":0,"acl_group_count":0,"acl_rule_count":0,)"
                 R"("acl":{"mode":"","applied":false,"group_count":0,"rule_count":0,"policy_epoch":3},)"
                 R"("trust":{"control_trust_mode":"","control_cert_pin_configured":false,)"
                 R"("relay_cert_pin_configured":false}}})"),
      round_trip("admin status", kAdminStatus, admin,
                 R"({"status_schema_version":1,"version":"1.2.3","enabled":false,"auth_mode":"bearer",)"
                 R"("token_hash8":"0011aabb","request_body_limit_bytes":0,"rate_limit_per_minute":0,)"
                 R"("max_join_code_ttl_secs":0,"runtime_config":{"dns":{"server_enabled":false,"bind_addr":null},)"
                 R"("proxy":{"http_bind_addr":null,"socks_bind_addr":null,"mixed_bind_addr":null,)"
                 R"("inbound_auth_configured":false,"routing_mode":"direct","routing_upstream":null,)"
                 R"("resolve_for_ip_rules":"","rules_effective":false,"ignored_rule_count":0},)"
                 R"("tun":{"configured":false,"enabled":false,"name":null,"mtu":1280},)"
                 R"("admin":{"enabled":false,"endpoint":null},"warnings":["w"]},)"
                 R"("services":{"reload":{"available":false},"metrics":{"prometheus_available":false,)"
                 R"("live_available":true,"live_subscriber_count":0},)"
                 R"("tracing":{"config_allowed":false,"store_initialized":false,"runtime_enabled":false,)"
                 R"("inflight_available":false,"live_available":false,"subscriber_count":null},)"
                 R"("dns":{"available":false,"server":{"configured":false,"enabled":false},)"
                 R"("upstreams":{"configured":false,"default_upstream_count":0,"rule_count":0},)"
                 R"("cache":{"available":false,"entry_count":0,"capacity":0}},)"
                 R"("dns_cache":{"available":false,"entry_count":0,"capacity":0},)"
                 R"("provider_health":{"available":false,"upstream_count":0},)"
                 R"("proxy_rules":{"available":false,"rule_count":0,"rules_effective":false,"ignored_rule_count":0,)"
                 R"("rule_match_cache_capacity":0}},"capabilities":["trovane.admin.status.v1"],)"
                 R"("endpoints":[{"capability":"trovane.admin.status.v1","method":"GET","path":"/api/v1/admin/status"}],)"
                 R"("interface_addresses":[{"name":"lo","address":"::1","family":"v6","scope":"loopback"}]})"),
  };
  // Runs the three status cases.
  expect_round_trips(cases);
}

// An empty JSON array is read as a struct with zero elements. The refusal names the declaration's
// struct and its one expected member, for each of the three reason routes.
TEST(AdminDocuments, ReasonBodiesNameTheirRouteWhenRefused) {
  // Each entry pairs a declaration's address with the struct name its message must contain.
  for (const auto& [declared, description] :
       {std::pair{&kRevokeTokenRequest, "RevokeTokenRequest"}, std::pair{&kDisableNodeRequest, "DisableNodeRequest"},
        std::pair{&kRemoveNodeRequest, "RemoveNodeRequest"}}) {
    // Parses "[]" and reads it through each reader.
    auto refused = record::read(declared->reader, *formats::json::parse("[]"));
    ASSERT_FALSE(refused);
    // For the revoke declaration the expected message is "invalid length 0, expected struct
    // RevokeTokenRequest with 1 element".
    EXPECT_EQ(refused.error().message, std::string("invalid length 0, expected struct ") + description + " with 1 element");
  }
}

}  // namespace
}  // namespace trovane::admin::api
