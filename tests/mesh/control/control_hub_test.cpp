/*
 * Tests for the control hub. The hub tracks one current session per node, fans out liveness and
 * snapshot pushes to session queues, and keeps presence for the node presence snapshot.
 * `ControlWorld` builds a hub with a controllable clock, and its `attach` registers a session with
 * the given capabilities and returns the session id and its receiving queue. `drain` renders what
 * a queue received as comma-separated push kinds followed by "|open" or "|closed". The tests cover
 * each way a session ends, concurrent use from several threads, and what eviction clears in the
 * endpoint registry, path summaries and relay. They also check liveness delivery and collapsing,
 * capability queries, and the state of a new hub.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <mutex>
#include <thread>

#include "commons/crypto/node_id.hpp"
#include "control_world_support.hpp"
#include "mesh/control/control_hub.hpp"
#include "mesh/control/snapshots.hpp"
#include "runtime/notifier.hpp"
#include "support/log_capture.hpp"

namespace trovane::mesh::control {
namespace {

using namespace std::chrono_literals;
using testing::AttachedSession;
using testing::ControlWorld;
using testing::drain;
using testing::node;

// `presence` tells nodes apart only by comparing with kA, so any node other than kA prints as "B".
const NodeId kA = node(0xa1);
const NodeId kB = node(0xb2);

// "A:online B:offline": each tracked node by its letter, as the presence snapshot reports it.
std::string presence(ControlHub& hub) {
  // Each row must have `online` equal to `session_present`, and the summary counts must add up, so
  // every call also checks those invariants.
  const LivenessSummary summary = node_presence_snapshot(hub);
  std::string out;
  for (const LivenessNodeStatus& n : summary.nodes) {
    EXPECT_EQ(n.online, n.session_present);
    if (!out.empty()) out += " ";
    out += (n.node_id == commons::crypto::node_id_hex(kA) ? "A:" : "B:");
    out += n.online ? "online" : "offline";
  }
  EXPECT_EQ(summary.tracked_heartbeat_count, summary.nodes.size());
  EXPECT_EQ(summary.online_count + summary.offline_count, summary.tracked_heartbeat_count);
  return out;
}

// Table-driven test: each case runs a sequence of attach, detach, remove-if-current and evict
// calls on a fresh world, then checks the returned values, the presence, and what every attached
// queue received.
TEST(ControlHub, SessionLifecycleLeavesThePresenceItDescribes) {
  struct Step {
    enum Op { Attach, Detach, RemoveIfCurrent, Evict } op;
    char node;
    // `attach` is 1-based and selects an earlier Attach step by position; `attached.at` throws if
    // a case points past the attaches made so far.
    std::size_t attach = 0;  // Detach, RemoveIfCurrent: which earlier attach's session id (1-based)
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string results;              // attach: the new id; remove: whether it removed
    std::string presence;             // after the steps
    std::vector<std::string> queues;  // per attach, in order: what it received, and whether it closed
  };
  using enum Step::Op;
  // Detach drops the node from presence (""), while remove-if-current leaves it tracked as
  // offline; evicting after a normal end then forgets that offline entry as well. A step on a
  // session that a later attach replaced changes neither presence nor the newer queue.
  const Case cases[] = {
      {"attach", {{Attach, 'A'}}, "1", "A:online", {"Liveness|open"}},
      // The older session gets no Close: its queue closes once drained, and it ends on its own.
      {"second attach replaces", {{Attach, 'A'}, {Attach, 'A'}}, "1 2", "A:online", {"Liveness|closed", "Liveness|open"}},
      {"detach sends Close and forgets liveness", {{Attach, 'A'}, {Detach, 'A', 1}}, "1", "", {"Liveness,Close|closed"}},
      {"detach of a replaced session", {{Attach, 'A'}, {Attach, 'A'}, {Detach, 'A', 1}}, "1 2", "A:online",
       {"Liveness|closed", "Liveness|open"}},
      {"remove if current keeps liveness", {{Attach, 'A'}, {RemoveIfCurrent, 'A', 1}}, "1 true", "A:offline",
       {"Liveness|closed"}},
      {"remove of a replaced session", {{Attach, 'A'}, {Attach, 'A'}, {RemoveIfCurrent, 'A', 1}}, "1 2 false",
       "A:online", {"Liveness|closed", "Liveness|open"}},
      // B's attach brings A a newer liveness update, which takes the place of the one still queued.
      {"evict", {{Attach, 'A'}, {Attach, 'B'}, {Evict, 'A'}}, "1 2", "B:online",
       {"Liveness,Close|closed", "Liveness|open"}},
      {"evict of a node never attached", {{Attach, 'A'}, {Evict, 'B'}}, "1", "A:online", {"Liveness|open"}},
      {"detach and remove of a node never attached", {{Attach, 'A'}, {Detach, 'B', 1}, {RemoveIfCurrent, 'B', 1}},
       "1 false", "A:online", {"Liveness|open"}},
      {"evict after a normal end", {{Attach, 'A'}, {RemoveIfCurrent, 'A', 1}, {Evict, 'A'}}, "1 true", "",
       {"Liveness|closed"}},
      {"attach after a normal end", {{Attach, 'A'}, {RemoveIfCurrent, 'A', 1}, {Attach, 'A'}}, "1 true 2", "A:online",
       {"Liveness|closed", "Liveness|open"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlWorld world;
    std::vector<AttachedSession> attached;
    std::vector<NodeId> attached_nodes;
    std::string results;
    // Results are joined with single spaces, e.g. "1 true 2" for attach, remove, attach.
    const auto note = [&](const std::string& r) { results += (results.empty() ? "" : " ") + r; };
    for (const Step& s : c.steps) {
      const NodeId id = s.node == 'A' ? kA : kB;
      switch (s.op) {
        case Attach:
          attached.push_back(world.attach(id, {"liveness_v1"}));
          attached_nodes.push_back(id);
          note(std::to_string(attached.back().id));
          break;
        case Detach: detach_control_session(*world.hub, id, attached.at(s.attach - 1).id); break;
        case RemoveIfCurrent:
          // Only RemoveIfCurrent reports a result; Detach and Evict add nothing to `results`.
          note(remove_session_if_current(*world.hub, id, attached.at(s.attach - 1).id) ? "true" : "false");
          break;
        case Evict: evict_node_sessions(*world.hub, id); break;
      }
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(presence(*world.hub), c.presence);
    ASSERT_EQ(attached.size(), c.queues.size());
    for (std::size_t i = 0; i < attached.size(); ++i) {
      EXPECT_EQ(drain(attached[i].queue), c.queues[i]) << "queue of attach " << i + 1;
      // The hub holds a session's only sender: an open queue is the node's current session.
      EXPECT_EQ(is_current_session(*world.hub, attached_nodes[i], attached[i].id), c.queues[i].ends_with("|open"));
    }
  }
}

// The checks after the threads join rely only on each session's final state, not on how the
// threads interleaved.
TEST(ControlHub, ConcurrentOperationsLeaveOnlyCurrentSessionsHoldingTheirQueues) {
  // Sessions of three nodes attach, end, get evicted and are broadcast to from four threads at
  // once. Afterwards the hub must hold exactly the current session of each node: every other
  // queue has lost its last sender, and no operation has deadlocked on the lock order.
  ControlWorld world;
  ControlHub& hub = *world.hub;
  // The snapshots are empty messages; only the broadcast path and its locking are exercised.
  const push::SnapshotPair pair{
      share_message(wire::AclSnapshot{}), share_message(wire::PeerMapSnapshot{})};
  const NodeId nodes[] = {kA, kB, node(0xc3)};
  struct Attached {
    NodeId node;
    AttachedSession session;
  };
  std::mutex attached_mutex;
  std::vector<Attached> attached;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned i = 0; i < 250; ++i) {
        // Each thread starts at a different node, so all three nodes are touched at the same time.
        const NodeId& id = nodes[(i + t) % 3];
        // Cases 0 and 1 both attach, so attaches are twice as likely as any other operation.
        switch ((i * 7 + t) % 6) {
          case 0:
          case 1: {
            AttachedSession s = world.attach(id, {"liveness_v1"});
            std::lock_guard lock(attached_mutex);
            attached.push_back({id, std::move(s)});
            break;
          }
          // The newest issued id may belong to another node or to no live session, so many
          // detaches and removes find nothing to do.
          case 2: detach_control_session(hub, id, hub.sessions().next_session_id() - 1); break;
          case 3: remove_session_if_current(hub, id, hub.sessions().next_session_id() - 1); break;
          case 4: evict_node_sessions(hub, id); break;
          case 5:
            broadcast_acl_and_peer_map(hub, store::StoreEpochs{}, pair);
            (void)node_presence_snapshot(hub);
            break;
        }
      }
    });
  }
  // A deadlock would hang these joins rather than fail an assertion.
  for (auto& t : threads) t.join();
  std::size_t current = 0;
  for (auto& a : attached) {
    const bool is_current = is_current_session(hub, a.node, a.session.id);
    current += is_current;
    // A non-current session must have lost every sender, and a current one must still have one.
    EXPECT_EQ(a.session.queue.senders_gone(), !is_current) << "session " << a.session.id;
  }
  // Each current session is one of those recorded, so `current` matches the hub's count; with
  // three nodes it can be at most 3.
  EXPECT_EQ(current, hub.sessions().size());
  EXPECT_LE(current, 3u);
  // A current session always has its node's liveness, and presence counts exactly those.
  EXPECT_EQ(node_presence_snapshot(hub).online_count, current);
}

// A relay evictor that only records which nodes it was asked to evict.
class FakeRelayHub : public RelayNodeEvictor {
 public:
  void evict_relay_node(const NodeId& node) override { evicted.push_back(node); }
  std::vector<NodeId> evicted;
};

// Whether a task waiting on the notifier when `action` ran was woken by it.
bool wakes_waiter(runtime::Notifier& notifier, const std::function<void()>& action) {
  // The first poll runs the coroutine until it suspends on the notifier. The second runs it on if
  // `action` notified. `stop` abandons a coroutine still waiting, and `woken` keeps what
  // `notified()` returned.
  boost::asio::io_context io;
  bool woken = false;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { woken = co_await notifier.notified(); }, boost::asio::detached);
  io.poll();
  action();
  io.poll();
  io.stop();
  return woken;
}

wire::HeartbeatPathEntry path_entry(const NodeId& about, std::string mode) {
  wire::HeartbeatPathEntry e;
  e.node_id = commons::crypto::node_id_hex(about);
  e.mode = std::move(mode);
  return e;
}

// Evicting a node clears its direct candidates, its own path report and other nodes' path entries
// about it, and asks the relay to drop it. The endpoint epoch and the nudge move only when
// candidates were actually removed.
TEST(ControlHub, EvictionForgetsTheNodesCandidatesAndPathReportsOnce) {
  ControlWorld world;
  const NodeId kC = node(0xc3);
  auto relay = std::make_shared<FakeRelayHub>();
  world.hub->handles().set_relay_evictor(relay);
  auto nudge = std::make_shared<runtime::Notifier>();
  world.hub->handles().set_endpoint_push_nudge(nudge);
  DirectEndpointRegistry& registry = world.install_registry();
  using wire::CandidateSource;
  const auto candidate = [](std::uint8_t last, CandidateSource source) {
    // Candidates differ only in the last address byte and their source; port and the middle field
    // are fixed.
    return RegisteredCandidate{commons::net::SocketAddress{commons::net::IpAddress::v4(0xc0000200u | last), 4000}, 10, source};
  };
  registry.candidates[kA] = {candidate(1, CandidateSource::ServerReflexiveStun),
                             candidate(2, CandidateSource::ServerReflexiveStun),
                             candidate(3, CandidateSource::SelfReported)};
  registry.candidates[kB] = {candidate(4, CandidateSource::SelfReported)};
  registry.endpoint_epoch = 7;
  // A reports one path to B. B reports paths to C, A, C, so removing A's entry must keep the two C
  // entries in their order.
  world.hub->path_summaries().record(
      kA, PathSummaryReport{commons::crypto::node_id_hex(kA), 5, {path_entry(kB, "direct")}});
  world.hub->path_summaries().record(
      kB, PathSummaryReport{commons::crypto::node_id_hex(kB), 6,
                            {path_entry(kC, "one"), path_entry(kA, "direct"), path_entry(kC, "two")}});

  // A had two server-reflexive candidates, yet the reflexive counter rises by 1, as does the epoch
  // from 7 to 8.
  EXPECT_TRUE(wakes_waiter(*nudge, [&] { evict_node_sessions(*world.hub, kA); }));
  EXPECT_EQ(registry.endpoint_epoch.load(), 8u);
  EXPECT_EQ(registry.server_reflexive_candidate_change_total.load(), 1u);
  EXPECT_FALSE(registry.candidates.contains(kA));
  EXPECT_EQ(registry.candidates.size(), 1u);
  {
    EXPECT_FALSE(world.hub->path_summaries().of(kA));
    const std::optional<PathSummaryReport> b = world.hub->path_summaries().of(kB);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->entries, (std::vector{path_entry(kC, "one"), path_entry(kC, "two")}));
  }
  EXPECT_EQ(relay->evicted, std::vector<NodeId>{kA});

  // Nothing left to forget: the counters stay and nobody is woken.
  EXPECT_FALSE(wakes_waiter(*nudge, [&] { evict_node_sessions(*world.hub, kA); }));
  EXPECT_EQ(registry.endpoint_epoch.load(), 8u);
  EXPECT_EQ(registry.server_reflexive_candidate_change_total.load(), 1u);

  // Only self-reported candidates: the epoch moves, the reflexive counter does not.
  EXPECT_TRUE(wakes_waiter(*nudge, [&] { evict_node_sessions(*world.hub, kB); }));
  EXPECT_EQ(registry.endpoint_epoch.load(), 9u);
  EXPECT_EQ(registry.server_reflexive_candidate_change_total.load(), 1u);
}

// With no relay evictor, registry or nudge set, eviction still sends Close and drops the node from
// presence.
TEST(ControlHub, EvictionWorksWithoutOptionalHandles) {
  ControlWorld world;
  AttachedSession a = world.attach(kA, {});
  evict_node_sessions(*world.hub, kA);
  EXPECT_EQ(drain(a.queue), "Close|closed");
  EXPECT_EQ(presence(*world.hub), "");
}

TEST(ControlHub, PresenceCountsSecondsSinceTheLastTouch) {
  ControlWorld world;
  const LivenessSummary empty = node_presence_snapshot(*world.hub);
  // Fields are tracked, online and offline counts, the offline threshold of 90 seconds, and no
  // rows.
  EXPECT_EQ(empty, (LivenessSummary{0, 0, 0, 90, {}}));

  // Both sessions attach at this time; 42 seconds later B's session ends normally.
  const std::uint64_t attached_at = world.clock->unix_seconds();
  AttachedSession a = world.attach(kA, {});
  AttachedSession b = world.attach(kB, {});
  world.clock->advance(42s);
  ASSERT_TRUE(remove_session_if_current(*world.hub, kB, b.id));

  const LivenessSummary summary = node_presence_snapshot(*world.hub);
  EXPECT_EQ(summary.tracked_heartbeat_count, 2u);
  EXPECT_EQ(summary.online_count, 1u);
  EXPECT_EQ(summary.offline_count, 1u);
  EXPECT_EQ(summary.offline_threshold_seconds, 90u);
  ASSERT_EQ(summary.nodes.size(), 2u);
  // Rows in node id order: A (0xa1...) before B (0xb2...).
  EXPECT_EQ(summary.nodes[0], (LivenessNodeStatus{commons::crypto::node_id_short_hex(kA),
                                                  commons::crypto::node_id_hex(kA), true, true, attached_at, 42}));
  EXPECT_EQ(summary.nodes[1], (LivenessNodeStatus{commons::crypto::node_id_short_hex(kB),
                                                  commons::crypto::node_id_hex(kB), false, false, attached_at, 42}));
}

// Only sessions that negotiated "liveness_v1" get liveness pushes, and while none has, no liveness
// broadcast is logged at all.
TEST(ControlHub, LivenessGoesOnlyToSessionsThatNegotiatedIt) {
  trovane::testing::CapturedLog log(runtime::log::Level::Debug);
  ControlWorld world;
  AttachedSession plain = world.attach(kB, {"direct_disco_v1"});
  EXPECT_EQ(drain(plain.queue), "|open");
  // Each captured log line is a JSON object; none may come from the liveness target yet.
  for (const auto& line : log.lines()) EXPECT_NE(line["target"], "mesh.hub.liveness") << line.dump();

  AttachedSession capable = world.attach(kA, {"direct_path_v1", "liveness_v1"});
  std::vector<SessionPush> items;
  EXPECT_EQ(drain(capable.queue, &items), "Liveness|open");
  EXPECT_EQ(drain(plain.queue), "|open");
  const wire::LivenessUpdate& update = std::get<push::Liveness>(items.at(0)).update->message;
  EXPECT_EQ(update.generated_at_unix_seconds, static_cast<std::int64_t>(world.clock->unix_seconds()));
  const auto seen = static_cast<std::int64_t>(world.clock->unix_seconds());
  // The capable attach itself triggers an update listing both nodes as online, each last seen at
  // the current time.
  EXPECT_EQ(update.peers, (std::vector<wire::LivenessPeerEntry>{{kA, true, seen}, {kB, true, seen}}));

  // A node whose session ended stays listed, offline.
  world.clock->advance(5s);
  ASSERT_TRUE(remove_session_if_current(*world.hub, kB, plain.id));
  broadcast_liveness_update(*world.hub);
  items.clear();
  EXPECT_EQ(drain(capable.queue, &items), "Liveness|open");
  EXPECT_EQ(std::get<push::Liveness>(items.at(0)).update->message.peers,
            (std::vector<wire::LivenessPeerEntry>{{kA, true, seen}, {kB, false, seen}}));

  // Two broadcasts are logged, one for the capable attach and one explicit. Each reaches the one
  // capable session and lists two peers.
  const auto broadcasts =
      log.expect_event({"DEBUG", "mesh.hub.liveness", "broadcasting LivenessUpdate to capable sessions"});
  EXPECT_EQ(broadcasts.size(), 2u);
  for (const auto& fields : broadcasts) {
    EXPECT_EQ(fields["session_count"], 1);
    EXPECT_EQ(fields["peer_count"], 2);
  }
}

// Attaching skips the walk over every session for liveness updates while none negotiated them;
// the count behind that follows each way a session comes and goes, so a session that asked for
// them keeps getting them whichever way another one left.
TEST(ControlHub, LivenessSessionsAreCountedThroughEveryWayASessionLeaves) {
  const NodeId kC = node(0xc3);
  struct Case {
    const char* name;
    std::function<void(ControlWorld&, const AttachedSession&)> leave;
  };
  const std::vector<Case> cases = {
      {"detach", [&](ControlWorld& w, const AttachedSession& s) { detach_control_session(*w.hub, kB, s.id); }},
      {"removed", [&](ControlWorld& w, const AttachedSession& s) { remove_session_if_current(*w.hub, kB, s.id); }},
      {"evicted", [&](ControlWorld& w, const AttachedSession&) { evict_node_sessions(*w.hub, kB); }},
      {"replaced without liveness", [&](ControlWorld& w, const AttachedSession&) { (void)w.attach(kB, {}); }},
  };
  const auto count = [](ControlWorld& w) {
    return w.hub->sessions().liveness_session_count();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlWorld world;
    AttachedSession plain = world.attach(kC, {"direct_path_v1"});
    EXPECT_EQ(count(world), 0u);
    AttachedSession capable = world.attach(kA, {"liveness_v1"});
    AttachedSession first = world.attach(kB, {"liveness_v1"});
    AttachedSession leaving = world.attach(kB, {"liveness_v1", "direct_path_v1"});
    // Attaching B a second time replaces `first`, so only A and the newest B count.
    EXPECT_EQ(count(world), 2u) << "a replaced session no longer counts";
    c.leave(world, leaving);
    EXPECT_EQ(count(world), 1u);
    (void)drain(capable.queue);

    // The node attaches without asking for liveness, yet the one capable session still receives an
    // update, so the count was not left at zero.
    AttachedSession later = world.attach(node(0xd4), {});
    EXPECT_EQ(drain(capable.queue), "Liveness|open");
    EXPECT_EQ(drain(plain.queue), "|open");
    detach_control_session(*world.hub, kA, capable.id);
    EXPECT_EQ(count(world), 0u);
  }
}

// A burst of joins broadcasts liveness once per join. Queued one behind the other they filled a
// slow session's queue, and the snapshot pair of the next join then found it full and closed the
// session; each queued update also held a copy of the whole node list.
TEST(ControlHub, QueuedLivenessUpdatesCollapseIntoTheNewest) {
  // A Close is queued for the slow session first, so every later liveness update arrives behind
  // it.
  ControlWorld world;
  AttachedSession slow = world.attach(kA, {"liveness_v1"});
  AttachedSession other = world.attach(kB, {"liveness_v1"});
  world.hub->sessions().sender_of(kA, std::string_view())->try_send(push::Close{});
  // Twice the queue capacity in broadcasts would overflow the queue if each update took its own
  // slot.
  for (std::size_t i = 0; i < 2 * kPushQueueCapacity; ++i) {
    world.clock->advance(1s);
    broadcast_liveness_update(*world.hub);
  }
  std::vector<SessionPush> items;
  // The update queued before the Close keeps its place; only its content is the newest.
  EXPECT_EQ(drain(slow.queue, &items), "Liveness,Close|open");
  EXPECT_EQ(std::get<push::Liveness>(items.at(0)).update->message.generated_at_unix_seconds,
            static_cast<std::int64_t>(world.clock->unix_seconds()));
  EXPECT_EQ(drain(other.queue), "Liveness|open");
}

// Each query succeeds only for the node's current session id and an exact capability name; an
// empty capability asks only whether the session is current.
TEST(ControlHub, SessionCapabilityQueriesNeedTheCurrentSession) {
  ControlWorld world;
  AttachedSession first = world.attach(kA, {"liveness_v1"});
  AttachedSession second = world.attach(kA, {"direct_path_v1"});
  const auto has = [&](const NodeId& node, std::uint64_t id, std::string_view capability) {
    // The callback does nothing; only whether it would run is checked.
    return world.hub->sessions().while_current(node, id, capability, [](const ControlSession&) {});
  };
  EXPECT_TRUE(has(kA, second.id, "direct_path_v1"));
  EXPECT_FALSE(has(kA, second.id, "liveness_v1"));
  EXPECT_FALSE(has(kA, first.id, "liveness_v1"));
  EXPECT_FALSE(has(kB, second.id, "direct_path_v1"));
  EXPECT_FALSE(has(kA, second.id, "direct_path"));
  // Without a capability asked for, any current session.
  EXPECT_TRUE(has(kA, second.id, {}));
  EXPECT_FALSE(has(kA, first.id, {}));
  // `sender_of` with a capability looks at the current session only, which here is the second one,
  // offering "direct_path_v1".
  EXPECT_TRUE(world.hub->sessions().sender_of(kA, std::string_view("direct_path_v1")));
  EXPECT_FALSE(world.hub->sessions().sender_of(kA, std::string_view("liveness_v1")));
}

// A new hub has no sessions or handles, issues session ids from 1, and has a push bucket that is
// full with 50 tokens refilling at 50 per second.
TEST(ControlHub, NewHubHasItsEventQueueAndNothingElse) {
  ControlWorld world;
  ControlHub& hub = *world.hub;
  EXPECT_EQ(hub.sessions().next_session_id(), 1u);
  EXPECT_EQ(hub.sessions().size(), 0u);
  EXPECT_TRUE(hub.path_summaries().empty());
  EXPECT_FALSE(hub.handles().relay_evictor());
  EXPECT_FALSE(hub.handles().direct_endpoints());
  EXPECT_FALSE(hub.handles().endpoint_push_nudge());
  EXPECT_FALSE(hub.handles().stun_counters());
  {
    auto bucket = world.pushers->push_bucket.lock();
    EXPECT_EQ(bucket->capacity(), 50.0);
    EXPECT_EQ(bucket->tokens(), 50.0);
    EXPECT_EQ(bucket->refill_per_second(), 50.0);
    EXPECT_EQ(bucket->last_refill(), world.clock->steady_now());
  }
  auto rx = hub.events().take_receiver();
  ASSERT_TRUE(rx.has_value());
  // The event receiver can be taken only once; a second call returns nothing.
  EXPECT_FALSE(hub.events().take_receiver()) << "the receiver is taken once";
  runtime::Sender<HubEvent> tx = hub.events().sender();
  // The event queue accepts exactly `kHubEventQueueCapacity` events while nothing reads them, and
  // the next try reports Full.
  for (std::size_t i = 0; i < kHubEventQueueCapacity; ++i) {
    ASSERT_EQ(tx.try_send(HubEvent{kA, 1, hub_event::Heartbeat{}}), runtime::TrySendResult::Sent);
  }
  EXPECT_EQ(tx.try_send(HubEvent{kA, 1, hub_event::Heartbeat{}}), runtime::TrySendResult::Full);
}

}  // namespace
}  // namespace trovane::mesh::control
