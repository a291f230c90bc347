/*
 * Tests build_mesh_status and its JSON writer against the fixture's fake control hub, relay hub
 * and config. The golden test fills every counter source and compares the whole document byte for
 * byte, which pins field order, nulls and how each input struct maps onto output fields. The other
 * tests remove control components, disable the mesh, or store a node name that differs from
 * config, and check that these become readiness reasons, warnings or error envelopes rather than
 * build failures.
 */
#include "admin/server/mesh_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "admin/server/mesh_support.hpp"

namespace trovane::admin::server {
namespace {

struct MeshStatus : ::testing::Test, testing::MeshFixture {};

// Every fake source is filled so each block of the document is present. Each tuple maps onto
// fields in order: the relay session {256,true,10,1,0,3} becomes capacity 256, drop_oldest,
// enqueued 10, dropped_oldest 1, dropped_newest 0, depth_max 3.
TEST_F(MeshStatus, ControlAndRelayGolden) {
  NodeId a = join(1, "alpha");
  config->mesh->direct.stun.enabled = true;
  config->mesh->direct.stun.public_endpoint = "198.51.100.1:3478";
  hub->hub_status.session_count = 1;
  // Becomes last_peer_map_snapshot: peer_count 2, build_micros 150, built at 1700000100.
  hub->hub_status.last_peer_map = {2, 150, 1'700'000'100};
  // Becomes the STUN server counters in order: binding successes 5, rate limited 1, malformed 2,
  // non-trovane usage 3.
  hub->hub_status.stun = StunServerCounters{5, 1, 2, 3};
  hub->hub_status.endpoint_epoch = 4;
  hub->hub_status.snapshot_push_total = 9;
  HeartbeatPathEntry entry;
  entry.node_id = "peer";
  entry.mode = "direct";
  entry.candidate_sources = {"stun"};
  hub->hub_status.direct_path_reports = {{a, 1'700'000'050, {entry}}};
  // seconds_since_last_heartbeat comes out as 20, the entry's last field, not a difference from
  // the clock's 1700000000.
  hub->presence.nodes = {{a, true, 1'700'000'040, 20}};
  hub->presence.online_count = 1;
  RelaySessionState session{a, 7, {256, true, 10, 1, 0, 3}};
  relay->relay_status.sessions = {session};
  // Only the first four counters are non-zero: sessions_total 1, max_conns_rejected 0,
  // enqueued_control 2, enqueued_data 3.
  relay->relay_status.forward = {1, 0, 2, 3, 0, 0, 0, 0};
  UdpSidecarStatus sidecar;
  sidecar.listen_addr = "0.0.0.0:51821";
  sidecar.peers = {{a, "192.0.2.9:4000", 12}};
  relay->relay_status.udp_sidecar = sidecar;

  auto doc = build_mesh_status(*state.mesh, *clock);
  ASSERT_TRUE(doc);
  const std::string id = hex(a);
  const std::string s = id.substr(0, 8);
  const std::string own = hex(mesh_runtime->own_node_id).substr(0, 8);
  // The own row uses the runtime's node id while mesh_ip stays null. With no ACL rules the only
  // warning is the info-level default-allow notice.
  const std::string golden =
      R"({"status_schema_version":1,"generated_at_unix_seconds":1700000000,"enabled":true,"roles":["control","relay"],)"
      R"("role_mode":"control_relay","node_name":"hub","configured_node_name":"hub","node_id_short":")" + own +
      R"(","mesh_ip":null,"domain":"mesh.test","peer_count":1,"ready":true,"ready_reason":[],"warnings":[)"
      R"({"code":"mesh.security.acl_default_allow","severity":"info","message":"The control node is currently using the default-allow mesh ACL policy.","suggested_action":"Configure explicit mesh ACL rules when peer-to-peer access should be restricted."}],)"
      R"("component_readiness":{"control_store_open":true,"control_hub_available":true,"relay_hub_available":true},)"
      R"("control":{"store_open":true,"hub_available":true,"node_limit":100,"node_limit_warn_at":80,"node_count":1,)"
      R"("enabled_node_count":1,"session_count":1,"peer_map_epoch":2,"acl_policy_epoch":1,"snapshot_batch_id":2,)"
      R"("global_matrix":[{"reporter_node_id":")" + id + R"(","reported_at_unix_seconds":1700000050,"entries":[)"
      R"({"node_id":"peer","mode":"direct","verified_endpoint":null,"candidate_count":0,"candidate_sources":["stun"],)"
      R"("verified_at_unix_seconds":null,"last_transition_reason":null,"last_transition_at_unix_seconds":null,)"
      R"("wireguard_verified":false,"qualification_endpoint":null,"qualification_successes":0,)"
      R"("qualification_first_success_at_unix_seconds":null,"last_pong_rtt_millis":null,"direct_trust_remaining_millis":null,)"
      R"("consecutive_direct_send_failures":0,"direct_tx_bytes":0,"direct_rx_bytes":0,"relay_tx_bytes":0,"relay_rx_bytes":0,)"
      R"("direct_send_fallback_tx_bytes":0,"direct_send_fallback_tx_packets":0}]}],)"
      R"("last_peer_map_snapshot":{"peer_count":2,"build_micros":150,"built_at_unix_seconds":1700000100},)"
      R"("liveness":{"tracked_heartbeat_count":1,"online_count":1,"offline_count":0,"offline_threshold_seconds":90,)"
      R"("nodes":[{"node_id_short":")" + s + R"(","node_id":")" + id +
      R"(","online":true,"session_present":true,"last_heartbeat_unix_seconds":1700000040,"seconds_since_last_heartbeat":20}]},)"
      R"("stun":{"enabled":true,"listen":"0.0.0.0:3478","public_endpoint":"198.51.100.1:3478",)"
      R"("server":{"binding_success_total":5,"rate_limited_total":1,"dropped_malformed_total":2,"dropped_non_trovane_usage_total":3},)"
      R"("endpoint_epoch":4,"snapshot_push_total":9,"server_reflexive_candidate_change_total":0}},)"
      R"("relay":{"hub_available":true,"session_count":1,"forward":{"sessions_total":1,"max_conns_rejected":0,)"
      R"("enqueued_control":2,"enqueued_data":3,"no_session":0,"rate_limited":0,"queue_full_control":0,"queue_full_data":0},)"
      R"("udp_sidecar":{"listen_addr":"0.0.0.0:51821","peer_count":1,"pending_probe_count":0,"register_probe_rx":0,)"
      R"("register_bound":0,"register_bind_miss":0,"register_ack_sent":0,"register_ack_send_errors":0,)"
      R"("session_invalidated_peers":0,"data_rx":0,"data_rx_bytes":0,"data_tx":0,"data_tx_bytes":0,"source_unknown":0,)"
      R"("destination_unknown":0,"data_fallback_tcp_enqueued":0,"data_fallback_tcp_enqueued_bytes":0,)"
      R"("data_fallback_tcp_dropped":0,"send_errors":0,"decode_errors":0,"expired_peers":0,)"
      R"("pacing":{"mode":"legacy","target_bps":null,"burst_bytes":null,"legacy_burst_frames":8,"legacy_sleep_us":1000,)"
      R"("sent_datagrams":0,"sent_bytes":0,"sleep_count":0,"sleep_requested_us":0,"sleep_elapsed_us":0,"sleep_elapsed_max_us":0},)"
      R"("peers":[{"node_id_short":")" + s + R"(","addr":"192.0.2.9:4000","last_seen_age_ms":12}]},)"
      R"("data_queues":[{"node_id_short":")" + s + R"(","session_seq":7,"capacity":256,"overflow_policy":"drop_oldest",)"
      R"("enqueued":10,"dropped_oldest":1,"dropped_newest":0,"depth_max":3}],)"
      R"("data_queue_lifetime":[{"node_id_short":")" + s + R"(","enqueued":10,"dropped_oldest":1,"dropped_newest":0,)"
      R"("depth_max":3,"detached_sessions":0,"active_sessions":1}]},)"
      R"("security":{"control_store_open":true,"disabled_node_count":0,"dynamic_join_token_count":0,)"
      R"("static_bootstrap_token_count":0,"acl_group_count":0,"acl_rule_count":0,"acl":{"mode":"default_allow",)"
      R"("applied":true,"group_count":0,"rule_count":0,"policy_epoch":1},"trust":{"control_trust_mode":"unknown",)"
      R"("control_cert_pin_configured":false,"relay_cert_pin_configured":false}}})";
  // The comparison is on the exact string, so reordering fields or changing how null or empty
  // values are written breaks it.
  EXPECT_EQ(write_mesh_status_json(*doc), golden);
}

TEST_F(MeshStatus, MissingComponentsAreReadinessReasonsNotErrors) {
  // With the control store and hub gone the build still succeeds; their absence shows as
  // ready=false, reasons in a fixed order, an error-severity warning first, null counts, no
  // liveness block, and peer_count 0.
  state.mesh->server_handles->control_store.reset();
  state.mesh->server_handles->control_hub.reset();
  config->mesh->node_name = "other";
  auto doc = build_mesh_status(*state.mesh, *clock);
  ASSERT_TRUE(doc);
  auto j = nlohmann::json::parse(write_mesh_status_json(*doc));
  EXPECT_EQ(j["ready"], false);
  EXPECT_EQ(j["ready_reason"], nlohmann::json::array({"control_store_not_open", "control_hub_not_available"}));
  EXPECT_EQ(j["warnings"][0]["code"], "mesh.control.store_not_open");
  EXPECT_EQ(j["warnings"][0]["severity"], "error");
  EXPECT_TRUE(j["control"]["node_count"].is_null());
  EXPECT_FALSE(j["control"].contains("liveness"));
  EXPECT_TRUE(j["security"]["dynamic_join_token_count"].is_null());
  EXPECT_EQ(j["peer_count"], 0);
  // The status route still answers 200 without control; only a missing mesh context gives the
  // retryable mesh_unavailable error.
  auto r = request("GET", "/api/v1/mesh/status");
  EXPECT_EQ(r.status, 200u);
  state.mesh.reset();
  EXPECT_EQ(request("GET", "/api/v1/mesh/status").body,
            R"({"ok":false,"error":{"code":"mesh_unavailable","message":"mesh is not enabled","retryable":true}})");
}

TEST_F(MeshStatus, StoredNameDifferingFromTheConfiguredOneIsReported) {
  // The stored name wins for node_name while the configured one is kept beside it, and the
  // mismatch adds config_stale as the last warning.
  join(0xc0, "canonical");  // the control node's own identity
  auto doc = build_mesh_status(*state.mesh, *clock);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->node_name, "canonical");
  EXPECT_EQ(doc->configured_node_name, "hub");
  ASSERT_FALSE(doc->warnings.empty());
  EXPECT_EQ(doc->warnings.back().code, "mesh.node_name.config_stale");
  // role_mode maps the flag set to a mode name; the set with only the first flag is reported as
  // invalid.
  EXPECT_EQ(role_mode(RoleSet{false, true, false, true}), "edge_gateway");
  EXPECT_EQ(role_mode(RoleSet{true, false, false, false}), "invalid");
  // A reason that differs from a known one only in letter case maps to no warning.
  EXPECT_FALSE(readiness_reason_warning("Control_store_not_open"));
}

}  // namespace
}  // namespace trovane::admin::server
