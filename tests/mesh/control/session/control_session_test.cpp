#include "mesh/control/session/control_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "mesh/control/session/control_session_support.hpp"
#include "mesh/control/snapshots.hpp"
#include "mesh/wire/frame.hpp"
#include "mesh/wire/signing.hpp"
#include "support/log_capture.hpp"
#include "support/poll.hpp"

namespace trovane::mesh::control::session {
namespace {

using namespace std::chrono_literals;
namespace wire = mesh::wire;
using testing::SessionWorld;
using trovane::testing::CapturedLog;
using trovane::testing::ControlTestNode;
using trovane::testing::wait_for;

// The tag of the node's next message, or what it got instead.
std::string next_tag(ControlTestNode& node) {
  auto message = node.next();
  if (!message) return "<" + message.error().message() + ">";
  return std::string(wire::control_message_tag_text(message->body.index()));
}

// Waits for the hub to receive an event of type T from the session.
template <class T>
control::HubEvent wait_event(runtime::Receiver<control::HubEvent>& events) {
  for (;;) {
    std::optional<control::HubEvent> event;
    wait_for([&] { return (event = events.try_recv()).has_value(); });
    if (std::holds_alternative<T>(event->body)) return std::move(*event);
  }
}

// The ACL snapshot and peer map of batch `batch`, signed, shared as a broadcast shares them.
control::push::SnapshotPair pair_of(SessionWorld& world, std::uint64_t batch) {
  const store::StoreEpochs epochs{batch, 0, batch};
  auto peer_map = control::build_peer_map_snapshot(*world.server, epochs);
  EXPECT_TRUE(peer_map.has_value());
  return {control::share_message(control::build_acl_snapshot(*world.server, 0, batch)),
          control::share_message(std::move(*peer_map))};
}

void push(SessionWorld& world, const wire::NodeId& node, control::SessionPush item) {
  auto sender = world.hub->sessions().sender_of(node, std::string_view());
  ASSERT_TRUE(sender);
  sender->try_send(std::move(item));
}

// Parked: the session loop waits on the clock and nothing else does.
void wait_parked(SessionWorld& world) { wait_for([&] { return world.clock->sleepers() == 1; }); }

// Moves the clock `steps` times by `step`, a heartbeat keeping the node's session alive before each.
void live_through(SessionWorld& world, ControlTestNode& node, runtime::Receiver<control::HubEvent>& events, int steps,
                  std::chrono::seconds step) {
  for (int i = 1; i <= steps; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(node.heartbeat().has_value());
    wait_event<control::hub_event::Heartbeat>(events);
    wait_parked(world);
    world.clock->advance(step);
  }
}

TEST(ControlSession, JoinSendsResultTicketAclAndPeerMapInOrderAndLaterJoinsReachEarlierNodes) {
  CapturedLog log;
  SessionWorld world;
  world.start();
  const std::uint64_t start_unix = world.clock->unix_seconds();
  auto a = world.joined(world.options("alpha", 1));
  ASSERT_TRUE(a);
  auto ticket = a->expect<wire::RelayTicket>();
  ASSERT_TRUE(ticket.has_value()) << ticket.error().message();
  EXPECT_EQ(ticket->node_id, a->node_id());
  EXPECT_EQ(ticket->expires_at_unix_seconds, static_cast<std::int64_t>(start_unix + 600));
  ASSERT_TRUE(a->expect<wire::AclSnapshot>().has_value());
  auto first_map = a->expect<wire::PeerMapSnapshot>();
  ASSERT_TRUE(first_map.has_value()) << first_map.error().message();
  EXPECT_EQ(first_map->peers.size(), 1u);

  // With liveness the attach's liveness update comes before the ticket.
  auto b = world.joined(world.options("beta", 2, {"x", "liveness_v1", "direct_path_v1", "liveness_v1"}));
  ASSERT_TRUE(b);
  EXPECT_EQ(next_tag(*b), "liveness_update");
  EXPECT_EQ(next_tag(*b), "relay_ticket");
  EXPECT_EQ(next_tag(*b), "acl_snapshot");
  EXPECT_EQ(next_tag(*b), "peer_map_snapshot");

  // The earlier node gets the new pair, signed, with both nodes.
  ASSERT_TRUE(a->expect<wire::AclSnapshot>().has_value());
  auto second_map = a->expect<wire::PeerMapSnapshot>();
  ASSERT_TRUE(second_map.has_value()) << second_map.error().message();
  EXPECT_EQ(second_map->peers.size(), 2u);
  EXPECT_GT(second_map->snapshot_batch_id, first_map->snapshot_batch_id);

  wait_for([&] { return log.fields_with_message("control session established").size() == 2; });
  const auto established = log.expect_event({"INFO", "mesh.supervisor.control", "control session established"});
  EXPECT_EQ(established[1]["negotiated_capability_count"], 2);
  EXPECT_EQ(established[1]["negotiated_capabilities"], "[\"direct_path_v1\",\"liveness_v1\"]");
}

TEST(ControlSession, ResumeGetsTheCurrentStateAndReplacesTheOlderSession) {
  CapturedLog log;
  SessionWorld world;
  world.start();
  auto first = world.joined(world.options("alpha", 1));
  ASSERT_TRUE(first);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(first->next().has_value());

  auto again = world.connect(world.options("alpha", 1));
  ASSERT_TRUE(again->hello().has_value());
  auto result = again->resume();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->peer_map_snapshot.peers.size(), 1u);
  EXPECT_EQ(next_tag(*again), "relay_ticket");

