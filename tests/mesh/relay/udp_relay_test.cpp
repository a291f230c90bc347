// The UDP relay on loopback: registration through a node's TLS session, byte-exact forwarding,
// lifetimes on the manual clock, the TLS fallback and pacing.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commons/crypto/node_id.hpp"
#include "mesh/relay/relay_server_support.hpp"
#include "mesh/relay/udp_relay/udp_relay_loop.hpp"
#include "runtime/socket_address.hpp"
#include "support/refused_udp_receives.hpp"

namespace trovane::mesh::relay::udp_relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using relay::testing::node_id;
using relay::testing::RelayServer;
using relay::testing::RelayServerOptions;
using trovane::testing::RelayTestNode;
using Datagram = std::vector<std::uint8_t>;

UdpRelayNonce nonce(std::uint8_t b) {
  UdpRelayNonce n;
  n.fill(b);
  return n;
}

// A datagram that should come is waited for generously (a loaded machine is slow); one that should
// not come is given a short window.
constexpr std::chrono::milliseconds kArrives = 10s;
constexpr std::chrono::milliseconds kNothingWithin = 300ms;

// The next datagram on the node's UDP socket, if one comes within `wait`.
asio::awaitable<std::optional<Datagram>> udp_within(RelayTestNode& n, std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto r = co_await (n.udp_receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

// The next `count` datagrams on the node's UDP socket, fewer when one does not come in time.
asio::awaitable<std::vector<Datagram>> udp_datagrams(RelayTestNode& n, std::size_t count) {
  std::vector<Datagram> out;
  while (out.size() < count) {
    auto d = co_await udp_within(n, kArrives);
    if (!d) break;
    out.push_back(std::move(*d));
  }
  co_return out;
}

// The next `count` relay frames on the node's TLS session, fewer when the session fails.
asio::awaitable<std::vector<RelayFrame>> tls_frames(RelayTestNode& n, std::size_t count) {
  std::vector<RelayFrame> out;
  while (out.size() < count) {
    auto frame = co_await n.next();
    if (!frame) break;
    out.push_back(std::move(*frame));
  }
  co_return out;
}

using Pacing = config::MeshRelayUdpSidecarPacingConfig;
constexpr Pacing kUnlimited{config::RelayUdpSidecarPacingMode::Unlimited, 0, 0};

RelayServerOptions udp_options(std::uint32_t per_node_rate, Pacing pacing) {
  RelayServerOptions options;
  options.hub.per_node_rate_per_sec = per_node_rate;
  options.udp = true;
  options.pacing = pacing;
  return options;
}

struct UdpFixture : ::testing::Test {
  explicit UdpFixture(std::uint32_t per_node_rate = 5000, Pacing pacing = kUnlimited)
      : server(udp_options(per_node_rate, pacing)) {}
  RelayServer server;
  UdpRelayStats& stats = server.sidecar->stats();

  // The register datagram from the node's UDP socket, then the TLS half; the ack, if any.
  std::optional<Datagram> register_udp(RelayTestNode& n, std::uint8_t nonce_byte,
                                       std::chrono::seconds between = 0s,
                                       std::chrono::milliseconds wait = kArrives) {
    const auto probes = stats.register_probe_rx.load();
    server.run(n.udp_send(udp_relay_register(nonce(nonce_byte)), server.udp_endpoint));
    EXPECT_TRUE(RelayServer::eventually([&] { return stats.register_probe_rx.load() > probes; }));
    server.clock->advance(between);
    return server.run([&]() -> asio::awaitable<std::optional<Datagram>> {
      const auto n16 = nonce(nonce_byte);
      RelayFrame frame{RelayFrameKind::UdpRelayRegister, {}, 0, Datagram(n16.begin(), n16.end())};
      (void)co_await n.send(std::move(frame));
      co_return co_await udp_within(n, wait);
    }());
  }
  std::optional<Datagram> forward(RelayTestNode& from, RelayTestNode& to, const NodeId& dst, const Datagram& packet,
                                  std::chrono::milliseconds wait = kArrives) {
    return server.run([&]() -> asio::awaitable<std::optional<Datagram>> {
      co_await from.udp_send(udp_relay_data_to_relay(dst.bytes, packet), server.udp_endpoint);
      co_return co_await udp_within(to, wait);
    }());
  }
};

TEST_F(UdpFixture, TwoRegisteredNodesExchangeDatagramsByteExact) {
  auto a = server.attached(node_id(1));
  auto b = server.attached(node_id(2));
  const auto ack = register_udp(*a, 7);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(*ack, udp_relay_register_ack(nonce(7)));
  ASSERT_TRUE(register_udp(*b, 8).has_value());
  EXPECT_EQ(stats.register_bound.load(), 2u);

  Datagram packet(1200);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i ^ 0x5a);
  EXPECT_EQ(forward(*a, *b, node_id(2), packet), udp_relay_data_from_relay(node_id(1).bytes, packet));
  EXPECT_EQ(forward(*b, *a, node_id(1), packet), udp_relay_data_from_relay(node_id(2).bytes, packet));
  // The relay counts a datagram after sending it, so the receiver may see it first.
  EXPECT_TRUE(RelayServer::eventually([&] { return stats.data_tx.load() == 2u; })) << stats.data_tx.load();
  EXPECT_TRUE(RelayServer::eventually([&] { return stats.data_tx_bytes.load() == 2400u; }))
      << stats.data_tx_bytes.load();

  // A new admitted session of a node makes the relay forget its binding.
  auto a2 = server.attached(node_id(1));
  EXPECT_FALSE(server.sidecar->binding(node_id(1)).has_value());
  EXPECT_EQ(stats.session_invalidated_peers.load(), 1u);
}

TEST_F(UdpFixture, PendingRegistrationsLiveTenSecondsAndBindings120) {
  auto a = server.attached(node_id(1));
  auto b = server.attached(node_id(2));
  EXPECT_TRUE(register_udp(*a, 1, 10s).has_value()) << "exactly 10 s old still binds";
  EXPECT_FALSE(register_udp(*b, 2, 11s, kNothingWithin).has_value());
  EXPECT_TRUE(RelayServer::eventually([&] { return stats.register_bind_miss.load() == 1; }));
  ASSERT_TRUE(register_udp(*b, 3).has_value());
  ASSERT_TRUE(register_udp(*a, 4).has_value());  // both bindings fresh from here

  const Datagram packet{4, 0, 0, 0, 9};
  server.clock->advance(120s);
  EXPECT_TRUE(forward(*a, *b, node_id(2), packet).has_value()) << "120 s idle is still live";
  server.clock->advance(121s);
  EXPECT_FALSE(forward(*a, *b, node_id(2), packet, kNothingWithin).has_value());
  EXPECT_TRUE(RelayServer::eventually([&] { return stats.source_unknown.load() == 1; }));
  EXPECT_EQ(stats.expired_peers.load(), 1u);
}

TEST_F(UdpFixture, UnknownSourcesForwardNothingAndUnboundDestinationsGoOverTls) {
  auto a = server.attached(node_id(1));
  auto b = server.attached(node_id(2));
  ASSERT_TRUE(register_udp(*a, 1).has_value());

  const Datagram packet{4, 1, 2, 3};
  RelayTestNode stranger(server.io.get_executor(), server.endpoint);
  EXPECT_FALSE(forward(stranger, *a, node_id(1), packet, kNothingWithin).has_value());
  EXPECT_TRUE(RelayServer::eventually([&] { return stats.data_rx.load() == 1; }));
  EXPECT_EQ(stats.data_rx_bytes.load(), 4u);
  EXPECT_EQ(stats.source_unknown.load(), 1u);
  EXPECT_EQ(server.hub->counters().enqueued_data, 0u) << "not even over TLS";

  // b has no UDP binding: the packet reaches its TLS session.
  auto frame = server.run([&]() -> asio::awaitable<std::expected<RelayFrame, RelayTransportError>> {
    co_await a->udp_send(udp_relay_data_to_relay(node_id(2).bytes, packet), server.udp_endpoint);
    co_return co_await b->next();
  }());
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->node_id, node_id(1).bytes);
  EXPECT_EQ(frame->payload, packet);
  EXPECT_EQ(stats.destination_unknown.load(), 1u);
  EXPECT_EQ(stats.data_fallback_tcp_enqueued.load(), 1u);

  // Neither UDP nor TLS: counted as dropped, and logged under the UDP relay's target.
  relay::testing::CapturedLog log;
  server.run(a->udp_send(udp_relay_data_to_relay(node_id(9).bytes, packet), server.udp_endpoint));
  EXPECT_TRUE(RelayServer::eventually([&] { return stats.data_fallback_tcp_dropped.load() == 1; }));
  const auto dropped = log.await_event({"DEBUG", "mesh.relay.udp", "UDP relay TCP fallback was not enqueued"});
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["src"], commons::crypto::node_id_short_hex(node_id(1)));
  EXPECT_EQ(dropped[0]["dst"], commons::crypto::node_id_short_hex(node_id(9)));
  EXPECT_EQ(dropped[0]["outcome"], "NoSession");
}

