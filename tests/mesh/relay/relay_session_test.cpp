// Relay sessions end to end on loopback: test nodes connect over TLS with the relay application
// protocol, present tickets signed by a test control key and exchange frames through the hub.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mesh/relay/relay_listener.hpp"
#include "mesh/relay/relay_server_support.hpp"
#include "mesh/wire/encode.hpp"
#include "support/listen_backlog.hpp"

namespace trovane::mesh::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::CapturedLog;
using testing::RelayServerOptions;
using testing::node_id;
using testing::RelayServer;
using trovane::testing::RelayTestNode;
using Frame = RelayFrame;
using FrameResult = std::expected<Frame, RelayTransportError>;

// Built outside coroutines: g++ 12 miscompiles brace lists inside them.
template <class... B>
std::vector<std::uint8_t> bytes(B... b) {
  // Each argument is narrowed to a byte, so ints and chars can be mixed in one call.
  return std::vector<std::uint8_t>{static_cast<std::uint8_t>(b)...};
}

// The next frame, or the transport error (also "no frame within 2 s", for tests that expect none).
asio::awaitable<FrameResult> next_within(RelayTestNode& n, std::chrono::milliseconds wait = 2000ms) {
  // The || operator runs the read and the timer together and cancels whichever is still pending
  // when the other completes; index 1 means the timer finished first.
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto r = co_await (n.next() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return std::unexpected(RelayTransportError{RelayTransportError::Kind::Closed, "no frame"});
  co_return std::get<0>(std::move(r));
}

TEST(RelaySession, TwoNodesExchangeFramesBothWaysByteExact) {
  RelayServer server;
  auto a = server.attached(node_id(1));
  auto b = server.attached(node_id(2));
  EXPECT_EQ(a->last_ack_json(), R"({"selected_version":1,"error":null})");

  std::vector<std::uint8_t> big(4058);
  // The pattern i * 7 wraps at 256, so the bytes vary along the whole frame and a reordering or
  // truncation inside it would change the payload; the first byte is then set to 4, the leading
  // byte the flood test below treats as data.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  big[0] = 4;
  auto got_b = server.run([&]() -> asio::awaitable<FrameResult> {
    (void)co_await a->send_packet(node_id(2), big);
    co_return co_await next_within(*b);
  }());
  ASSERT_TRUE(got_b.has_value()) << got_b.error().message();
  EXPECT_EQ(got_b->kind, RelayFrameKind::WireGuardPacket);
  EXPECT_EQ(got_b->node_id, node_id(1).bytes) << "frames from the relay name their source";
  EXPECT_EQ(got_b->payload, big);

  auto got_a = server.run([&]() -> asio::awaitable<FrameResult> {
    (void)co_await b->send_packet(node_id(1), bytes(1, 9, 9));
    co_return co_await next_within(*a);
  }());
  ASSERT_TRUE(got_a.has_value()) << got_a.error().message();
  EXPECT_EQ(got_a->payload, bytes(1, 9, 9));
  EXPECT_EQ(got_a->node_id, node_id(2).bytes);

  // A second session of node 2 takes over; the first receives nothing more.
  auto b2 = server.attached(node_id(2));
  auto on_new = server.run([&]() -> asio::awaitable<FrameResult> {
    (void)co_await a->send_packet(node_id(2), bytes(4, 2));
    co_return co_await next_within(*b2);
  }());
  ASSERT_TRUE(on_new.has_value());
  EXPECT_EQ(on_new->payload, bytes(4, 2));
  // A short wait, since the check is only that no frame arrives at all.
  EXPECT_FALSE(server.run(next_within(*b, 200ms)).has_value());

  // No session exists for node 9; the hub's no_session counter is polled because it may be counted
  // after send_packet has returned.
  server.run([&]() -> asio::awaitable<int> {
    (void)co_await a->send_packet(node_id(9), bytes(4));
    co_return 0;
  }());
  EXPECT_TRUE(RelayServer::eventually([&] { return server.hub->counters().no_session == 1; }));
}

TEST(RelaySession, RefusalsAnswerWithTheirCode) {
  RelayServer server;
  const NodeId n = node_id(5);
  struct Case {
    std::string name;
    std::function<wire::RelayTicket(RelayServer&)> ticket;
    std::vector<std::uint8_t> versions;
    std::string ack;
  };
  // Each case builds its ticket inside the test's coroutine, just before the hello, from the
  // manual clock's current time.
  const auto expiring = [n](std::int64_t offset) {
    return [n, offset](RelayServer& s) { return s.ticket(n, offset); };
  };
  const auto refused = [](std::string_view code) {
    return R"({"selected_version":null,"error":")" + std::string(code) + R"("})";
  };
  const std::string accepted = R"({"selected_version":1,"error":null})";
  // The expiry cases bracket the allowance: a ticket expired 59 s ago is accepted, one expired 60
  // s ago refused. The flipped-signature and expired-disabled cases show the order of checks:
  // signature before expiry, expiry before membership.
  const Case cases[] = {
      {"expired 59 s ago: still within the allowance", expiring(-59), {1}, accepted},
      {"expired 60 s ago", expiring(-60), {1}, refused("RelayTicketExpired")},
      {"bad signature, also when expired",
       [n](RelayServer& s) {
         auto t = s.ticket(n, -3600);
         t.control_signature[0] ^= 1;
         return t;
       },
       {1}, refused("InvalidRelayTicket")},
      {"another relay",
       [n](RelayServer& s) {
         return trovane::testing::signed_relay_ticket(s.control_key, n, "relay-2", s.now_unix() + 600);
       },
       {1}, refused("WrongRelay")},
      {"a prefix of this relay's id",
       [n](RelayServer& s) {
         return trovane::testing::signed_relay_ticket(s.control_key, n, "relay-", s.now_unix() + 600);
       },
       {1}, refused("WrongRelay")},
      {"disabled node", [](RelayServer& s) { return s.ticket(node_id(6)); }, {1}, refused("NodeDisabled")},
      {"expired ticket of a disabled node: expiry first", [](RelayServer& s) { return s.ticket(node_id(6), -60); }, {1},
       refused("RelayTicketExpired")},
      {"below the epoch floor",
       [n](RelayServer& s) {
         // Raising the floor inside the ticket builder puts it in effect for this case's hello
         // only, since the loop resets it to 0 before each case.
         s.settings->min_peer_map_epoch = 3;
         return trovane::testing::signed_relay_ticket(s.control_key, n, "relay-1", s.now_unix() + 600, 2);
       },
       {1}, refused("InvalidRelayTicket")},
      {"versions [2, 1] select 1", expiring(600), {2, 1}, accepted},
      {"versions [2]", expiring(600), {2}, refused("RelayProtocolMismatch")},
      {"no versions", expiring(600), {}, refused("RelayProtocolMismatch")},
  };
  // Node 6 is switched off once for the whole loop; the other cases use node 5, which stays
  // active.
  server.membership->set_active(node_id(6), false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.settings->min_peer_map_epoch = 0;
    auto node = server.node();
    auto ack = server.run([&]() -> asio::awaitable<std::expected<CapabilityAck, std::string>> {
      if (auto connected = co_await node->connect(); !connected) co_return std::unexpected(connected.error());
      co_return co_await node->hello(c.versions, c.ticket(server));
    }());
    // A refusal still arrives as an acknowledgement, so has_value holds in every case and the
    // outcome is compared as the acknowledgement's JSON text.
    ASSERT_TRUE(ack.has_value()) << ack.error();
    EXPECT_EQ(node->last_ack_json(), c.ack);
    if (c.ack != accepted) {
      // The connection is closed right after a refusal.
      EXPECT_FALSE(server.run(next_within(*node)).has_value());
    }
  }
}

TEST(RelaySession, MalformedHellosGetNoAnswer) {
  RelayServer server;
  CapturedLog log;
  const std::string ticket_json = [&] {
    std::string out;
    wire::write_relay_ticket(out, server.ticket(node_id(1)));
    return out;
  }();
  // The ticket is valid, so only the hello's shape makes it malformed: one has an extra field, the
  // other lacks envelope_versions.
  const std::string cases[] = {
      R"({"envelope_versions":[1],"relay_ticket":)" + ticket_json + R"(,"extra":1})",
      R"({"relay_ticket":)" + ticket_json + "}",
  };
  for (const auto& json : cases) {
    SCOPED_TRACE(json.substr(0, 40));
    auto node = server.node();
    auto answer = server.run([&]() -> asio::awaitable<FrameResult> {
      (void)co_await node->connect();
      // The hello is built by hand from raw JSON, bypassing hello()'s own encoding.
      Frame hello{RelayFrameKind::CapabilityHello, {}, 0, std::vector<std::uint8_t>(json.begin(), json.end())};
      (void)co_await node->send(std::move(hello));
      co_return co_await next_within(*node);
    }());
    // Dropped without an answer (and without a TLS close alert).
    ASSERT_FALSE(answer.has_value());
    // Closed is also what next_within reports on its 2 s timeout, so this holds whether the relay
    // closed the connection or stayed silent.
    EXPECT_EQ(answer.error().kind, RelayTransportError::Kind::Closed);
  }
  // Both WARN lines are awaited together after the loop because the second may be written after
  // its case has ended.
  EXPECT_EQ(log.await_event({"WARN", "mesh.supervisor.relay", "relay capability handshake failed"}, 2).size(), 2u);
}

TEST(RelaySession, AttachBeyondTheLimitGetsNoAnswerAndMembershipLossAfterTheAnswerClosesTheConnection) {
  RelayServer server;  // 16 sessions per node
  CapturedLog log;
  std::vector<std::unique_ptr<trovane::testing::RelayTestNode>> sessions;
  // attached() waits for each session to be live, so all sixteen count before the seventeenth
  // connects.
  for (int i = 0; i < 16; ++i) sessions.push_back(server.attached(node_id(1)));

  // The 17th holds a valid ticket; the relay closes the connection without any answer.
  auto seventeenth = server.node();
  auto answer = server.run([&]() -> asio::awaitable<std::expected<CapabilityAck, std::string>> {
    (void)co_await seventeenth->connect();
    std::vector<std::uint8_t> versions(1, 1);
    co_return co_await seventeenth->hello(std::move(versions), server.ticket(node_id(1)));
  }());
  // No acknowledgement comes back, so hello() yields an error rather than an ack.
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(seventeenth->last_ack_json(), "") << "no acceptance before the close";
  EXPECT_EQ(log.await_event({"WARN", "mesh.supervisor.relay", "hub.attach failed; closing session"}).size(), 1u);
  const auto status = server.hub->relay_hub_status();
  EXPECT_EQ(status.live_sessions, 16u);
  EXPECT_EQ(status.counters.max_conns_rejected, 1u);

  // The newest of the sixteen still receives the node's frames.
  auto sender = server.attached(node_id(2));
  auto got = server.run([&]() -> asio::awaitable<FrameResult> {
    (void)co_await sender->send_packet(node_id(1), bytes(4, 9));
    co_return co_await next_within(*sessions.back());
  }());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, bytes(4, 9));

  // Active at the ticket check, inactive by the attach: the acceptance went out, then the close.
  server.membership->set_active(node_id(3), false);
  // The switch comes first and allow_next(1) then overrides it for one question, whichever node
  // that question concerns.
  server.membership->allow_next(1);
  auto late = server.node();
  auto ack = server.run([&]() -> asio::awaitable<FrameResult> {
    (void)co_await late->connect();
    std::vector<std::uint8_t> versions(1, 1);
    (void)co_await late->hello(std::move(versions), server.ticket(node_id(3)));
    co_return co_await next_within(*late);
  }());
  EXPECT_FALSE(ack.has_value());
  EXPECT_EQ(late->last_ack_json(), R"({"selected_version":1,"error":null})");
  EXPECT_EQ(
      log.await_event({"WARN", "mesh.supervisor.relay", "post-attach membership gate rejected relay session"}).size(),
      1u);
  EXPECT_FALSE(server.hub->has_relay_session(node_id(3)));
}