  // The older session lost its hub entry, and with it the last sender of its queue: it ends with
  // Shutdown.
  EXPECT_TRUE(first->closed_silently());
  wait_for([&] { return !log.fields_with_message("control session ended").empty(); });
  const auto ended = log.expect_event({"INFO", "mesh.supervisor.control", "control session ended"});
  EXPECT_EQ(ended[0]["termination"], "Shutdown");
  EXPECT_EQ(ended[0]["outcome"], "closed");
}

TEST(ControlSession, FirstTicketGetsThroughThirtyTwoBroadcastsQueuedBeforeTheLoop) {
  SessionWorld* self = nullptr;
  SessionTicketHooks hooks;
  const auto issue = testing::test_ticket_issuer();
  hooks.issue = [&](const control::ControlServer& server, const wire::NodeId& node, std::uint64_t now) {
    // Between the attach and the ticket the session's queue fills up.
    for (std::uint64_t batch = 1; batch <= control::kPushQueueCapacity; ++batch) {
      auto pair = pair_of(*self, batch);
      control::broadcast_acl_and_peer_map(*self->hub, {batch, 0, batch}, pair);
    }
    return issue(server, node, now);
  };
  SessionWorld world(hooks);
  self = &world;
  world.start();
  auto a = world.joined(world.options("alpha", 1));
  ASSERT_TRUE(a);
  EXPECT_EQ(next_tag(*a), "relay_ticket");
  EXPECT_EQ(next_tag(*a), "acl_snapshot");
  auto map = a->expect<wire::PeerMapSnapshot>();
  ASSERT_TRUE(map.has_value()) << map.error().message();
  EXPECT_EQ(map->snapshot_batch_id, control::kPushQueueCapacity);
}

TEST(ControlSession, TicketRefusalsEitherCloseTheSessionOrLetItGoOn) {
  struct Case {
    wire::ControlError error;
    std::string warning;
  };
  const Case cases[] = {
      {wire::ControlError(wire::ControlError::Kind::NodeDisabled),
       "post-attach membership gate rejected node; closing control session"},
      {wire::ControlError(wire::ControlError::Kind::InvalidPublicKey),
       "relay ticket issuance failed (continue control session)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    CapturedLog log;
    SessionTicketHooks hooks;
    hooks.issue = [&](const control::ControlServer&, const wire::NodeId&, std::uint64_t)
        -> std::expected<std::optional<wire::RelayTicket>, wire::ControlError> { return std::unexpected(c.error); };
    SessionWorld world(hooks);
    world.start();
    auto a = world.joined(world.options("alpha", 1));
    ASSERT_TRUE(a);
    const bool closed = c.error.kind() == wire::ControlError::Kind::NodeDisabled;
    // Without a ticket the snapshots follow the join result; a refused node hears nothing more.
    if (closed) {
      EXPECT_TRUE(a->closed_silently());
    } else {
      EXPECT_EQ(next_tag(*a), "acl_snapshot");
    }
    wait_for([&] { return !log.fields_with_message(c.warning).empty(); });
    EXPECT_EQ(log.fields_with_message("control session established").empty(), closed);
    EXPECT_EQ(world.hub->sessions().contains(a->node_id()), !closed);
  }
}

// A session whose post-join state needs a rebuild (no broadcast covers its join) sends the join
// result before it waits for that rebuild: the node has it while the rebuild is held up, and the
// ticket and the rebuilt pair follow once it is done.
TEST(ControlSession, JoinResultGoesOutBeforeAPostJoinRebuild) {
  SessionWorld* self = nullptr;
  std::promise<void> rebuild_due, builds_held, release;
  std::shared_future<void> due = rebuild_due.get_future().share();
  std::shared_future<void> held = builds_held.get_future().share();
  std::shared_future<void> released = release.get_future().share();
  SessionTicketHooks hooks;
  const auto issue = testing::test_ticket_issuer();
  hooks.issue = [&](const control::ControlServer& server, const wire::NodeId& node, std::uint64_t now) {
    self->hub->snapshots().forget_newest_broadcast();
    rebuild_due.set_value();
    held.wait();
    return issue(server, node, now);
  };
  SessionWorld world(hooks);
  self = &world;
  world.start();
  // A build reads the liveness map midway: holding it holds the rebuild up.
  std::thread holder([&] {
    due.wait();
    auto liveness = world.pushers->liveness.lock();
    builds_held.set_value();
    released.wait();
  });
  // Let go on every way out, also when the join result never came.
  struct Release {
    std::promise<void>& release;
    std::thread& holder;
    void now() {
      if (!holder.joinable()) return;
      release.set_value();
      holder.join();
    }
    ~Release() { now(); }
  } let_go{release, holder};

  auto a = world.connect(world.options("alpha", 1));
  ASSERT_TRUE(a->hello().has_value());
  auto result = a->join("open");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->peer_map_snapshot.peers.size(), 1u);

  let_go.now();
  EXPECT_EQ(next_tag(*a), "relay_ticket");
  EXPECT_EQ(next_tag(*a), "acl_snapshot");
  auto map = a->expect<wire::PeerMapSnapshot>();
  ASSERT_TRUE(map.has_value()) << map.error().message();
  EXPECT_EQ(map->peers.size(), 1u);
}

TEST(ControlSession, FramesTheSessionMayNotSendEndItWithTheirReasons) {
  const wire::NodeId stranger{};
  struct Case {
    std::string name;
    std::vector<std::string> capabilities;
    wire::ControlMessage message;
    std::string termination;
  };
  const Case cases[] = {
      {"hello", {}, {wire::Hello{1, "x", {"edge"}, {}}},
       "WireError(TransportClosed { reason: \"unexpected handshake frame on established session\" })"},
      {"resume", {}, {wire::Resume{}},
       "WireError(TransportClosed { reason: \"unexpected handshake frame on established session\" })"},
      {"liveness update", {}, {wire::LivenessUpdate{}},
       "WireError(TransportClosed { reason: \"server received downstream-only frame from edge\" })"},
      {"error", {}, {wire::Error{"x", "y", false}},
       "WireError(TransportClosed { reason: \"server received downstream-only frame from edge\" })"},
      {"report without direct_path_v1", {}, {wire::ReportDirectEndpoints{}},
       "WireError(TransportClosed { reason: \"ReportDirectEndpoints without direct_path_v1 capability\" })"},
      {"disco without direct_disco_v1", {"direct_path_v1"}, {wire::DirectDiscoCallMeMaybe{}},
       "WireError(TransportClosed { reason: \"DirectDiscoCallMeMaybe without direct_disco_v1 capability\" })"},
      {"disco from another node", {"direct_disco_v1"}, {wire::DirectDiscoCallMeMaybe{stranger, stranger, 1, {}}},
       "WireError(TransportClosed { reason: \"DirectDiscoCallMeMaybe src_node_id does not match session\" })"},
  };
  CapturedLog log;
  SessionWorld world;
  world.start();
  std::uint8_t seed = 1;
  std::size_t ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = world.joined(world.options("n" + std::to_string(seed), seed, c.capabilities));
    ++seed;
    ASSERT_TRUE(node);
    ASSERT_TRUE(node->send(c.message).has_value());
    // Whatever was queued may still come; then the connection closes without a goodbye.
    std::string tag;
    while ((tag = next_tag(*node)).front() != '<') EXPECT_NE(tag, "error");
    ++ended;
    wait_for([&] { return log.fields_with_message("control session ended abnormally").size() == ended; });
    const auto last = log.expect_event({"WARN", "mesh.supervisor.control", "control session ended abnormally"}).back();
    EXPECT_EQ(last["termination"], c.termination);
    EXPECT_EQ(last["failure_class"], "wire_error");
  }
}