TEST_F(UdpFixture, MalformedAndOversizedDatagramsAreCountedAndDropped) {
  auto a = server.attached(node_id(1));
  auto b = server.attached(node_id(2));
  ASSERT_TRUE(register_udp(*a, 1).has_value());
  ASSERT_TRUE(register_udp(*b, 2).has_value());
  Datagram oversized = udp_relay_data_to_relay(node_id(2).bytes, Datagram(3000 - 37, 4));
  ASSERT_EQ(oversized.size(), 3000u);
  const Datagram cases[] = {
      oversized,  // longer than the receive buffer: never forwarded cut
      [] {
        auto d = udp_relay_register(nonce(1));
        d.push_back(0);  // a 22-byte register
        return d;
      }(),
      udp_relay_data_to_relay(node_id(2).bytes, Datagram{}),  // 37 bytes: no packet
      {'O', 'R', 'U', '2', 1},
      udp_relay_register_ack(nonce(1)),
      udp_relay_data_from_relay(node_id(2).bytes, Datagram{4}),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto arrived = server.run([&]() -> asio::awaitable<std::optional<Datagram>> {
      co_await a->udp_send(cases[i], server.udp_endpoint);
      co_return co_await udp_within(*b, kNothingWithin);
    }());
    EXPECT_FALSE(arrived.has_value());
  }
  EXPECT_TRUE(RelayServer::eventually([&] { return stats.decode_errors.load() == std::size(cases); }));
  EXPECT_EQ(stats.data_rx.load(), 0u);
}