TEST(RelaySession, ConnectionWithoutTheRelayProtocolIsRefused) {
  RelayServer server;
  CapturedLog log;
  // Without ALPN the TLS accept fails before any frame; the log line quotes the expected protocol
  // and, escaped inside its JSON string, the None the relay saw.
  auto node = server.node(std::nullopt);
  auto answer = server.run([&]() -> asio::awaitable<FrameResult> {
    (void)co_await node->connect();
    co_return co_await next_within(*node);
  }());
  EXPECT_FALSE(answer.has_value());
  // The raw line is kept to search its text, and await_event then checks its level and target.
  const auto lines = log.await("tls accept failed");
  ASSERT_EQ(lines.size(), 1u);
  log.await_event({"WARN", "mesh.supervisor.relay", "tls accept failed"});
  EXPECT_NE(lines[0].find(R"(ALPN mismatch: expected \"trovane-mesh-relay/1\", got None)"), std::string::npos) << lines[0];
  EXPECT_FALSE(server.hub->has_relay_session(node_id(1)));
}

TEST(RelaySession, SessionEndsAtTicketExpiryPlusSkewEvenUnderTraffic) {
  RelayServer server;
  CapturedLog log;
  // Node 1's ticket expires in 100 s and node 2's far later, so only node 1's deadline, 160 s on
  // the manual clock, falls inside the test.
  auto a = server.attached(node_id(1), 100);
  auto b = server.attached(node_id(2), 10000);
  // Each of the 159 seconds carries a frame from node 1, so traffic does not move the deadline;
  // the session is still there at 159 s.
  for (int second = 0; second < 159; ++second) {
    server.clock->advance(1s);
    auto got = server.run([&]() -> asio::awaitable<FrameResult> {
      (void)co_await a->send_packet(node_id(2), bytes(4, 1));
      co_return co_await next_within(*b);
    }());
    ASSERT_TRUE(got.has_value()) << "second " << second;
  }
  EXPECT_TRUE(server.hub->has_relay_session(node_id(1)));
  server.clock->advance(1s);  // expiry (100 s) plus 60 s
  EXPECT_TRUE(RelayServer::eventually([&] { return !server.hub->has_relay_session(node_id(1)); }));
  const auto ended = log.await_event({"DEBUG", "mesh.supervisor.relay", "relay session ended normally"});
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["termination"], "RelayTicketExpired");
}

