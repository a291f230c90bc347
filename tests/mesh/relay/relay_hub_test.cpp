/*
 * Tests RelayHub, which routes WireGuard payloads from a source node to the queues of the
 * destination node's newest relay session. The fixture owns a manual clock and the settings, and
 * make() rebuilds the hub so that a test can change the settings first. Each attach returns a
 * session id and queues with a control channel for handshake frames and a data channel for the
 * rest. The tests cover per-node session limits, classification by first byte, overflow policies,
 * per-source rate limits, batches that must fare as single frames, pruning of idle state, and
 * eviction together with the UDP sidecar binding.
 */
#include "mesh/relay/relay_hub.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/io_context.hpp>

#include "mesh/relay/udp_relay/udp_relay_sidecar.hpp"

namespace trovane::mesh::relay {
namespace {

using namespace std::chrono_literals;
using Kind = EnqueueOutcome::Kind;

NodeId node(std::uint8_t b) {
  NodeId id;
  id.bytes.fill(b);
  return id;
}

// The first byte selects the WireGuard message type, and the second tags the frame so it can be
// found in a queue later.
std::vector<std::uint8_t> packet(std::uint8_t first, std::uint8_t tag = 0) { return {first, tag, 0, 0}; }

struct HubFixture : ::testing::Test {
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  RelayHubSettings settings;
  std::unique_ptr<RelayHub> hub;
  // Settings are read when the hub is built, so a test that changes them must call make() again.
  void make() { hub = std::make_unique<RelayHub>(settings, clock); }
  HubFixture() { make(); }
};

TEST_F(HubFixture, NewestSessionOfANodeReceivesItsFrames) {
  auto first = hub->attach_relay_session(node(2)).value();
  auto second = hub->attach_relay_session(node(2)).value();
  // A node's session ids count up by one per attach.
  EXPECT_EQ(first.session_id.seq + 1, second.session_id.seq);
  EXPECT_TRUE(hub->has_relay_session(node(2)));

  const auto out = hub->enqueue_relay_frame(packet(4, 1), node(1), node(2));
  EXPECT_EQ(out.debug(), "Enqueued(Data)");
  EXPECT_FALSE(first.queues->try_pop_data().has_value());
  auto got = second.queues->try_pop_data();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->node_id, node(1).bytes) << "frames from the relay name their source";
  EXPECT_EQ(got->payload, packet(4, 1));

  // Detaching the same id again reports false, and once the newest session is gone, frames fall
  // back to the older one.
  EXPECT_TRUE(hub->detach_relay_session(second.session_id));
  EXPECT_FALSE(hub->detach_relay_session(second.session_id));
  EXPECT_TRUE(second.queues->finished()) << "the hub's letting go closes the queues for the writer";
  EXPECT_EQ(hub->enqueue_relay_frame(packet(4, 2), node(1), node(2)).kind, Kind::Enqueued);
  EXPECT_EQ(first.queues->try_pop_data()->payload, packet(4, 2));
  EXPECT_EQ(hub->relay_hub_status().data_queue_lifetime.at(node(2)).detached_sessions, 1u);