// Register datagrams carry a source address anybody can forge: a registration must not take an
// address from the node that is using it.
TEST_F(UdpFixture, RegistrationNeverTakesALiveAddressFromAnotherNode) {
  auto a = server.attached(node_id(1));
  auto b = server.attached(node_id(2));
  auto c = server.attached(node_id(3));
  ASSERT_TRUE(register_udp(*a, 1).has_value());
  ASSERT_TRUE(register_udp(*b, 2).has_value());
  // The register datagram comes from a's address, the TLS half from c.
  server.run(a->udp_send(udp_relay_register(nonce(9)), server.udp_endpoint));
  ASSERT_TRUE(RelayServer::eventually([&] { return server.sidecar->pending_count() == 1; }));
  server.run([&]() -> asio::awaitable<int> {
    const auto n9 = nonce(9);
    RelayFrame frame{RelayFrameKind::UdpRelayRegister, {}, 0, Datagram(n9.begin(), n9.end())};
    (void)co_await c->send(std::move(frame));
    co_return 0;
  }());
  ASSERT_TRUE(RelayServer::eventually([&] { return stats.register_bind_miss.load() == 1; }));
  EXPECT_FALSE(server.sidecar->binding(node_id(3)).has_value());
  EXPECT_EQ(forward(*a, *b, node_id(2), {4, 4}), udp_relay_data_from_relay(node_id(1).bytes, Datagram{4, 4}));
}

// Unlimited mode takes datagrams in batches: a burst larger than one batch goes out whole, byte-exact
// and in order, with the counters of every datagram.
TEST_F(UdpFixture, ABurstLargerThanABatchGoesOutWholeAndInOrder) {
  auto a = server.attached(node_id(1));
  auto b = server.attached(node_id(2));
  ASSERT_TRUE(register_udp(*a, 1).has_value());
  ASSERT_TRUE(register_udp(*b, 2).has_value());
  constexpr int kBurst = 100;
  auto packet = [](int i) {
    Datagram p(100 + i, static_cast<std::uint8_t>(i));
    p[0] = 4;
    return p;
  };
  const auto got = server.run([&]() -> asio::awaitable<std::vector<Datagram>> {
    for (int i = 0; i < kBurst; ++i) co_await a->udp_send(udp_relay_data_to_relay(node_id(2).bytes, packet(i)), server.udp_endpoint);
    co_return co_await udp_datagrams(*b, kBurst);
  }());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kBurst));
  std::size_t bytes = 0;
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_EQ(got[i], udp_relay_data_from_relay(node_id(1).bytes, packet(i))) << i;
    bytes += packet(i).size();
  }
  EXPECT_EQ(stats.data_tx.load(), static_cast<std::uint64_t>(kBurst));
  EXPECT_EQ(stats.data_tx_bytes.load(), bytes);
  EXPECT_EQ(stats.pacing->sent_datagrams.load(), static_cast<std::uint64_t>(kBurst));
}