TEST(ControlSession, UnknownTagIsIgnoredAndLeaveEndsTheSessionWithItsReason) {
  CapturedLog log(runtime::log::Level::Debug);
  SessionWorld world;
  auto events_rx = world.take_events();
  world.start();
  auto a = world.joined(world.options("alpha", 1));
  ASSERT_TRUE(a);
  auto unknown = wire::encode_control_frame({wire::Unknown{}});
  ASSERT_TRUE(unknown.has_value());
  ASSERT_TRUE(a->send_raw(*unknown).has_value());
  ASSERT_TRUE(a->leave().has_value());
  wait_for([&] { return !log.fields_with_message("control session ended").empty(); });
  EXPECT_EQ(
      log.expect_event({"DEBUG", "mesh.driver.incoming", "received unknown message type from edge, ignoring"}).size(),
      1u);
  EXPECT_EQ(log.expect_event({"INFO", "mesh.supervisor.control", "control session ended"})[0]["termination"], "Leave");
  const auto closed = wait_event<control::hub_event::SessionClosed>(events_rx);
  EXPECT_EQ(std::get<control::hub_event::SessionClosed>(closed.body).reason, 0);
}

// Sessions that renew their tickets share the hub; once they have ended, every reference they took
// is given back exactly once (a reference dropped twice frees the hub while others still use it).
TEST(ControlSession, EndedSessionsWithRenewalTasksGiveBackEverySharedReference) {
  CapturedLog log;
  SessionWorld world(relay_ticket_hooks());
  world.start();
  const long hub_uses = world.hub.use_count();
  for (std::uint8_t seed = 1; seed <= 3; ++seed) {
    auto node = world.joined(world.options("node-" + std::to_string(seed), seed));
    ASSERT_TRUE(node);
    ASSERT_TRUE(node->leave().has_value());
    wait_for([&] { return log.fields_with_message("control session ended").size() == seed; });
  }
  // The sessions' frames go right after their last log line; the bound is a hang guard only.
  for (int i = 0; i < 1'000'000 && world.hub.use_count() != hub_uses; ++i) std::this_thread::yield();
  EXPECT_EQ(world.hub.use_count(), hub_uses);
}