TEST(RelaySession, DisablingTheNodeEndsItsSessionWithinASecond) {
  RelayServer server;
  CapturedLog log;
  auto a = server.attached(node_id(1));
  server.membership->set_active(node_id(1), false);
  // The watch asks on the next tick of the manual clock, so one second is enough for it to see the
  // switch.
  server.clock->advance(1s);
  EXPECT_TRUE(RelayServer::eventually([&] { return !server.hub->has_relay_session(node_id(1)); }));
  EXPECT_EQ(log.await_event({"INFO", "mesh.supervisor.relay", "relay session closed because node is no longer active"})
                .size(),
            1u);
}

// The session's watch asks the node's membership every second; the session's frames, both ways,
// never wait for the answer, however long it takes. The held answer keeps one of the server's two
// io threads; the other serves everything else.
TEST(RelaySession, FramesFlowWhileTheMembershipWatchWaitsForAnAnswer) {
  RelayServer server;
  auto a = server.attached(node_id(1));
  auto b = server.attached(node_id(2));
  // The destructor releases the held question on any exit, including a failed assertion, so the
  // hold's 10 s wait does not delay teardown.
  struct Release {
    testing::SwitchableMembership& membership;
    ~Release() { membership.release(); }
  } const release{*server.membership};
  // The hold takes the next question about node 2, which the watch asks when the clock moves a
  // second; held() confirms it waits before any frame is sent.
  server.membership->hold_next(node_id(2));
  server.clock->advance(1s);
  ASSERT_TRUE(RelayServer::eventually([&] { return server.membership->held(); }));

  auto got = server.run([&]() -> asio::awaitable<FrameResult> {
    (void)co_await a->send_packet(node_id(2), bytes(4, 1, 2));
    co_return co_await next_within(*b);
  }());
  auto sent_back = server.run([&]() -> asio::awaitable<FrameResult> {
    (void)co_await b->send_packet(node_id(1), bytes(4, 3));
    co_return co_await next_within(*a);
  }());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->payload, bytes(4, 1, 2));
  ASSERT_TRUE(sent_back.has_value()) << sent_back.error().message();
  EXPECT_EQ(sent_back->payload, bytes(4, 3));
  // The held question is still unanswered here, so this also checks that a pending answer does not
  // end the session.
  EXPECT_TRUE(server.hub->has_relay_session(node_id(2)));
}