// A register datagram inside a burst of data (mostly in the same receive batch) is noted as a
// register, and the data on both sides of it still goes out whole and in order.
TEST_F(UdpFixture, ARegisterInsideABurstKeepsTheDataAroundItInOrder) {
  auto a = server.attached(node_id(1));
  auto b = server.attached(node_id(2));
  ASSERT_TRUE(register_udp(*a, 1).has_value());
  ASSERT_TRUE(register_udp(*b, 2).has_value());
  const auto probes = stats.register_probe_rx.load();
  auto packet = [](int i) { return Datagram{4, static_cast<std::uint8_t>(i)}; };
  const auto got = server.run([&]() -> asio::awaitable<std::vector<Datagram>> {
    for (int i = 0; i < 6; ++i) {
      if (i == 3) co_await a->udp_send(udp_relay_register(nonce(9)), server.udp_endpoint);
      co_await a->udp_send(udp_relay_data_to_relay(node_id(2).bytes, packet(i)), server.udp_endpoint);
    }
    co_return co_await udp_datagrams(*b, 6);
  }());
  ASSERT_EQ(got.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], udp_relay_data_from_relay(node_id(1).bytes, packet(i))) << i;
  EXPECT_EQ(stats.register_probe_rx.load(), probes + 1);
  EXPECT_EQ(server.sidecar->pending_count(), 1u);
  EXPECT_EQ(stats.data_rx.load(), 6u);
}

// The loop keeps the sidecar's answer for a source address and for a destination through one
// receive batch: in a burst where a bound source and a stranger take turns, aimed in turn at two
// bound nodes, a node reached only over TLS and a node that is nowhere, each datagram still goes
// where its own source and destination say, in order.
TEST_F(UdpFixture, ABurstOfMixedSourcesAndDestinationsGoesWhereEachDatagramSays) {
  auto a = server.attached(node_id(1));
  auto b = server.attached(node_id(2));
  auto c = server.attached(node_id(3));
  auto d = server.attached(node_id(4));  // no UDP binding
  ASSERT_TRUE(register_udp(*a, 1).has_value());
  ASSERT_TRUE(register_udp(*b, 2).has_value());
  ASSERT_TRUE(register_udp(*c, 3).has_value());
  RelayTestNode stranger(server.io.get_executor(), server.endpoint);
  const NodeId destinations[] = {node_id(2), node_id(3), node_id(4), node_id(9)};
  constexpr int kRounds = 6;
  auto packet = [](int i) { return Datagram{4, static_cast<std::uint8_t>(i)}; };
  std::vector<Datagram> to_b, to_c;
  const auto tls = server.run([&]() -> asio::awaitable<std::vector<RelayFrame>> {
    int i = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (const auto& dst : destinations) {
        co_await a->udp_send(udp_relay_data_to_relay(dst.bytes, packet(i)), server.udp_endpoint);
        co_await stranger.udp_send(udp_relay_data_to_relay(dst.bytes, packet(i + 1)), server.udp_endpoint);
        i += 2;
      }
    }
    to_b = co_await udp_datagrams(*b, kRounds);
    to_c = co_await udp_datagrams(*c, kRounds);
    co_return co_await tls_frames(*d, kRounds);
  }());
  ASSERT_EQ(to_b.size(), static_cast<std::size_t>(kRounds));
  ASSERT_EQ(to_c.size(), static_cast<std::size_t>(kRounds));
  ASSERT_EQ(tls.size(), static_cast<std::size_t>(kRounds));
  for (int round = 0; round < kRounds; ++round) {
    const int first = round * 8;  // a's datagram to b; a's to c, d and nobody follow two apart
    EXPECT_EQ(to_b[round], udp_relay_data_from_relay(node_id(1).bytes, packet(first))) << round;
    EXPECT_EQ(to_c[round], udp_relay_data_from_relay(node_id(1).bytes, packet(first + 2))) << round;
    EXPECT_EQ(tls[round].node_id, node_id(1).bytes) << round;
    EXPECT_EQ(tls[round].payload, packet(first + 4)) << round;
  }
  // The stranger's last datagram is counted after a's last one was dropped.
  EXPECT_TRUE(RelayServer::eventually([&] { return stats.source_unknown.load() == 4u * kRounds; }))
      << stats.source_unknown.load();
  EXPECT_EQ(stats.data_rx.load(), 8u * kRounds);
  EXPECT_EQ(stats.destination_unknown.load(), 2u * kRounds);
  EXPECT_EQ(stats.data_tx.load(), 2u * kRounds);
  EXPECT_EQ(stats.data_fallback_tcp_enqueued.load(), static_cast<std::uint64_t>(kRounds));
  EXPECT_EQ(stats.data_fallback_tcp_dropped.load(), static_cast<std::uint64_t>(kRounds));
}