// The session loop itself renews the relay ticket, 480 s after the attach on the server's clock,
// while heartbeats keep the session alive; the reattach checks in between send nothing while no
// relay presence is known.
TEST(ControlSession, TheLoopSendsTheRenewedTicketAfter480Seconds) {
  SessionWorld world(relay_ticket_hooks());
  auto events_rx = world.take_events();
  world.start();
  auto a = world.joined(world.options("alpha", 1));
  ASSERT_TRUE(a);
  auto first = a->expect<wire::RelayTicket>();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(a->next().has_value());
  const std::int64_t start = first->expires_at_unix_seconds - 600;
  live_through(world, *a, events_rx, 8, 60s);
  auto renewed = a->expect<wire::RelayTicket>();
  ASSERT_TRUE(renewed.has_value()) << renewed.error().message();
  EXPECT_EQ(renewed->expires_at_unix_seconds, start + 480 + 600);
  EXPECT_TRUE(wire::verify_relay_ticket(*renewed, a->control_public_key()));
}

// Holds the session loop inside a relay presence check until let go (the node counts as present),
// so that pushes can be queued and the clock moved while the loop looks at neither.
class HeldPresenceCheck {
 public:
  explicit HeldPresenceCheck(control::ControlServer& server) {
    server.relay_presence.install([state = state_](const wire::NodeId&) {
      std::unique_lock lock(state->mutex);
      if (state->armed) {
        state->held = true;
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return !state->armed; });
      }
      return true;
    });
  }
  ~HeldPresenceCheck() { let_go(); }

  // Moves the clock by `by` and waits until the check that comes due then holds the loop.
  void hold_after(runtime::ManualClock& clock, std::chrono::seconds by) {
    std::unique_lock lock(state_->mutex);
    state_->armed = true;
    lock.unlock();
    clock.advance(by);
    lock.lock();
    state_->changed.wait(lock, [&] { return state_->held; });
  }
  void let_go() {
    std::lock_guard lock(state_->mutex);
    state_->armed = false;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool held = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

control::push::ErrorNotice notice(std::string text) {
  return control::push::ErrorNotice{wire::Error{"ControlBusy", std::move(text), true}};
}

// The message of the node's next frame, which must be an error.
std::string next_notice(ControlTestNode& node) {
  auto error = node.expect<wire::Error>();
  return error ? error->message : "<" + error.error().message() + ">";
}

// A session with its relay ticket renewal due (480 s after the attach) while the loop is held in the
// reattach check 45 s before it: whatever the test queues for the session meanwhile was queued before
// the loop saw the renewal due.
struct RenewalDueBehindQueue {
  RenewalDueBehindQueue() : held(*world.server) {}

  // Joins the node and brings the session to the held check, the clock at the renewal's due time.
  void hold_until_due(const std::function<void()>& queue_meanwhile) {
    world.start();
    node = world.joined(world.options("alpha", 1));
    ASSERT_TRUE(node);
    auto first = node->expect<wire::RelayTicket>();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    start = first->expires_at_unix_seconds - 600;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(node->next().has_value());
    live_through(world, *node, events_rx, 7, 60s);  // 420 s: the check then runs next at 435 s
    ASSERT_TRUE(node->heartbeat().has_value());
    wait_event<control::hub_event::Heartbeat>(events_rx);
    wait_parked(world);
    held.hold_after(*world.clock, 15s);
    queue_meanwhile();
    world.clock->advance(45s);
  }
  runtime::Sender<control::SessionPush> sender() {
    return *world.hub->sessions().sender_of(node->node_id(), std::string_view());
  }

  SessionWorld world{relay_ticket_hooks()};
  runtime::Receiver<control::HubEvent> events_rx = world.take_events();
  HeldPresenceCheck held;
  std::unique_ptr<ControlTestNode> node;
  std::int64_t start = 0;
};

// The renewed ticket goes out behind what the push queue held when the loop first saw it due, and
// ahead of what came after: pushes that keep coming never hold it back.
TEST(ControlSession, ARenewalDueGoesOutBehindThePushesQueuedBeforeItAndAheadOfLaterOnes) {
  RenewalDueBehindQueue session;
  session.hold_until_due([&] {
    auto sender = session.sender();
    for (std::size_t i = 0; i < control::kPushQueueCapacity; ++i) {
      ASSERT_EQ(sender.try_send(notice("before " + std::to_string(i))), runtime::TrySendResult::Sent);
    }
  });
  ASSERT_FALSE(HasFatalFailure());
  {
    // The loop sees the renewal due and blocks on the push bucket while it handles the first queued
    // notice; the slot that notice freed takes one more, queued after the loop saw the renewal due.
    auto bucket = session.world.pushers->push_bucket.lock();
    session.held.let_go();
    auto sender = session.sender();
    wait_for([&] { return sender.try_send(notice("after")) == runtime::TrySendResult::Sent; });
  }
  for (std::size_t i = 0; i < control::kPushQueueCapacity; ++i) {
    EXPECT_EQ(next_notice(*session.node), "before " + std::to_string(i));
  }
  auto renewed = session.node->expect<wire::RelayTicket>();
  ASSERT_TRUE(renewed.has_value()) << renewed.error().message();
  EXPECT_EQ(renewed->expires_at_unix_seconds, session.start + 480 + 600);
  EXPECT_EQ(next_notice(*session.node), "after");
}

// A session that ends while its renewal waits behind queued pushes ends as it would without one:
// what was queued ahead goes out, no ticket follows, and the session is gone.
TEST(ControlSession, ASessionEndingWhileItsRenewalWaitsSendsNoTicketAfterItsEnd) {
  struct Case {
    std::string name;
    std::function<void(RenewalDueBehindQueue&)> end;
  };
  const Case cases[] = {
      {"a close queued ahead of the renewal",
       [](RenewalDueBehindQueue& s) {
         ASSERT_EQ(s.sender().try_send(control::push::Close{}), runtime::TrySendResult::Sent);
       }},
      // The node's only session: its id is the first.
      {"the hub letting go of the session",
       [](RenewalDueBehindQueue& s) { ASSERT_TRUE(s.world.hub->sessions().remove_if_current(s.node->node_id(), 1)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    RenewalDueBehindQueue session;
    session.hold_until_due([&] {
      for (const char* text : {"first", "second"}) {
        ASSERT_EQ(session.sender().try_send(notice(text)), runtime::TrySendResult::Sent);
      }
      c.end(session);
    });
    ASSERT_FALSE(HasFatalFailure());
    session.held.let_go();
    EXPECT_EQ(next_notice(*session.node), "first");
    EXPECT_EQ(next_notice(*session.node), "second");
    EXPECT_TRUE(session.node->closed_silently());
    wait_for([&] { return !log.fields_with_message("control session ended").empty(); });
    EXPECT_EQ(log.expect_event({"INFO", "mesh.supervisor.control", "control session ended"})[0]["termination"],
              "Shutdown");
  }
}

// A renewal or reattach nudge that finds the node disabled detaches it: the session ends without a
// ticket and the hub forgets it.
TEST(ControlSession, ARenewalThatFindsTheNodeDisabledDetachesIt) {
  struct Case {
    std::string name;
    bool relay_missing;
    int steps;
    std::chrono::seconds step;
  };
  const Case cases[] = {
      {"renewal", false, 8, 60s},
      {"reattach nudge", true, 3, 15s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    SessionWorld world(relay_ticket_hooks());
    world.server->relay_presence.install([missing = c.relay_missing](const wire::NodeId&) { return !missing; });
    auto events_rx = world.take_events();
    world.start();
    auto a = world.joined(world.options("alpha", 1));
    ASSERT_TRUE(a);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->next().has_value());
    ASSERT_TRUE(world.store.store().disable_node(a->node_id(), "test", world.clock->unix_seconds()).has_value());
    live_through(world, *a, events_rx, c.steps, c.step);
    EXPECT_TRUE(a->closed_silently());
    wait_for([&] { return !log.fields_with_message("control session ended").empty(); });
    EXPECT_EQ(log.expect_event({"INFO", "mesh.supervisor.control", "control session ended"})[0]["termination"],
              "Shutdown");
    EXPECT_FALSE(world.hub->sessions().contains(a->node_id()));
  }
}

TEST(ControlSession, NinetySecondsWithoutAHeartbeatEndTheSessionWhileOtherFramesArrive) {
  CapturedLog log(runtime::log::Level::Debug);
  SessionWorld world;
  auto events_rx = world.take_events();
  world.start();
  auto a = world.joined(world.options("alpha", 1));
  ASSERT_TRUE(a);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->next().has_value());
  ASSERT_TRUE(a->heartbeat().has_value());
  wait_event<control::hub_event::Heartbeat>(events_rx);

  auto unknown = wire::encode_control_frame({wire::Unknown{}});
  ASSERT_TRUE(unknown.has_value());
  const auto other_frame = [&](std::size_t count) {
    ASSERT_TRUE(a->send_raw(*unknown).has_value());
    wait_for(
        [&] { return log.fields_with_message("received unknown message type from edge, ignoring").size() == count; });
    wait_parked(world);
  };
  wait_parked(world);
  world.clock->advance(60s);
  other_frame(1);
  world.clock->advance(29s);
  other_frame(2);
  EXPECT_TRUE(log.fields_with_message("control session ended abnormally").empty());
  world.clock->advance(1s);
  EXPECT_TRUE(a->closed_silently());
  wait_for([&] { return !log.fields_with_message("control session ended abnormally").empty(); });
  const auto ended = log.expect_event({"WARN", "mesh.supervisor.control", "control session ended abnormally"})[0];
  EXPECT_EQ(ended["termination"], "HeartbeatTimeout");
  EXPECT_EQ(ended["failure_class"], "heartbeat_timeout");
  EXPECT_EQ(ended["session_age_ms"], 90000);
}

TEST(ControlSession, FramesSplitAcrossSegmentsAndAroundAPushDecode) {
  CapturedLog log;
  SessionWorld world;
  auto events_rx = world.take_events();
  world.start();
  auto a = world.joined(world.options("alpha", 1));
  ASSERT_TRUE(a);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->next().has_value());

  auto heartbeat = wire::encode_control_frame({wire::Heartbeat{}});
  ASSERT_TRUE(heartbeat.has_value());
  for (char byte : *heartbeat) ASSERT_TRUE(a->send_raw(std::string(1, byte)).has_value());
  wait_event<control::hub_event::Heartbeat>(events_rx);

  // Half a frame, then a push wakes the session and is written, then the rest of the frame.
  auto leave = wire::encode_control_frame({wire::Leave{"bye"}});
  ASSERT_TRUE(leave.has_value());
  const std::size_t half = leave->size() / 2;
  ASSERT_TRUE(a->send_raw(leave->substr(0, half)).has_value());
  push(world, a->node_id(), control::push::ErrorNotice{wire::Error{"ControlBusy", "ControlBusy", true}});
  EXPECT_EQ(next_tag(*a), "error");
  ASSERT_TRUE(a->send_raw(leave->substr(half)).has_value());
  EXPECT_TRUE(a->closed_silently());
  wait_for([&] { return !log.fields_with_message("control session ended").empty(); });
  EXPECT_EQ(log.expect_event({"INFO", "mesh.supervisor.control", "control session ended"})[0]["termination"], "Leave");
}

TEST(ControlSession, PushesArePacedByTheSessionAndHubBuckets) {
  CapturedLog log;
  SessionWorld world;
  world.start();
  auto a = world.joined(world.options("alpha", 1));
  ASSERT_TRUE(a);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->next().has_value());  // one session token spent

  // Two more pairs use the burst; the third waits five seconds for a token.
  for (std::uint64_t batch = 10; batch <= 11; ++batch) {
    push(world, a->node_id(), pair_of(world, batch));
    EXPECT_EQ(a->expect<wire::AclSnapshot>()->snapshot_batch_id, batch);
    EXPECT_EQ(a->expect<wire::PeerMapSnapshot>()->snapshot_batch_id, batch);
  }
  push(world, a->node_id(), pair_of(world, 12));
  push(world, a->node_id(), control::push::ErrorNotice{wire::Error{"ControlBusy", "ControlBusy", true}});
  EXPECT_EQ(next_tag(*a), "error");
  wait_parked(world);
  world.clock->advance(5s);
  EXPECT_EQ(a->expect<wire::AclSnapshot>()->snapshot_batch_id, 12u);
  EXPECT_EQ(a->expect<wire::PeerMapSnapshot>()->snapshot_batch_id, 12u);

  // With the hub-wide bucket empty, best-effort pushes are dropped silently; tickets still go.
  {
    auto bucket = world.pushers->push_bucket.lock();
    while (bucket->try_take(world.clock->steady_now())) {
    }
  }
  push(world, a->node_id(), control::push::ErrorNotice{wire::Error{"ControlBusy", "ControlBusy", true}});
  auto ticket = testing::test_ticket_issuer()(*world.server, a->node_id(), 5);
  ASSERT_TRUE(ticket && *ticket);
  push(world, a->node_id(), control::push::RelayTicket{**ticket});
  EXPECT_EQ(next_tag(*a), "relay_ticket");
}

TEST(ControlSession, AFlushWaitingForItsTokenWritesThePairBroadcastLast) {
  SessionWorld world;
  world.start();
  auto a = world.joined(world.options("alpha", 1));
  ASSERT_TRUE(a);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->next().has_value());
  for (std::uint64_t batch = 10; batch <= 11; ++batch) {  // the session bucket is spent
    push(world, a->node_id(), pair_of(world, batch));
    ASSERT_EQ(next_tag(*a), "acl_snapshot");
    ASSERT_EQ(next_tag(*a), "peer_map_snapshot");
  }
  // Each round: a pair waits for the flush five seconds away, and a newer one comes while it
  // waits; the newer one is written, whichever source the loop looks at first when the token is
  // there.
  for (std::uint64_t batch = 12; batch < 24; batch += 2) {
    SCOPED_TRACE(batch);
    const auto broadcast = [&](std::uint64_t b) {
      control::broadcast_acl_and_peer_map(*world.hub, {b, 0, b}, pair_of(world, b));
    };
    broadcast(batch);
    push(world, a->node_id(), control::push::ErrorNotice{wire::Error{"ControlBusy", "ControlBusy", true}});
    ASSERT_EQ(next_tag(*a), "error");  // the pair before it is pending
    wait_parked(world);
    broadcast(batch + 1);
    world.clock->advance(5s);
    EXPECT_EQ(a->expect<wire::AclSnapshot>()->snapshot_batch_id, batch + 1);
    EXPECT_EQ(a->expect<wire::PeerMapSnapshot>()->snapshot_batch_id, batch + 1);
  }
}