// A peer that breaks the protocol on an established session ends it; the end is logged under the
// relay's target at WARN with the failure that ended it.
TEST(RelaySession, ASessionEndedByItsPeersFaultIsLoggedWithTheFailure) {
  // A WireGuard frame whose header has a flag set does not decode.
  std::string flagged(kRelayFrameHeader, '\0');
  // The header is written for node 2 with the data packet's frame kind, and four bytes follow it.
  write_relay_frame_header(reinterpret_cast<std::uint8_t*>(flagged.data()), RelayFrameKind::WireGuardPacket,
                           node_id(2).bytes, 1, 4);
  flagged.append(4, '\x01');
  struct Case {
    std::string_view what;
    std::optional<Frame> frame;  // else `flagged`
    std::string_view message;
    std::string_view failure_class;
  };
  const Case cases[] = {
      {"a hello on an established session", Frame{RelayFrameKind::CapabilityHello, {}, 0, bytes(1)},
       "relay session protocol validation failed", "protocol_violation"},
      {"a UDP registration with a short nonce", Frame{RelayFrameKind::UdpRelayRegister, {}, 0, bytes(1, 2, 3)},
       "relay session protocol validation failed", "protocol_violation"},
      {"a frame that does not decode", std::nullopt, "relay session receive failed", "transport_receive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own server and log, so exactly one ending line is expected per case.
    RelayServer server;
    CapturedLog log;
    auto a = server.attached(node_id(1));
    server.run([&]() -> asio::awaitable<int> {
      if (c.frame) {
        (void)co_await a->send(*c.frame);
      } else {
        co_await a->send_raw(flagged);
      }
      co_return 0;
    }());
    ASSERT_TRUE(RelayServer::eventually([&] { return !server.hub->has_relay_session(node_id(1)); }));
    const auto ended = log.await_event({"WARN", "mesh.supervisor.relay", c.message});
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["failure_class"], c.failure_class);
    EXPECT_EQ(ended[0]["event_kind"], "mesh_relay_server_session_failure");
  }
}

