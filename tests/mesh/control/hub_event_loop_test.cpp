/*
 * Tests apply_hub_event and the hub's event loop on a SessionWorld store and hub. HubFixture joins
 * nodes, attaches sessions as bare channels, and applies one event at a time to completion with
 * block_on; the tests then read the stored routes and epochs and drain the pushed items. Route
 * advertisements are checked for normalization, ordering, epoch movement and refusal texts.
 * Heartbeats, disco forwards and session ends are checked for which sessions receive what,
 * depending on their capabilities. The spawned loop is checked for how it handles the backlog kept
 * while the queue was full, and a second spawn for the process exit.
 */
#include "mesh/control/hub_event_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mesh/control/control_world_support.hpp"
#include "mesh/control/session/control_session_support.hpp"
#include "mesh/store/records.hpp"
#include "support/log_capture.hpp"
#include "support/poll.hpp"

namespace trovane::mesh::control {
namespace {

using control::testing::AttachedSession;
using control::testing::drain;
using store::testing::test_node;
using session::testing::SessionWorld;
using trovane::testing::CapturedLog;

// A control role without listener: sessions are plain queues, events are applied one by one.
struct HubFixture {
  HubFixture() = default;

  // Gateways join with the roles edge and gateway, other nodes with edge alone. The returned id is
  // test_node(seed)'s, the one the tests then address.
  NodeId join(std::uint8_t seed, std::string name, bool gateway, std::vector<std::string> routes = {}) {
    auto joined = world.store.join(seed, std::move(name), gateway ? std::vector<std::string>{"edge", "gateway"}
                                                                  : std::vector<std::string>{"edge"},
                                   std::move(routes), gateway ? "gw" : "open");
    EXPECT_TRUE(joined.has_value()) << joined.error().message();
    return NodeId{test_node(seed).id};
  }

  // A new attach for a node that already has a session makes the new one current; the tests use
  // this to make an older session stale.
  AttachedSession attach(const NodeId& node, std::vector<std::string> capabilities = {}) {
    auto [tx, rx] = runtime::make_channel<SessionPush>(kPushQueueCapacity);
    const std::uint64_t id = attach_control_session(*world.hub, node, std::move(capabilities), std::move(tx));
    return AttachedSession{id, std::move(rx)};
  }

  void apply(const NodeId& node, std::uint64_t session, HubEventBody body) {
    // Named: g++ 12 destroys a temporary passed to a coroutine too early.
    HubEvent event{node, session, std::move(body)};
    // block_on waits for the coroutine to finish, so the store writes and pushes it made are
    // visible as soon as apply returns.
    world.rt.block_on(apply_hub_event(*world.hub, std::move(event)));
  }

  // Both helpers dereference without checking: the read must succeed and, for routes_of, the node
  // must exist.
  store::StoreEpochs epochs() { return *world.store.store().read_epochs(); }
  std::vector<std::string> routes_of(const NodeId& node) { return (*world.store.store().get_node(node))->advertised_routes; }