TEST(ControlSession, ProtocolHandshakeHasThirtySeconds) {
  CapturedLog log;
  SessionWorld world;
  world.start();
  auto a = world.connect(world.options("alpha", 1));
  ASSERT_TRUE(a);
  // The challenge shows the protocol handshake running; then the node goes quiet.
  ASSERT_TRUE(a->hello().has_value());
  wait_parked(world);
  world.clock->advance(29s);
  EXPECT_EQ(world.clock->sleepers(), 1u);
  world.clock->advance(1s);
  EXPECT_TRUE(a->closed_silently());
  wait_for(
      [&] { return !log.fields_with_message("control protocol handshake timed out; dropping connection").empty(); });
  const auto timed_out = log.expect_event(
      {"WARN", "mesh.supervisor.control", "control protocol handshake timed out; dropping connection"})[0];
  EXPECT_EQ(timed_out["timeout_ms"], 30000);
  EXPECT_EQ(timed_out["elapsed_ms"], 30000);
  EXPECT_EQ(world.gate->in_handshake(), 0u);
}

// Connections in their handshake share a cap on what their frame buffers hold, and a buffer grows
// with the bytes its peer sent, not with the body its prefix announced: many that announce 1 MiB
// and stall stay under the cap, the one whose frame would pass it is closed (counted, and logged
// once), and a node still joins meanwhile. Once joined, its frames count against the cap no more.
TEST(ControlSession, ConnectionsInTheirHandshakeShareACapOnFrameBuffers) {
  CapturedLog log;
  SessionWorld world;
  constexpr std::size_t kCap = 256 * 1024;
  world.gate = std::make_shared<HandshakeGate>(kDefaultMaxHandshakes, kCap);
  world.start();
  const transport::PreAuthBudget& buffers = world.gate->buffers();
  const std::string announce_1mib("\x00\x10\x00\x00", 4);

  // 20 KiB of each body in: each buffer has room for 32 KiB of body.
  constexpr std::size_t kStalled = 7;
  constexpr std::size_t kHeld = kStalled * (4 + 32 * 1024);
  std::vector<std::unique_ptr<ControlTestNode>> stalled;
  for (std::size_t i = 0; i < kStalled; ++i) {
    stalled.push_back(world.connect(world.options("stalled", static_cast<std::uint8_t>(10 + i))));
    ASSERT_TRUE(stalled.back());
    ASSERT_TRUE(stalled.back()->send_raw(announce_1mib + std::string(20 * 1024, ' ')).has_value());
    // A refusal ends the wait too: these connections must all fit.
    wait_for([&] { return buffers.held() == (i + 1) * (4 + 32 * 1024) || buffers.refused_total() != 0; });
    ASSERT_EQ(buffers.refused_total(), 0u);
  }
  EXPECT_EQ(buffers.held(), kHeld);
  EXPECT_EQ(world.gate->in_handshake(), kStalled);

  // 40 KiB in would take room for 64 KiB of body: past the cap.
  auto greedy = world.connect(world.options("greedy", 20));
  ASSERT_TRUE(greedy);
  ASSERT_TRUE(greedy->send_raw(announce_1mib + std::string(40 * 1024, ' ')).has_value());
  EXPECT_TRUE(greedy->closed_silently());
  wait_for([&] { return buffers.held() == kHeld; });
  EXPECT_EQ(buffers.refused_total(), 1u);
  wait_for([&] { return !log.fields_with_message("control protocol handshake failed; dropping connection").empty(); });
  EXPECT_EQ(log.expect_event({"WARN", "mesh.supervisor.control",
                              "control protocol handshake failed; dropping connection"})[0]["error"],
            "transport closed: control frame buffers of unauthenticated connections would pass their cap of 262144 "
            "bytes");
  const auto reached = log.fields_with_message(
      "control pre-authentication buffer cap reached; closing connections whose frames would pass it");
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0]["limit_bytes"], kCap);

  // The stalled connections still wait; a node joins beside them, and its buffer no longer counts.
  auto a = world.joined(world.options("alpha", 1));
  ASSERT_TRUE(a);
  wait_for([&] { return buffers.held() == kHeld && world.gate->in_handshake() == kStalled; });
  wait_for([&] { return !log.fields_with_message("control pre-authentication buffer room recovered").empty(); });
  ASSERT_TRUE(a->leave(std::string(200 * 1024, 'x')).has_value());
  wait_for([&] { return !log.fields_with_message("control session ended").empty(); });
  EXPECT_EQ(log.expect_event({"INFO", "mesh.supervisor.control", "control session ended"})[0]["termination"], "Leave");
  EXPECT_EQ(buffers.refused_total(), 1u);
  EXPECT_LE(buffers.held(), kCap);
}

}  // namespace
}  // namespace trovane::mesh::control::session