// A destination's binding that has been idle past its limit is dropped when data is aimed at it,
// even while its source keeps its own binding alive: a whole burst then goes over the
// destination's TLS session, none of it to the stale address.
TEST_F(UdpFixture, ADestinationIdlePastItsLimitGetsABurstOverTlsOnly) {
  auto a = server.attached(node_id(1));
  auto b = server.attached(node_id(2));
  ASSERT_TRUE(register_udp(*a, 1).has_value());
  ASSERT_TRUE(register_udp(*b, 2).has_value());
  auto packet = [](int i) { return Datagram{4, static_cast<std::uint8_t>(i)}; };
  server.clock->advance(100s);
  ASSERT_TRUE(forward(*a, *b, node_id(2), packet(99)).has_value()) << "b is 100 s idle; a's datagram refreshes a only";
  server.clock->advance(21s);
  constexpr int kBurst = 5;
  const auto tls = server.run([&]() -> asio::awaitable<std::vector<RelayFrame>> {
    for (int i = 0; i < kBurst; ++i)
      co_await a->udp_send(udp_relay_data_to_relay(node_id(2).bytes, packet(i)), server.udp_endpoint);
    co_return co_await tls_frames(*b, kBurst);
  }());
  ASSERT_EQ(tls.size(), static_cast<std::size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(tls[i].payload, packet(i)) << i;
  EXPECT_FALSE(server.run(udp_within(*b, kNothingWithin)).has_value());
  EXPECT_EQ(stats.expired_peers.load(), 1u);
  EXPECT_EQ(stats.destination_unknown.load(), static_cast<std::uint64_t>(kBurst));
  EXPECT_EQ(stats.data_tx.load(), 1u);
  EXPECT_FALSE(server.sidecar->binding(node_id(2)).has_value());
  EXPECT_TRUE(server.sidecar->binding(node_id(1)).has_value());
}

// The loop keeps lookups only while the bindings version stands still: every change to a binding
// or an address entry moves it, a refresh does not.
TEST(UdpRelaySidecar, BindingsVersionMovesOnEveryChangeAndNeverOnARefresh) {
  asio::io_context io;
  UdpRelaySidecar sidecar(asio::ip::udp::socket(io, {asio::ip::address_v4::loopback(), 0}), kUnlimited);
  const Endpoint a_addr(asio::ip::address_v4::loopback(), 40001);
  const Endpoint b_addr(asio::ip::address_v4::loopback(), 40002);
  const Instant start{std::chrono::hours(1)};
  auto bind = [&](std::uint8_t n, const Endpoint& addr, Instant at) {
    sidecar.note_register(nonce(n), addr, at);
    return sidecar.complete_registration(node_id(n), SessionId{node_id(n), n}, nonce(n), at).has_value();
  };
  struct Step {
    const char* what;
    std::function<void()> run;
    bool moves;
  };
  const Step steps[] = {
      {"a binding made", [&] { ASSERT_TRUE(bind(1, a_addr, start)); }, true},
      {"a second binding made", [&] { ASSERT_TRUE(bind(2, b_addr, start)); }, true},
      {"a source found and refreshed", [&] { ASSERT_TRUE(sidecar.check_source(a_addr, start + 60s).has_value()); },
       false},
      {"a destination found", [&] { ASSERT_TRUE(sidecar.check_destination(node_id(1), start + 60s).has_value()); },
       false},
      {"an unknown source",
       [&] { ASSERT_FALSE(sidecar.check_source(Endpoint(a_addr.address(), 40009), start + 60s).has_value()); }, false},
      {"a register from a bound address", [&] { sidecar.note_register(nonce(7), a_addr, start + 61s); }, false},
      {"an idle destination dropped",
       [&] { ASSERT_FALSE(sidecar.check_destination(node_id(2), start + 121s).has_value()); }, true},
      {"a node forgotten", [&] { ASSERT_TRUE(sidecar.forget_node(node_id(1))); }, true},
      {"a binding made again", [&] { ASSERT_TRUE(bind(3, a_addr, start + 130s)); }, true},
      {"a session's binding forgotten",
       [&] {
         sidecar.forget_session_binding(SessionId{node_id(3), 3});
       },
       true},
      {"a binding of an unknown session left",
       [&] {
         sidecar.forget_session_binding(SessionId{node_id(3), 4});
       },
       false},
      {"a binding made for an idle check", [&] { ASSERT_TRUE(bind(4, b_addr, start + 130s)); }, true},
      {"an idle source dropped", [&] { ASSERT_FALSE(sidecar.check_source(b_addr, start + 251s).has_value()); }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const auto before = sidecar.bindings_version();
    step.run();
    EXPECT_EQ(sidecar.bindings_version() != before, step.moves);
  }
}

// The paced modes forward one datagram at a time (their pauses fall between datagrams).
struct LegacyUdpFixture : UdpFixture {
  LegacyUdpFixture() : UdpFixture(5000, Pacing{config::RelayUdpSidecarPacingMode::Legacy, 0, 0}) {}
};

TEST_F(LegacyUdpFixture, ForwardsOneDatagramAtATimeByteExact) {
  auto a = server.attached(node_id(1));
  auto b = server.attached(node_id(2));
  ASSERT_TRUE(register_udp(*a, 1).has_value());
  ASSERT_TRUE(register_udp(*b, 2).has_value());
  const Datagram packet{4, 7, 7, 7};
  EXPECT_EQ(forward(*a, *b, node_id(2), packet), udp_relay_data_from_relay(node_id(1).bytes, packet));
  EXPECT_EQ(forward(*b, *a, node_id(1), packet), udp_relay_data_from_relay(node_id(2).bytes, packet));
  EXPECT_EQ(stats.data_tx.load(), 2u);
}

struct LimitedUdpFixture : UdpFixture {
  LimitedUdpFixture() : UdpFixture(3) {}
};

// Like TLS data, UDP forwarding is limited per source node.
TEST_F(LimitedUdpFixture, ForwardingIsLimitedPerSourceNode) {
  auto a = server.attached(node_id(1));
  auto b = server.attached(node_id(2));
  ASSERT_TRUE(register_udp(*a, 1).has_value());
  ASSERT_TRUE(register_udp(*b, 2).has_value());
  const Datagram packet{4, 0};
  server.run([&]() -> asio::awaitable<int> {
    for (int i = 0; i < 10; ++i) co_await a->udp_send(udp_relay_data_to_relay(node_id(2).bytes, packet), server.udp_endpoint);
    co_return 0;
  }());
  ASSERT_TRUE(RelayServer::eventually([&] { return stats.data_rx.load() == 10; }));
  EXPECT_TRUE(RelayServer::eventually([&] { return stats.data_tx.load() == 3 && stats.rate_limited.load() == 7; }));
}

// The loop holds a source's tokens for one batch at the batch's instant only: after the clock moves
// on, the refilled bucket lets the next burst through again, and only as far as it was refilled.
TEST_F(LimitedUdpFixture, TokensRefillWithTheClockBetweenBursts) {
  auto a = server.attached(node_id(1));
  auto b = server.attached(node_id(2));
  ASSERT_TRUE(register_udp(*a, 1).has_value());
  ASSERT_TRUE(register_udp(*b, 2).has_value());
  // The datagrams of a burst that reach b: those expected, and one more if it comes.
  auto burst = [&](int count, std::uint64_t expected) {
    return server.run([&]() -> asio::awaitable<std::vector<Datagram>> {
      for (int i = 0; i < count; ++i) {
        Datagram datagram = udp_relay_data_to_relay(node_id(2).bytes, Datagram{4, static_cast<std::uint8_t>(i)});
        co_await a->udp_send(std::move(datagram), server.udp_endpoint);
      }
      auto got = co_await udp_datagrams(*b, expected);
      if (auto extra = co_await udp_within(*b, kNothingWithin)) got.push_back(std::move(*extra));
      co_return got;
    }());
  };
  struct Step {
    std::chrono::milliseconds advance;
    int sent;
    std::uint64_t forwarded;
  };
  // 3 tokens a second, 3 at most in the bucket.
  const Step steps[] = {{0ms, 5, 3}, {0ms, 2, 0}, {1000ms, 5, 3}, {334ms, 2, 1}};
  std::uint64_t tx = 0, limited = 0, received = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.advance.count());
    server.clock->advance(step.advance);
    received += burst(step.sent, step.forwarded).size();
    tx += step.forwarded;
    limited += static_cast<std::uint64_t>(step.sent) - step.forwarded;
    EXPECT_TRUE(RelayServer::eventually([&] {
      return stats.data_tx.load() == tx && stats.rate_limited.load() == limited;
    })) << stats.data_tx.load()
        << " " << stats.rate_limited.load();
    EXPECT_EQ(received, tx);
  }
}