  EXPECT_EQ(hub->enqueue_relay_frame(packet(4), node(1), node(9)).debug(), "NoSession");
  EXPECT_EQ(hub->counters().no_session, 1u);
}

// With default settings a node may hold 16 sessions; the refusal is counted and does not affect
// other nodes.
TEST_F(HubFixture, SeventeenthSessionOfANodeIsRefused) {
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(hub->attach_relay_session(node(3)).has_value());
  const auto refused = hub->attach_relay_session(node(3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(relay_hub_error_name(refused.error()), "MaxConnsPerNodeReached");
  EXPECT_EQ(hub->counters().max_conns_rejected, 1u);
  EXPECT_TRUE(hub->attach_relay_session(node(4)).has_value());

  // A limit of zero and a queue capacity of zero are both raised to 1 rather than refusing
  // everything.
  settings.max_conns_per_node = 0;
  settings.data_queue_capacity = 0;
  make();
  auto only = hub->attach_relay_session(node(3)).value();
  EXPECT_FALSE(hub->attach_relay_session(node(3)).has_value()) << "a limit of 0 counts as 1";
  EXPECT_EQ(only.queues->capacity(), 1u);
}

TEST_F(HubFixture, FramesAreClassifiedByTheirFirstByte) {
  struct Case {
    std::vector<std::uint8_t> payload;
    RelayChannel channel;
    std::string_view kind;
  };
  // Bytes 1, 2 and 3 (handshake init, response, cookie reply) go to control; 4, any other value
  // and an empty payload go to data.
  const Case cases[] = {
      {{}, RelayChannel::Data, "empty"},          {{1}, RelayChannel::Control, "handshake_init"},
      {{2}, RelayChannel::Control, "handshake_response"}, {{3}, RelayChannel::Control, "cookie_reply"},
      {{4}, RelayChannel::Data, "data"},          {{0}, RelayChannel::Data, "data_or_unknown"},
      {{9}, RelayChannel::Data, "data_or_unknown"},
  };
  auto target = hub->attach_relay_session(node(2)).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(classify_wireguard(c.payload), c.channel);
    EXPECT_EQ(wireguard_kind(c.payload), c.kind);
    const auto out = hub->enqueue_relay_frame(c.payload, node(1), node(2));
    EXPECT_EQ(out.kind, Kind::Enqueued);
    EXPECT_EQ(out.channel, c.channel);
    auto got = c.channel == RelayChannel::Control ? target.queues->try_pop_control() : target.queues->try_pop_data();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->payload, c.payload);
  }
}

TEST_F(HubFixture, OverflowPoliciesKeepTheirEndOfTheQueue) {
  struct Case {
    DataQueueOverflowPolicy policy;
    std::vector<std::uint8_t> left;  // tags of the frames still queued
    std::uint64_t enqueued, dropped_oldest, dropped_newest;
  };
  // Capacity 2 with A, B, C: DropOldest queues C and drops A (3 enqueued), DropNewest refuses C (2
  // enqueued); either way C's outcome is QueueFull and one full data queue is counted.
  const Case cases[] = {
      {DataQueueOverflowPolicy::DropOldest, {'B', 'C'}, 3, 1, 0},
      {DataQueueOverflowPolicy::DropNewest, {'A', 'B'}, 2, 0, 1},
  };
  // One frame at a time, and the three as one batch, which reaches the queue in one pass.
  for (const auto& c : cases) for (const bool batched : {false, true}) {
    SCOPED_TRACE(std::string(overflow_policy_debug(c.policy)) + (batched ? " in one batch" : " one at a time"));
    settings.data_queue_capacity = 2;
    settings.data_queue_overflow_policy = c.policy;
    make();
    auto target = hub->attach_relay_session(node(2)).value();
    std::vector<EnqueueOutcome> outcomes(3);
    if (batched) {
      std::vector<RelayFrame> frames;
      for (std::uint8_t tag : {'A', 'B', 'C'}) frames.push_back({RelayFrameKind::WireGuardPacket, node(2).bytes, 0, packet(4, tag)});
      // Each frame's node_id is its destination; one outcome is filled per frame, in order.
      hub->enqueue_relay_frames(node(1), frames, outcomes);
    } else {
      for (std::uint8_t tag : {'A', 'B', 'C'}) outcomes[tag - 'A'] = hub->enqueue_relay_frame(packet(4, tag), node(1), node(2));
    }
    EXPECT_EQ(outcomes[0].kind, Kind::Enqueued);
    EXPECT_EQ(outcomes[1].kind, Kind::Enqueued);
    // DropOldest queued C all the same; the outcome says the queue was full.
    EXPECT_EQ(outcomes[2].debug(), "QueueFull(Data, " + target.session_id.debug() + ")");
    std::vector<std::uint8_t> left;
    while (auto f = target.queues->try_pop_data()) left.push_back(f->payload[1]);
    EXPECT_EQ(left, c.left);
    const auto snap = target.queues->snapshot();
    EXPECT_EQ(snap.enqueued, c.enqueued);
    EXPECT_EQ(snap.dropped_oldest, c.dropped_oldest);
    EXPECT_EQ(snap.dropped_newest, c.dropped_newest);
    EXPECT_EQ(snap.depth_max, 2u);
    EXPECT_EQ(hub->counters().queue_full_data, 1u);
  }
}

// The frames of one read go to the hub together and must fare exactly as they would one after
// the other: each frame's destination looked up on its own, the source's limits and the queues'
// overflow rule applied in order, every queue getting its frames in order, named by their source.
TEST_F(HubFixture, ABatchFaresAsItsFramesOneAfterTheOther) {
  // Four data tokens per second for node 1, and a capacity of 2 so that node 2's data queue
  // overflows.
  settings.per_node_rate_per_sec = 4;
  settings.data_queue_capacity = 2;
  struct Step {
    std::uint8_t destination;
    std::vector<std::uint8_t> payload;
    std::string outcome;  // with "@2" / "@3" for the session of node 2 / 3
  };
  // a, d, e and f use up node 1's four data tokens (b finds no session and costs none, while c and
  // h draw on the handshake bucket), so g is refused.
  const std::vector<Step> steps = {
      {2, packet(4, 'a'), "Enqueued(Data)"},
      {9, packet(4, 'b'), "NoSession"},
      {2, packet(1, 'c'), "Enqueued(Control)"},
      {3, packet(4, 'd'), "Enqueued(Data)"},
      {2, packet(4, 'e'), "Enqueued(Data)"},
      {2, packet(4, 'f'), "QueueFull(Data, @2)"},  // queued all the same; 'a' makes room
      {2, packet(4, 'g'), "RateLimited"},          // a fifth data frame in the same instant
      {3, packet(2, 'h'), "Enqueued(Control)"},
  };
  struct Result {
    std::vector<std::string> outcomes;
    std::vector<std::string> queued;  // "<node>:<channel>:<tag>" in queue order
    bool operator==(const Result&) const = default;
  };
  auto run = [&](bool batched) {
    make();
    const auto two = hub->attach_relay_session(node(2)).value();
    const auto three = hub->attach_relay_session(node(3)).value();
    std::vector<EnqueueOutcome> outcomes(steps.size());
    if (batched) {
      std::vector<RelayFrame> frames;
      for (const auto& s : steps) frames.push_back({RelayFrameKind::WireGuardPacket, node(s.destination).bytes, 0, s.payload});
      hub->enqueue_relay_frames(node(1), frames, outcomes);
    } else {
      for (std::size_t i = 0; i < steps.size(); ++i) {
        outcomes[i] = hub->enqueue_relay_frame(steps[i].payload, node(1), node(steps[i].destination));
      }
    }
    Result r;
    for (const auto& o : outcomes) {
      std::string text = o.debug();
      // Session ids appear in the outcome text and are rewritten to @2 or @3 so that both runs
      // compare equal to the table.
      for (const auto* a : {&two, &three}) {
        const auto at = text.find(a->session_id.debug());
        if (at != std::string::npos) text.replace(at, a->session_id.debug().size(), a == &two ? "@2" : "@3");
      }
      r.outcomes.push_back(text);
    }
    for (const auto* a : {&two, &three}) {
      const char name = a == &two ? '2' : '3';
      while (auto f = a->queues->try_pop_control()) {
        EXPECT_EQ(f->node_id, node(1).bytes);
        r.queued.push_back(std::string{name, ':', 'c', ':', static_cast<char>(f->payload[1])});
      }
      while (auto f = a->queues->try_pop_data()) {
        EXPECT_EQ(f->node_id, node(1).bytes);
        r.queued.push_back(std::string{name, ':', 'd', ':', static_cast<char>(f->payload[1])});
      }
    }
    return r;
  };
  Result expected;
  for (const auto& s : steps) expected.outcomes.push_back(s.outcome);
  // Node 2's data queue holds e and f because a was dropped to make room; each node's control
  // frames are read before its data.
  expected.queued = {"2:c:c", "2:d:e", "2:d:f", "3:c:h", "3:d:d"};
  EXPECT_EQ(run(false), expected);
  EXPECT_EQ(run(true), expected);
  // These are the counters of the batched run's hub, since run() rebuilds it; f counts as queue
  // full, not as enqueued, though it sits in the queue.
  const auto counters = hub->counters();
  EXPECT_EQ(counters.enqueued_data, 3u);
  EXPECT_EQ(counters.enqueued_control, 2u);
  EXPECT_EQ(counters.no_session, 1u);
  EXPECT_EQ(counters.queue_full_data, 1u);
  EXPECT_EQ(counters.rate_limited, 1u);
}

// By default 5000 data frames per second pass from one source; a missing destination, handshake
// frames and other sources do not touch that bucket, and one second refills it. The queue is
// drained first so that capacity is not what limits the second round.
TEST_F(HubFixture, DataFramesAreLimitedPerSourceNode) {
  settings.data_queue_capacity = 6000;
  make();
  auto target = hub->attach_relay_session(node(2)).value();
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(hub->enqueue_relay_frame(packet(4), node(1), node(2)).kind, Kind::Enqueued);
  EXPECT_EQ(hub->enqueue_relay_frame(packet(4), node(1), node(2)).debug(), "RateLimited");
  EXPECT_EQ(hub->enqueue_relay_frame(packet(4), node(1), node(9)).kind, Kind::NoSession) << "costs no token";
  EXPECT_EQ(hub->enqueue_relay_frame(packet(1), node(1), node(2)).kind, Kind::Enqueued)
      << "handshake frames have a bucket of their own";
  EXPECT_EQ(hub->enqueue_relay_frame(packet(4), node(5), node(2)).kind, Kind::Enqueued) << "other sources are untouched";
  clock->advance(1s);
  while (target.queues->try_pop_data()) {
  }
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(hub->enqueue_relay_frame(packet(4), node(1), node(2)).kind, Kind::Enqueued);
  EXPECT_EQ(hub->counters().rate_limited, 1u);
}

// A member that floods a victim with handshake-class frames must not be able to cut it off: the
// flood runs into its own bucket, a full control queue only drops frames, and the victim stays
// attached and keeps receiving data.
TEST_F(HubFixture, HandshakeFloodNeitherDetachesNorStarvesTheVictim) {
  auto victim = hub->attach_relay_session(node(2)).value();
  std::uint64_t limited = 0, full = 0;
  for (int i = 0; i < 5000; ++i) {
    const auto out = hub->enqueue_relay_frame(packet(1), node(6), node(2));
    limited += out.kind == Kind::RateLimited;
    if (out.kind == Kind::QueueFull) {
      ++full;
      EXPECT_EQ(out.channel, RelayChannel::Control);
      EXPECT_FALSE(out.target_gone);
      EXPECT_EQ(out.target, victim.session_id);
    }
  }
  // 4096 handshake frames pass the bucket and the control queue holds 64 of them, so 4032 come
  // back QueueFull and the remaining 904 are rate limited.
  EXPECT_EQ(full, 4096u - 64u) << "the 65th queued control frame finds the queue full";
  EXPECT_EQ(limited, 5000u - 4096u);
  EXPECT_TRUE(hub->has_relay_session(node(2)));
  EXPECT_EQ(hub->enqueue_relay_frame(packet(4, 7), node(1), node(2)).kind, Kind::Enqueued);
  EXPECT_EQ(victim.queues->try_pop_data()->payload, packet(4, 7));

  // A re-keying burst within the bucket passes once the victim drains.
  clock->advance(2s);
  while (victim.queues->try_pop_control()) {
  }
  EXPECT_EQ(hub->enqueue_relay_frame(packet(1), node(6), node(2)).kind, Kind::Enqueued);

  // Only a target whose writer has ended is reported gone.
  victim.queues->close_consumer();
  // With the consumer closed, a push reports QueueFull with target_gone set.
  const auto gone = hub->enqueue_relay_frame(packet(2), node(6), node(2));
  EXPECT_EQ(gone.kind, Kind::QueueFull);
  EXPECT_TRUE(gone.target_gone);
}

TEST_F(HubFixture, PruningWaitsForIdleLimitersAndDetachedNodes) {
  auto a = hub->attach_relay_session(node(2)).value();
  auto b = hub->attach_relay_session(node(3)).value();
  ASSERT_EQ(hub->enqueue_relay_frame(packet(4), node(1), node(2)).kind, Kind::Enqueued);
  hub->detach_relay_session(b.session_id);
  hub->detach_relay_session(a.session_id);
  a = hub->attach_relay_session(node(2)).value();  // node 2 is live again; node 3 is not

  // The one frame sent created a single limiter, which is pruned after 300 s idle, not 299.
  clock->advance(299s);
  EXPECT_EQ(hub->prune_idle_rate_limiters(clock->steady_now()), 0u);
  clock->advance(1s);
  EXPECT_EQ(hub->prune_idle_rate_limiters(clock->steady_now()), 1u);

  // Lifetime entries of nodes without a live session go once 3600 s have passed since the detach
  // (299 + 1 + 3299 + 1).
  clock->advance(3299s);
  EXPECT_EQ(hub->prune_data_queue_lifetime(clock->steady_now()), 0u);
  clock->advance(1s);
  EXPECT_EQ(hub->prune_data_queue_lifetime(clock->steady_now()), 1u) << "node 3's entry; node 2 has a live session";
  const auto lifetime = hub->relay_hub_status().data_queue_lifetime;
  EXPECT_TRUE(lifetime.contains(node(2)));
  EXPECT_FALSE(lifetime.contains(node(3)));
}

TEST_F(HubFixture, EvictionRemovesEverySessionAndTheUdpBinding) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io, {boost::asio::ip::address_v4::loopback(), 0});
  auto sidecar = std::make_shared<udp_relay::UdpRelaySidecar>(std::move(socket), config::MeshRelayUdpSidecarPacingConfig{});
  hub->set_udp_relay_sidecar(sidecar);
  auto one = hub->attach_relay_session(node(2)).value();
  auto two = hub->attach_relay_session(node(2)).value();
  const udp_relay::Endpoint addr(boost::asio::ip::address_v4::loopback(), 40000);
  // Noting a register from the endpoint and completing it for node 2's second session binds node 2
  // to that endpoint.
  sidecar->note_register(UdpRelayNonce{1}, addr, clock->steady_now());
  ASSERT_TRUE(sidecar->complete_registration(node(2), two.session_id, UdpRelayNonce{1}, clock->steady_now()));

  // Eviction finishes the queues of every session of the node, removes its UDP binding, counts one
  // invalidated peer, and counts both sessions as detached.
  hub->evict_relay_node(node(2));
  EXPECT_FALSE(hub->has_relay_session(node(2)));
  EXPECT_TRUE(one.queues->finished());
  EXPECT_TRUE(two.queues->finished());
  EXPECT_FALSE(sidecar->binding(node(2)).has_value());
  EXPECT_EQ(sidecar->stats().session_invalidated_peers.load(), 1u);
  EXPECT_EQ(hub->relay_hub_status().data_queue_lifetime.at(node(2)).detached_sessions, 2u);
  hub->evict_relay_node(node(2));  // nothing left: harmless
  // The sidecar's socket goes before the io_context it was made on.
  hub.reset();
  sidecar.reset();
}

}  // namespace
}  // namespace trovane::mesh::relay