namespace trovane::mesh::control::session {
namespace {

const auto& routes_of(const control::HubEvent& event) {
  return std::get<control::hub_event::RouteAdvertise>(event.body).routes;
}

TEST(ControlSession, RouteAdvertisementsArePacedAndTheNewestWaitingOneGoesOnWithTheNextToken) {
  CapturedLog log(runtime::log::Level::Debug);
  SessionWorld world;
  auto events_rx = world.take_events();
  world.start();
  auto g = world.joined(world.options("gw", 1, {}, {"edge", "gateway"}), "gw");
  ASSERT_TRUE(g);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(g->next().has_value());
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(g->advertise_routes({"10." + std::to_string(i) + ".0.0/16"}).has_value());
  auto unknown = wire::encode_control_frame({wire::Unknown{}});
  ASSERT_TRUE(unknown.has_value() && g->send_raw(*unknown).has_value());
  wait_for([&] { return !log.fields_with_message("received unknown message type from edge, ignoring").empty(); });

  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(routes_of(wait_event<control::hub_event::RouteAdvertise>(events_rx)),
              std::vector<std::string>{"10." + std::to_string(i) + ".0.0/16"});
  }
  EXPECT_FALSE(events_rx.try_recv().has_value()) << "the fourth and fifth wait for a token";
  wait_parked(world);
  world.clock->advance(5s);
  EXPECT_EQ(routes_of(wait_event<control::hub_event::RouteAdvertise>(events_rx)),
            std::vector<std::string>{"10.5.0.0/16"});
}

TEST(ControlSession, AFullHubQueueKeepsTheNewestReportsAndDropsOnlyDiscoForwards) {
  CapturedLog log(runtime::log::Level::Debug);
  SessionWorld world;
  auto events_rx = world.take_events();
  world.start();
  auto a = world.joined(world.options("alpha", 1, {"direct_disco_v1", "direct_path_v1"}));
  ASSERT_TRUE(a);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->next().has_value());
  while (world.hub->events().sender().try_send(control::HubEvent{{}, 0, control::hub_event::Heartbeat{}}) ==
         runtime::TrySendResult::Sent) {
  }

