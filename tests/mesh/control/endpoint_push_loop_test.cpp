/*
 * Tests the direct-endpoint registry's expiry and the push cycle that sends its snapshot to
 * sessions with the direct_path_v1 capability. Each test builds a ControlWorld, installs a
 * registry into its hub, and fills registry.candidates and endpoint_epoch by hand. It then calls
 * endpoint_push_cycle with the epoch last pushed. Finally it compares the returned epoch, the
 * drained queues, the hub's snapshot stats and the captured log events.
 */
#include "mesh/control/endpoint_push_loop.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control_world_support.hpp"
#include "support/log_capture.hpp"

namespace trovane::mesh::control {
namespace {

using testing::active_record;
using testing::ControlWorld;
using testing::drain;
using testing::node;
using wire::CandidateSource;

RegisteredCandidate candidate(std::string_view addr, std::uint64_t observed, CandidateSource source) {
  // The address is dereferenced unchecked, so `addr` must parse as a socket address with a port.
  return RegisteredCandidate{*commons::net::parse_socket_address(addr), observed, source};
}

TEST(EndpointPushLoop, CandidatesExpireAtNinetySecondsAndTheEpochMovesOnce) {
  ControlWorld world;
  auto& registry = world.install_registry();
  const std::uint64_t now = world.clock->unix_seconds();
  // Observed times of 89 and 90 seconds ago and 30 seconds ahead straddle the limit: age 89 stays,
  // age 90 goes, and a future time stays.
  registry.candidates[node(1)] = {candidate("192.168.1.2:1", now - 89, CandidateSource::SelfReported),
                                  candidate("203.0.113.9:2", now - 90, CandidateSource::ServerReflexiveStun),
                                  candidate("192.168.1.4:1", now + 30, CandidateSource::SelfReported)};
  registry.candidates[node(2)] = {candidate("192.168.1.3:1", now - 90, CandidateSource::SelfReported),
                                  candidate("192.168.1.5:1", now - 400, CandidateSource::SelfReported)};
  registry.endpoint_epoch = 5;
  expire_direct_endpoints(registry, now);
  ASSERT_EQ(registry.candidates.size(), 1u) << "a node whose candidates all expired is gone";
  EXPECT_EQ(registry.candidates[node(1)],
            (std::vector{candidate("192.168.1.2:1", now - 89, CandidateSource::SelfReported),
                         candidate("192.168.1.4:1", now + 30, CandidateSource::SelfReported)}));
  // Two nodes changed, yet the epoch rises only from 5 to 6: one step per expiry pass.
  EXPECT_EQ(registry.endpoint_epoch.load(), 6u);
  EXPECT_EQ(registry.server_reflexive_candidate_change_total.load(), 1u)
      << "only the node that lost a server-reflexive candidate counts";
  expire_direct_endpoints(registry, now);
  EXPECT_EQ(registry.endpoint_epoch.load(), 6u) << "nothing removed, nothing moved";
}

TEST(EndpointPushLoop, PushesToDirectPathSessionsOnlyWhenTheEpochMoved) {
  trovane::testing::CapturedLog log;
  ControlWorld world;
  world.put(active_record(1));
  world.put(active_record(2));
  auto& registry = world.install_registry();
  // Only `capable` has direct_path_v1. Both queues are drained so that the attach-time pushes do
  // not count below.
  auto capable = world.attach(node(1), {"direct_path_v1", "liveness_v1"});
  auto plain = world.attach(node(2), {"liveness_v1"});
  drain(capable.queue);
  drain(plain.queue);

  // The epoch has not moved: nothing is logged or sent.
  EXPECT_EQ(endpoint_push_cycle(registry, *world.hub, 0), 0u);
  EXPECT_EQ(drain(capable.queue), "|open");

  const std::uint64_t now = world.clock->unix_seconds();
  registry.candidates[node(1)] = {candidate("192.168.1.2:51820", now, CandidateSource::SelfReported)};
  registry.endpoint_epoch = 1;
  // Epoch 1 against a last pushed epoch of 0 sends one DirectEndpoints to the capable session and
  // returns 1.
  EXPECT_EQ(endpoint_push_cycle(registry, *world.hub, 0), 1u);
  EXPECT_EQ(drain(capable.queue), "DirectEndpoints|open");
  EXPECT_EQ(drain(plain.queue), "|open");
  EXPECT_EQ(world.hub->snapshots().stats().snapshot_push_total, 1u);

  // Passing back 1 means nothing is new, so the push count stays at 1.
  EXPECT_EQ(endpoint_push_cycle(registry, *world.hub, 1), 1u);
  EXPECT_EQ(drain(capable.queue), "|open");
  EXPECT_EQ(world.hub->snapshots().stats().snapshot_push_total, 1u);

  EXPECT_EQ(
      log.expect_event({"INFO", "mesh.supervisor.direct", "pushing DirectEndpointSnapshot to capable sessions"}).size(),
      1u);
}

// A session ends on a frame it cannot write: a snapshot past the frame limit goes to no session,
// neither to those attached nor to one that attaches meanwhile, and each keeps what it has. One
// warning per episode; the first snapshot that fits again is pushed and ends it.
TEST(EndpointPushLoop, ASnapshotPastTheFrameLimitGoesToNobodyAndEndsNoSession) {
  trovane::testing::CapturedLog log;
  constexpr trovane::testing::LogEvent kOversized{
      "WARN", "mesh.hub.direct",
      "direct endpoint snapshot cannot be framed; it is not sent, sessions keep the candidates they have"};
  constexpr trovane::testing::LogEvent kFitsAgain{
      "INFO", "mesh.hub.direct", "direct endpoint snapshot fits the control frame limit again; pushing resumes"};
  ControlWorld world;
  world.put(active_record(1));
  world.put(active_record(2));
  auto& registry = world.install_registry();
  auto first = world.attach(node(1), {"direct_path_v1"});
  drain(first.queue);

  // Some 90 bytes each: twenty thousand candidates take far more than a frame carries.
  const std::uint64_t now = world.clock->unix_seconds();
  std::vector<RegisteredCandidate> many;
  for (std::uint32_t i = 0; i < 20000; ++i) {
    many.push_back(candidate(fmt::format("[2001:db8::{:x}]:51820", i), now, CandidateSource::SelfReported));
  }
  registry.candidates[node(1)] = many;
  registry.endpoint_epoch = 1;
  // 1 comes back even though nothing was sent, and the next call passes it as the last pushed
  // epoch.
  EXPECT_EQ(endpoint_push_cycle(registry, *world.hub, 0), 1u);
  EXPECT_EQ(drain(first.queue), "|open") << "nothing sent, the session stays";
  EXPECT_TRUE(is_current_session(*world.hub, node(1), first.id));
  auto second = world.attach(node(2), {"direct_path_v1"});
  // A session that attaches while the snapshot is oversized gets no direct endpoints at attach
  // either.
  EXPECT_EQ(drain(second.queue).find("DirectEndpoints"), std::string::npos);
  registry.candidates[node(2)] = {candidate("192.168.1.3:51820", now, CandidateSource::SelfReported)};
  registry.endpoint_epoch = 2;
  // Node 1's twenty thousand candidates are still there, so epoch 2 is too large as well. The
  // epoch is returned, but no new warning is logged.
  EXPECT_EQ(endpoint_push_cycle(registry, *world.hub, 1), 2u);
  EXPECT_EQ(drain(first.queue), "|open");
  const auto warnings = log.expect_event(kOversized);
  ASSERT_EQ(warnings.size(), 1u) << "once per episode";
  EXPECT_EQ(warnings[0]["failure_class"], "frame_limit");
  // The warning describes the first oversized snapshot: one node entry, at epoch 1.
  EXPECT_EQ(warnings[0]["entry_count"], 1);
  EXPECT_EQ(warnings[0]["direct_endpoint_epoch"], 1);

  registry.candidates[node(1)] = {candidate("192.168.1.2:51820", now, CandidateSource::SelfReported)};
  registry.endpoint_epoch = 3;
  // Shrinking node 1's list brings the snapshot under the limit. Both sessions get it, and the
  // episode ends with one info event.
  EXPECT_EQ(endpoint_push_cycle(registry, *world.hub, 2), 3u);
  EXPECT_EQ(drain(first.queue), "DirectEndpoints|open");
  EXPECT_EQ(drain(second.queue), "DirectEndpoints|open");
  EXPECT_EQ(log.expect_event(kFitsAgain).size(), 1u);
}

TEST(EndpointPushLoop, WithoutCapableSessionsTheEpochStillCountsAsPushed) {
  ControlWorld world;
  world.put(active_record(1));
  auto& registry = world.install_registry();
  auto plain = world.attach(node(1), {});
  drain(plain.queue);
  registry.candidates[node(1)] = {
      candidate("192.168.1.2:51820", world.clock->unix_seconds(), CandidateSource::SelfReported)};
  registry.endpoint_epoch = 3;
  // With no direct_path_v1 session the cycle still returns 3, and the push count stays at 0.
  EXPECT_EQ(endpoint_push_cycle(registry, *world.hub, 0), 3u);
  EXPECT_EQ(drain(plain.queue), "|open");
  EXPECT_EQ(world.hub->snapshots().stats().snapshot_push_total, 0u);
}

}  // namespace
}  // namespace trovane::mesh::control