TEST(RelaySession, PeerCloseIsLoggedByItsDistanceToTheDeadline) {
  struct Case {
    std::int64_t expires_in;  // the session deadline is 60 s later
    std::string message;
    std::string seconds;
    std::string_view level;
  };
  // The clock never moves, so seconds_until_expiry is expires_in plus the 60 s allowance: 65 s is
  // logged at DEBUG as near the rotation deadline, 66 s at INFO as a plain close, which puts the
  // boundary between them.
  const Case cases[] = {
      {5, "relay peer closed transport near ticket rotation deadline", R"("seconds_until_expiry":65)", "DEBUG"},
      {6, "relay session transport closed by peer", R"("seconds_until_expiry":66)", "INFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RelayServer server;
    CapturedLog log;
    auto a = server.attached(node_id(1), c.expires_in);
    // The node closes its side; the relay reports it as an early end of the TLS stream, which each
    // line's reason field carries.
    server.run([&]() -> asio::awaitable<int> {
      co_await a->close();
      co_return 0;
    }());
    ASSERT_TRUE(RelayServer::eventually([&] { return !server.hub->has_relay_session(node_id(1)); }));
    const auto lines = log.await(c.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.seconds), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("reason":"tls io closed: early eof")"), std::string::npos) << lines[0];
    log.await_event({c.level, "mesh.supervisor.relay", c.message});
  }
}

// A member floods a victim with handshake-class frames at full speed: the victim stays attached and
// keeps receiving data.
TEST(RelaySession, HandshakeFloodCannotCutAVictimOff) {
  RelayServer server;
  auto attacker = server.attached(node_id(1));
  auto victim = server.attached(node_id(2));
  auto friendly = server.attached(node_id(3));
  // Each of the 6000 frames starts with byte 1, a handshake-class packet, and node 1 sends them
  // from one coroutine as fast as the transport takes them.
  server.run([&]() -> asio::awaitable<int> {
    for (int i = 0; i < 6000; ++i) (void)co_await attacker->send_packet(node_id(2), bytes(1, 0, 0, 0));
    co_return 0;
  }());
  // Every frame is counted once as enqueued, rate-limited or dropped on a full control queue, so
  // the sum reaching 6000 means the hub has handled the whole burst.
  ASSERT_TRUE(RelayServer::eventually([&] {
    const auto c = server.hub->counters();
    return c.enqueued_control + c.rate_limited + c.queue_full_control == 6000;
  }));
  EXPECT_GT(server.hub->counters().rate_limited, 0u);
  EXPECT_TRUE(server.hub->has_relay_session(node_id(2)));
  // The victim's queue may still hold relayed handshake frames, so the loop reads past them to the
  // first frame whose leading byte is 4, or to an error.
  auto data = server.run([&]() -> asio::awaitable<FrameResult> {
    (void)co_await friendly->send_packet(node_id(2), bytes(4, 'o', 'k'));
    for (;;) {
      auto f = co_await next_within(*victim);
      if (!f || f->payload[0] == 4) co_return f;
    }
  }());
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(data->payload, bytes(4, 'o', 'k'));
}

TEST(RelaySession, ShutdownEndsEverySession) {
  // The log is created outside the server's scope so it outlives the destructor and keeps the
  // ending lines written during teardown.
  CapturedLog log;
  {
    RelayServer server;
    auto a = server.attached(node_id(1));
    auto b = server.attached(node_id(2));
    // Cancelling the token before the destructor does lets the test see both sessions end while
    // the server is still alive.
    server.token.cancel();
    EXPECT_TRUE(RelayServer::eventually([&] { return server.hub->relay_hub_status().live_sessions == 0; }));
  }
  const auto ended = log.find("relay session ended normally");
  EXPECT_EQ(ended.size(), 2u);
  for (const auto& line : ended) EXPECT_NE(line.find(R"("termination":"Shutdown")"), std::string::npos);
}


// Every node attaches to the relay right after its join: a burst of them waits in the accept queue
// rather than having the kernel drop the handshakes beyond a short queue.
TEST(RelayListener, ABurstOfConnectionsWaitsInTheAcceptQueue) {
  constexpr int kBurst = 300;
  // The test is skipped only when the system's cap is known and below 300; an unknown cap lets it
  // run.
  if (trovane::testing::accept_queue_cap().value_or(kBurst) < kBurst) {
    GTEST_SKIP() << "net.core.somaxconn caps every accept queue below the burst";
  }
  // This io_context is never run, so nothing accepts: all 300 handshakes must complete in the
  // kernel's queue, which the listener's backlog sizes.
  asio::io_context io;
  auto listener = bind_relay_listener(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  EXPECT_EQ(trovane::testing::connections_completed_in_burst(listener->local_endpoint().port(), kBurst), kBurst);
}

}  // namespace
}  // namespace trovane::mesh::relay