// Sources that take turns within one burst (mostly one receive batch) each spend their own tokens:
// each gets its first three datagrams through, in order, and the rest of each are counted as limited.
TEST_F(LimitedUdpFixture, InterleavedSourcesEachSpendTheirOwnTokens) {
  auto a = server.attached(node_id(1));
  auto b = server.attached(node_id(2));
  auto c = server.attached(node_id(3));
  ASSERT_TRUE(register_udp(*a, 1).has_value());
  ASSERT_TRUE(register_udp(*b, 2).has_value());
  ASSERT_TRUE(register_udp(*c, 3).has_value());
  auto packet = [](int source, int i) { return Datagram{4, static_cast<std::uint8_t>(source), static_cast<std::uint8_t>(i)}; };
  const auto got = server.run([&]() -> asio::awaitable<std::vector<Datagram>> {
    for (int i = 0; i < 5; ++i) {
      co_await a->udp_send(udp_relay_data_to_relay(node_id(2).bytes, packet(1, i)), server.udp_endpoint);
      co_await c->udp_send(udp_relay_data_to_relay(node_id(2).bytes, packet(3, i)), server.udp_endpoint);
    }
    co_return co_await udp_datagrams(*b, 6);
  }());
  ASSERT_EQ(got.size(), 6u);
  std::vector<Datagram> from_a, from_c;
  for (const auto& d : got) (d[5] == node_id(1).bytes[0] ? from_a : from_c).push_back(d);
  ASSERT_EQ(from_a.size(), 3u);
  ASSERT_EQ(from_c.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(from_a[i], udp_relay_data_from_relay(node_id(1).bytes, packet(1, i))) << i;
    EXPECT_EQ(from_c[i], udp_relay_data_from_relay(node_id(3).bytes, packet(3, i))) << i;
  }
  EXPECT_TRUE(RelayServer::eventually([&] { return stats.data_rx.load() == 10 && stats.rate_limited.load() == 4; }))
      << stats.data_rx.load() << " " << stats.rate_limited.load();
  EXPECT_TRUE(RelayServer::eventually([&] { return stats.data_tx.load() == 6; }));
}

