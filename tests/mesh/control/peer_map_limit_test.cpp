#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "control_world_support.hpp"
#include "mesh/control/peer_map_limit.hpp"
#include "mesh/control/snapshots.hpp"
#include "mesh/wire/encode.hpp"
#include "mesh/wire/frame.hpp"
#include "support/log_capture.hpp"

namespace trovane::mesh::control {
namespace {

using testing::active_record;
using testing::AttachedSession;
using testing::ControlWorld;
using testing::drain;
using testing::node;
using testing::sample_policy;

constexpr trovane::testing::LogEvent kOversized{"WARN", "mesh.hub.broadcast",
                                                "peer map exceeds the control frame limit; it is not sent, live "
                                                "sessions keep their last one until nodes are removed"};
constexpr trovane::testing::LogEvent kFitsAgain{"INFO", "mesh.hub.broadcast",
                                                "peer map fits the control frame limit again; broadcasting resumes"};

// The store refuses a change by what the budget reckons, so the reckoning must be what the server
// writes: for every node, the join result it would be sent, byte for byte, with names, routes,
// capabilities and addresses of every length, last-seen times of every width, a relay list, and again after the ACL
// policy (as at a reload) and the digits of the counters changed.
TEST(PeerMapLimit, TheBudgetReckonsEveryJoinResultByteForByte) {
  ControlWorld world;
  world.server->relay_endpoints = {{"relay-1", "relay.example.net:7444"}};
  const std::uint64_t now = world.clock->unix_seconds();
  std::vector<store::NodeRecord> records;
  for (const std::uint8_t first : {0x01, 0x0a, 0x64, 0xc8, 0xfe}) {
    store::NodeRecord r = active_record(first);
    r.last_seen_unix = now - first;
    records.push_back(std::move(r));
  }
  records[1].node_name = "a-much-longer-node-name";
  records[2].roles = {"edge", "gateway"};
  records[2].advertised_routes = {"10.9.0.0/16", "10.1.0.0/16"};
  records[3].capabilities = {"liveness_v1", "direct_path_v1", "liveness_v1"};
  records[4].allocation_state = store::AllocationState::Disabled;
  // Past the signed range a peer map writes: sent as -9223372036854775808, a character more.
  records.push_back(active_record(0x30));
  records.back().last_seen_unix = std::uint64_t{1} << 63;
  for (const auto& r : records) world.put(r);

  const auto budget = make_peer_map_budget(world.server);
  store::PeerMapTally tally;
  for (const auto& r : records) tally.set(r.node_id, store::peer_map_share(*budget, r));
  EXPECT_EQ(tally.totals().count, 5u);
  const auto check = [&](const store::StoreEpochs& epochs) {
    std::size_t largest = 0;
    for (const auto& r : records) {
      if (!r.active()) continue;
      SCOPED_TRACE(r.node_name);
      auto result = build_join_result(*world.server, r.node_id, wire::Ipv4Address{r.mesh_ip}, epochs);
      ASSERT_TRUE(result);
      const std::size_t body = wire::encode_control_message(wire::ControlMessage{std::move(*result)}).size();
      EXPECT_EQ(store::join_result_bytes(*budget, tally.totals(), epochs, store::format_ipv4(r.mesh_ip).size()), body);
      largest = std::max(largest, body);
    }
    EXPECT_EQ(store::largest_join_result_bytes(*budget, records, epochs), largest);
  };
  check({9, 99, 999});
  world.server->acl_policy->store(sample_policy());
  check({9, 99, 999});
  check({10, 99, 1000});
}

// A peer map past the frame limit (a mesh that grew before the limit was kept) is sent to nobody:
// every session keeps its last pair and none is ended for it. One warning per episode; the build
// that fits again ends it and is broadcast.
TEST(PeerMapLimit, APeerMapPastTheLimitIsNotSentAndEndsNoSession) {
  trovane::testing::CapturedLog log;
  ControlWorld world;
  for (const std::uint8_t first : {0x10, 0x20, 0x30}) world.put(active_record(first));
  AttachedSession session = world.attach(node(0x10), {});
  auto fitting = rebuild_peer_map_snapshot(*world.hub, {1, 1, 1});
  ASSERT_TRUE(fitting && (*fitting)->frame);
  const std::size_t three_nodes = (*fitting)->frame->size() - wire::kControlFramePrefix;
  world.server->frame_body_limit = static_cast<std::uint32_t>(three_nodes - 1);

  ASSERT_TRUE(rebuild_and_broadcast_snapshots(*world.hub, {2, 1, 2}));
  ASSERT_TRUE(rebuild_and_broadcast_snapshots(*world.hub, {3, 1, 3}));
  EXPECT_EQ(drain(session.queue), "|open") << "nothing sent, the session stays";
  EXPECT_TRUE(is_current_session(*world.hub, node(0x10), session.id));
  const auto warnings = log.expect_event(kOversized);
  ASSERT_EQ(warnings.size(), 1u) << "once per episode";
  EXPECT_EQ(warnings[0]["event_kind"], "mesh_control_peer_map_oversized");
  EXPECT_EQ(warnings[0]["failure_class"], "frame_limit");
  EXPECT_EQ(warnings[0]["peer_count"], 3);
  EXPECT_EQ(warnings[0]["body_bytes"], three_nodes);
  EXPECT_EQ(warnings[0]["limit_bytes"], three_nodes - 1);
  EXPECT_EQ(warnings[0]["peer_map_epoch"], 2);

  world.erase(node(0x30));
  ASSERT_TRUE(rebuild_and_broadcast_snapshots(*world.hub, {4, 1, 4}));
  EXPECT_EQ(drain(session.queue), "SnapshotPair|open");
  EXPECT_EQ(log.expect_event(kFitsAgain).size(), 1u);

  // A second episode is logged again.
  world.put(active_record(0x30));
  world.put(active_record(0x40));
  ASSERT_TRUE(rebuild_and_broadcast_snapshots(*world.hub, {5, 1, 5}));
  EXPECT_EQ(drain(session.queue), "|open");
  EXPECT_EQ(log.expect_event(kOversized).size(), 2u);
}

}  // namespace
}  // namespace trovane::mesh::control