  SessionWorld world;
};

// The text of the error notice the session got, or what it got instead.
std::string notice(AttachedSession& session) {
  std::vector<SessionPush> items;
  const std::string names = drain(session.queue, &items);
  // Anything other than a single ErrorNotice returns the drained names, so a failing comparison
  // shows what did arrive.
  if (items.size() != 1 || !std::holds_alternative<push::ErrorNotice>(items[0])) return names;
  return std::get<push::ErrorNotice>(items[0]).error.message;
}

TEST(HubEventLoop, RouteAdvertiseStoresRoutesByAddressAndMovesPeerMapAndBatchEpochsOnlyOnChange) {
  HubFixture f;
  const NodeId g = f.join(1, "gw1", true);
  auto session = f.attach(g);
  drain(session.queue);
  const store::StoreEpochs before = f.epochs();

  f.apply(g, session.id, hub_event::RouteAdvertise{{"192.168.7.9/24", "10.10.0.0/16", "10.9.0.0/16"}});
  EXPECT_EQ(f.routes_of(g), (std::vector<std::string>{"10.9.0.0/16", "10.10.0.0/16", "192.168.7.0/24"}));
  const store::StoreEpochs after = f.epochs();
  // A change moves the peer-map epoch and the snapshot batch id by one each and leaves the ACL
  // epoch alone.
  EXPECT_EQ(after.last_peer_map_epoch, before.last_peer_map_epoch + 1);
  EXPECT_EQ(after.last_snapshot_batch_id, before.last_snapshot_batch_id + 1);
  EXPECT_EQ(after.last_acl_policy_epoch, before.last_acl_policy_epoch);
  std::vector<SessionPush> items;
  ASSERT_EQ(drain(session.queue, &items), "SnapshotPair|open");
  // The pushed pair carries the batch id just written.
  EXPECT_EQ(std::get<push::SnapshotPair>(items[0]).peer_map->message.snapshot_batch_id, after.last_snapshot_batch_id);

  // The same routes again, in another order and with host bits: nothing is written or sent.
  f.apply(g, session.id, hub_event::RouteAdvertise{{"10.9.1.1/16", "192.168.7.0/24", "10.10.0.0/16"}});
  EXPECT_EQ(f.epochs().last_peer_map_epoch, after.last_peer_map_epoch);
  EXPECT_EQ(drain(session.queue), "|open");

  // An empty list withdraws them, even from a node that is no gateway.
  const NodeId e = f.join(2, "edge2", false);
  auto edge = f.attach(e);
  const store::StoreEpochs joined = f.epochs();
  // A non-gateway may send an empty list, and since its routes are already empty nothing is
  // written.
  f.apply(e, edge.id, hub_event::RouteAdvertise{{}});
  EXPECT_EQ(f.epochs().last_peer_map_epoch, joined.last_peer_map_epoch);  // already empty: no change
  f.apply(g, session.id, hub_event::RouteAdvertise{{}});
  EXPECT_TRUE(f.routes_of(g).empty());
  EXPECT_EQ(f.epochs().last_peer_map_epoch, joined.last_peer_map_epoch + 1);

  // A session that is no longer current changes nothing.
  auto newer = f.attach(g);
  f.apply(g, session.id, hub_event::RouteAdvertise{{"10.9.0.0/16"}});
  EXPECT_TRUE(f.routes_of(g).empty());
  EXPECT_EQ(drain(newer.queue), "|open");
}

TEST(HubEventLoop, RefusedAdvertisementsAreAnsweredWithTheirTextAndWriteNothing) {
  HubFixture f;
  const NodeId g = f.join(1, "gw1", true);
  f.join(2, "gw2", true, {"172.16.0.0/16"});
  const NodeId e = f.join(3, "edge3", false);
  struct Case {
    bool gateway;
    std::vector<std::string> routes;
    std::string reply;
  };
  const std::string rejected = "RouteAdvertiseRejected: ";
  const Case cases[] = {
      {true, {"10.1.0.0/16x"}, rejected + "invalid CIDR `10.1.0.0/16x`"},
      {true, {"10.0.0.0/7"}, rejected + "prefix /7 < /8 rejected (oversized subnet — would siphon traffic; §8.9 + MI-29 防御)"},
      {true, {"192.168.1.0/31"}, rejected + "prefix /31 > /30 not allowed for advertise (avoid /32 single-host)"},
      {true, {"10.0.0.128/25"}, rejected + "10.0.0.128/25 overlaps mesh address_pool 10.0.0.0/24"},
      {true, {"10.1.0.0/24", "10.1.0.0/16"}, rejected + "10.1.0.0/16 overlaps advertised route 10.1.0.0/24 from same node"},
      {true, {"172.16.5.0/24"}, rejected + "172.16.5.0/24 overlaps advertised route 172.16.0.0/16 from another node"},
      {false, {"10.1.0.0/16"}, rejected + "route_advertise requires gateway role"},
  };
  const store::StoreEpochs before = f.epochs();
  // Each case attaches a fresh session so that notice sees only that case's reply; the replaced
  // session's queue is left unread.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const NodeId& node = c.gateway ? g : e;
    auto session = f.attach(node);
    drain(session.queue);
    f.apply(node, session.id, hub_event::RouteAdvertise{c.routes});
    EXPECT_EQ(notice(session), c.reply);
    EXPECT_TRUE(f.routes_of(node).empty());
  }
  // Across all the refusals, the peer-map epoch stays where it was.
  EXPECT_EQ(f.epochs().last_peer_map_epoch, before.last_peer_map_epoch);
}

TEST(HubEventLoop, DisabledNodesAndUnreadableStoredRoutesNeverBlockAnAdvertisement) {
  CapturedLog log;
  HubFixture f;
  const NodeId g = f.join(1, "gw1", true);
  const NodeId off = f.join(2, "gw2", true, {"172.16.0.0/16"});
  ASSERT_TRUE(f.world.store.store().disable_node(off, "test", 2000).has_value());
  // Another node whose stored route does not parse, planted past every writer's checks.
  f.join(3, "gw3", true);
  store::NodeRecord broken = f.world.store.node(3);
  broken.advertised_routes = {"not-a-route"};
  auto json = store::encode_node_record(broken);
  ASSERT_TRUE(json.has_value());
  ASSERT_TRUE(f.world.store.store()
                  .database()
                  .write([&](store::Txn& txn) -> std::expected<void, store::ControlStoreError> {
                    // The record is written straight to the nodes table, so it keeps a route that
                    // no writer would accept.
                    if (auto ok = txn.put(store::Table::Nodes, store::key_of(broken.node_id), *json); !ok) return ok;
                    return txn.commit();
                  })
                  .has_value());

  auto session = f.attach(g);
  drain(session.queue);
  f.apply(g, session.id, hub_event::RouteAdvertise{{"172.16.0.0/16"}});
  // Neither the disabled node's equal route nor the unparsable one stops the write.
  EXPECT_EQ(f.routes_of(g), (std::vector<std::string>{"172.16.0.0/16"}));
  EXPECT_EQ(drain(session.queue), "SnapshotPair|open");
  const auto skipped =
      log.expect_event({"ERROR", "mesh.control.store_corruption",
                        "stored advertised route is not valid CIDR; skipping it in the overlap check"});
  ASSERT_EQ(skipped.size(), 1u);
  // The log names the check and the stored text that was skipped.
  EXPECT_EQ(skipped[0]["owner"], "control_store_route_advertise");
  EXPECT_EQ(skipped[0]["route"], "not-a-route");
}

TEST(HubEventLoop, HeartbeatsDiscoAndSessionEnds) {
  HubFixture f;
  const NodeId a = f.join(1, "a", false);
  const NodeId b = f.join(2, "b", false);
  const NodeId c = f.join(3, "c", false);
  auto sa = f.attach(a, {"direct_disco_v1", "liveness_v1"});
  auto sb = f.attach(b, {"direct_disco_v1"});
  auto sc = f.attach(c);
  // The queues are drained so that the attach-time pushes do not show up below.
  for (auto* s : {&sa, &sb, &sc}) drain(s->queue);

  // A heartbeat is answered with a liveness update to a liveness session only.
  f.apply(a, sa.id, hub_event::Heartbeat{});
  // b lacks liveness_v1, so its heartbeat sends nothing back to it.
  f.apply(b, sb.id, hub_event::Heartbeat{});
  EXPECT_EQ(drain(sa.queue), "Liveness|open");
  EXPECT_EQ(drain(sb.queue), "|open");

  // Call-me-maybe reaches a destination with the capability, never one without.
  f.apply(a, sa.id, hub_event::DiscoForward{{a, b, 7, {}}});
  f.apply(a, sa.id, hub_event::DiscoForward{{a, c, 8, {}}});
  // Of the three forwards, only a to b is delivered: c lacks direct_disco_v1, and the forward
  // naming b at both ends reaches nobody.
  f.apply(a, sa.id, hub_event::DiscoForward{{b, b, 9, {}}});
  EXPECT_EQ(drain(sb.queue), "DiscoCallMeMaybe|open");
  EXPECT_EQ(drain(sc.queue), "|open");

  // Ends: a replaced session does nothing; a timeout broadcasts liveness only; a leave the pair
  // again with unchanged epochs, then liveness.
  const store::StoreEpochs epochs = f.epochs();
  auto sc2 = f.attach(c);
  // Clears whatever attaching c again sent to a, so the next drains show only what the session
  // ends cause.
  drain(sa.queue);
  // sc was replaced by sc2, so its Leave is stale and changes nothing.
  f.apply(c, sc.id, hub_event::SessionClosed{static_cast<std::uint8_t>(SessionEndReason::Kind::Leave)});
  EXPECT_EQ(drain(sa.queue), "|open");
  f.apply(b, sb.id, hub_event::SessionClosed{static_cast<std::uint8_t>(SessionEndReason::Kind::HeartbeatTimeout)});
  EXPECT_EQ(drain(sa.queue), "Liveness|open");
  // The timeout removed b from the hub's sessions.
  EXPECT_FALSE(f.world.hub->sessions().contains(b));
  std::vector<SessionPush> items;
  f.apply(c, sc2.id, hub_event::SessionClosed{static_cast<std::uint8_t>(SessionEndReason::Kind::Leave)});
  // The current session's Leave pushes a fresh SnapshotPair, then Liveness.
  ASSERT_EQ(drain(sa.queue, &items), "SnapshotPair,Liveness|open");
  // The pair carries the batch id read before the Leave, and the peer-map epoch is unchanged.
  EXPECT_EQ(std::get<push::SnapshotPair>(items[0]).peer_map->message.snapshot_batch_id, epochs.last_snapshot_batch_id);
  EXPECT_EQ(f.epochs().last_peer_map_epoch, epochs.last_peer_map_epoch);
}

TEST(HubEventLoop, TheLoopAppliesKeptReportsOnceTheQueueIsEmptyAndBeforeTheSessionEnds) {
  HubFixture f;
  const NodeId g = f.join(1, "gw1", true);
  auto session = f.attach(g);
  // Kept while the queue was full: applied by the loop with nothing queued.
  f.world.hub->events().backlog().keep(HubEvent{g, session.id, hub_event::RouteAdvertise{{"10.9.0.0/16"}}});
  runtime::ShutdownToken token;
  auto loop = spawn_event_loop(f.world.rt.executor(), f.world.hub, token);
  // Polls until the loop has applied the kept advertisement.
  trovane::testing::wait_for([&] { return f.routes_of(g) == std::vector<std::string>{"10.9.0.0/16"}; });

  // A kept advertisement comes before the SessionClosed that follows it in the queue.
  token.cancel();
  // The loop is stopped and joined before the next events, so apply runs them on its own.
  f.world.rt.block_on(loop.join());
  f.world.hub->events().backlog().keep(HubEvent{g, session.id, hub_event::RouteAdvertise{{"10.8.0.0/16"}}});
  f.apply(g, session.id, hub_event::SessionClosed{static_cast<std::uint8_t>(SessionEndReason::Kind::Leave)});
  EXPECT_EQ(f.routes_of(g), (std::vector<std::string>{"10.8.0.0/16"}));
  EXPECT_TRUE(f.world.hub->events().backlog().empty());
  EXPECT_FALSE(f.world.hub->sessions().contains(g));
}

TEST(HubEventLoopDeathTest, SecondSpawnStopsTheProcess) {
  // The threadsafe style re-runs the test from its start in the child process. The child therefore
  // builds its own fixture and first loop instead of forking a process with running threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HubFixture f;
  runtime::ShutdownToken token;
  auto loop = spawn_event_loop(f.world.rt.executor(), f.world.hub, token);
  // A second spawn on the same hub exits with code 101, and the child's stderr must contain the
  // message.
  EXPECT_EXIT(spawn_event_loop(f.world.rt.executor(), f.world.hub, token), ::testing::ExitedWithCode(101),
              "spawn_event_loop called twice; event_rx already taken");
  // The parent's loop is still running, so it is stopped and joined before the fixture goes away.
  token.cancel();
  f.world.rt.block_on(loop.join());
}

}  // namespace
}  // namespace trovane::mesh::control