// A failing receive opens an episode: one WARN under the relay's supervision target, a DEBUG for
// each further failure (the loop tries again 250 ms later on its clock) and an INFO at the first
// datagram received again; the loop never ends for it. Both ways of receiving (in batches, and one
// datagram at a time when paced) report alike.
TEST(UdpRelayReceive, FailuresAreLoggedOncePerEpisodeUntilADatagramComes) {
  constexpr std::string_view kUnavailable =
      "relay UDP receive became unavailable; suppressing repeats until recovery";
  constexpr std::string_view kStillFailing = "relay UDP receive retry still failing";
  // The hub's maintenance waits for its next tick; the pause after a failure waits beside it.
  constexpr std::size_t kPausing = 2;
  for (const Pacing pacing : {kUnlimited, Pacing{config::RelayUdpSidecarPacingMode::Legacy, 0, 0}}) {
    SCOPED_TRACE(pacing.mode == config::RelayUdpSidecarPacingMode::Legacy ? "one at a time" : "in batches");
    RelayServer server(udp_options(5000, pacing));
    relay::testing::CapturedLog log;
    const std::string listen = runtime::socket_address_text(server.udp_endpoint);
    const trovane::testing::RefusedUdpReceives refused(server.sidecar->socket().native_handle());
    ASSERT_TRUE(refused.connected());

    ASSERT_TRUE(refused.fail_next_receive());
    const auto failed = log.await_event({"WARN", "mesh.supervisor.relay", kUnavailable});
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["event_kind"], "mesh_relay_udp_receive_failure");
    EXPECT_EQ(failed[0]["owner"], "relay_udp_receive_loop");
    EXPECT_EQ(failed[0]["operation"], "receive_udp_datagram");
    EXPECT_EQ(failed[0]["failure_class"], "io_error");
    EXPECT_EQ(failed[0]["listen"], listen);
    EXPECT_EQ(failed[0]["retry_delay_ms"], 250);
    EXPECT_EQ(failed[0]["error"], "Connection refused");

    ASSERT_TRUE(RelayServer::eventually([&] { return server.clock->sleepers() == kPausing; }));
    ASSERT_TRUE(refused.fail_next_receive());
    server.clock->advance(249ms);
    EXPECT_TRUE(log.find(kStillFailing).empty()) << "the next receive waits out the pause";
    server.clock->advance(1ms);
    const auto repeated = log.await_event({"DEBUG", "mesh.supervisor.relay", kStillFailing});
    ASSERT_EQ(repeated.size(), 1u);
    EXPECT_EQ(repeated[0]["listen"], listen);
    EXPECT_EQ(repeated[0]["error"], "Connection refused");

    // A datagram from the connected port ends the episode.
    ASSERT_TRUE(RelayServer::eventually([&] { return server.clock->sleepers() == kPausing; }));
    server.clock->advance(250ms);
    asio::io_context io;
    asio::ip::udp::socket back(io, refused.released_port());
    back.send_to(asio::buffer(std::string_view("not a relay datagram")), server.udp_endpoint);
    const auto recovered = log.await_event({"INFO", "mesh.supervisor.relay", "relay UDP receive recovered"});
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0]["event_kind"], "mesh_relay_udp_receive_recovered");
    EXPECT_EQ(recovered[0]["owner"], "relay_udp_receive_loop");
    EXPECT_EQ(recovered[0]["operation"], "receive_udp_datagram");
    EXPECT_EQ(recovered[0]["listen"], listen);
    EXPECT_TRUE(RelayServer::eventually([&] { return server.sidecar->stats().decode_errors.load() == 1; }));
    EXPECT_EQ(log.find(kUnavailable).size(), 1u) << "one episode, one WARN";
    EXPECT_TRUE(log.find("relay UDP receive stopped during shutdown").empty());
  }
}