  ASSERT_TRUE(a->heartbeat().has_value());
  ASSERT_TRUE(a->advertise_routes({"10.1.0.0/16"}).has_value());
  ASSERT_TRUE(a->advertise_routes({"10.2.0.0/16"}).has_value());
  ASSERT_TRUE(a->report_endpoints({{wire::CandidateSource::SelfReported, "192.168.1.10:51820"}}).has_value());
  ASSERT_TRUE(a->disco(a->node_id(), 1).has_value());
  ASSERT_TRUE(a->disco(a->node_id(), 2).has_value());
  ASSERT_TRUE(a->heartbeat().has_value());
  auto unknown = wire::encode_control_frame({wire::Unknown{}});
  ASSERT_TRUE(unknown.has_value() && a->send_raw(*unknown).has_value());
  wait_for([&] { return !log.fields_with_message("received unknown message type from edge, ignoring").empty(); });

  // The session goes on, and the hub holds the newest report of each kind.
  push(world, a->node_id(), control::push::ErrorNotice{wire::Error{"ControlBusy", "ControlBusy", true}});
  EXPECT_EQ(next_tag(*a), "error");
  const auto kept = world.hub->events().backlog().take_node(a->node_id());
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<control::hub_event::Heartbeat>(kept[0].body));
  EXPECT_EQ(routes_of(kept[1]), std::vector<std::string>{"10.2.0.0/16"});
  EXPECT_TRUE(std::holds_alternative<control::hub_event::ReportDirectEndpoints>(kept[2].body));
  EXPECT_EQ(world.hub->events().backlog().disco_dropped_total(), 2u);
  EXPECT_EQ(
      log.expect_event({"WARN", "mesh.control.hub", "hub event queue full; dropping disco forwards until it drains"})
          .size(),
      1u);
  EXPECT_EQ(log.expect_event({"DEBUG", "mesh.control.hub", "hub event queue still full; disco forward dropped"}).size(),
            1u);
  EXPECT_TRUE(log.fields_with_message("control session ended abnormally").empty());

  // Once a disco forward gets through again, the episode ends with one info event.
  while (events_rx.try_recv()) {
  }
  ASSERT_TRUE(a->disco(a->node_id(), 3).has_value());
  wait_for([&] { return !log.fields_with_message("hub event queue accepting disco forwards again").empty(); });
  EXPECT_EQ(log.expect_event({"INFO", "mesh.control.hub",
                              "hub event queue accepting disco forwards again"})[0]["dropped_in_episode"],
            2);
}

}  // namespace
}  // namespace trovane::mesh::control::session