TEST(UdpRelayPacer, SleepsByMode) {
  using Mode = config::RelayUdpSidecarPacingMode;
  const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  struct Case {
    config::MeshRelayUdpSidecarPacingConfig pacing;
    int datagrams;
    std::size_t len;
    std::vector<std::pair<int, std::chrono::nanoseconds>> pauses;  // after which datagram (1-based), how long
  };
  const Case cases[] = {
      {{Mode::Unlimited, 0, 0}, 20, 1000, {}},
      {{Mode::Legacy, 0, 0}, 16, 1000, {{8, 1ms}, {16, 1ms}}},
      {{Mode::Bandwidth, 8'000'000, 10'000}, 10, 1000, {{10, 10ms}}},
      {{Mode::Bandwidth, 0, 10'000}, 20, 1000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(config::relay_udp_sidecar_pacing_mode_name(c.pacing.mode));
    UdpRelayPacer pacer(c.pacing);
    std::vector<std::pair<int, std::chrono::nanoseconds>> pauses;
    for (int i = 1; i <= c.datagrams; ++i) {
      if (auto p = pacer.after_send(c.len, start)) pauses.emplace_back(i, *p);
    }
    EXPECT_EQ(pauses, c.pauses);
  }
  // Bandwidth pauses add up while traffic keeps coming.
  UdpRelayPacer pacer({Mode::Bandwidth, 8'000'000, 1000});
  EXPECT_EQ(pacer.after_send(1000, start), std::chrono::nanoseconds(1ms));
  EXPECT_EQ(pacer.after_send(1000, start), std::chrono::nanoseconds(2ms));
  EXPECT_EQ(pacer.after_send(1000, start + 10ms), std::chrono::nanoseconds(1ms)) << "a deadline long past starts afresh";
}

}  // namespace
}  // namespace trovane::mesh::relay::udp_relay
