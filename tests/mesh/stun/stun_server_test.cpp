/*
 * Tests the STUN service at two levels. answer_stun_datagram and StunSourceLimiter are called
 * directly with a chosen time point and fresh counters, so each verdict and counter change can be
 * checked on its own. bind_stun_sockets and stun_server_recv_loop run on a one-thread runtime
 * against real loopback UDP clients. The loop tests share a ManualClock, a limiter and counters
 * through shared pointers. Every spawned loop ends only when its ShutdownToken is cancelled, which
 * each such test does last before waiting for the completion handler.
 */
#include "mesh/stun/stun_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <sys/socket.h>

#include <array>
#include <atomic>

#include "mesh/wire/constants.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/poll.hpp"
#include "support/refused_udp_receives.hpp"
#include "support/stun_datagrams.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace trovane::mesh::stun {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using commons::net::IpAddress;
using testing::binding_request;
using testing::build_message;

// An arbitrary fixed transaction id; the loopback tests check that each reply echoes it back.
const TransactionId kTxn{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

// The parse result is dereferenced without a check, so every literal passed here must be a valid
// socket address.
SocketAddress at(std::string_view text) { return *commons::net::parse_socket_address(text); }

// A snapshot of the four counters, compared whole, so that a case proves both which counter moved
// and that no other did.
struct Counts {
  std::uint64_t success, limited, malformed, non_mesh;
  friend bool operator==(const Counts&, const Counts&) = default;
};
// Each atomic is loaded separately, so the snapshot is only consistent while nothing else updates
// the counters, as in the direct calls.
Counts counts(const StunServerCounters& c) {
  return {c.binding_success_total.load(), c.rate_limited_total.load(), c.dropped_malformed_total.load(),
          c.dropped_non_trovane_usage_total.load()};
}

TEST(StunService, EachRefusedDatagramMovesOnlyItsCounter) {
  const std::string tag(wire::kStunSoftwareTag);
  auto bad_fingerprint = binding_request(kTxn);
  // Flipping one bit of the last byte corrupts the trailing fingerprint value but leaves the
  // lengths and layout intact, so only the checksum fails.
  bad_fingerprint.back() ^= 1;
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    Counts after;  // all zero: answered (the send, not the answer, counts a success)
  };
  // Refusals split in two: broken structure (a bad or misplaced fingerprint, an unknown
  // comprehension-required attribute, fewer bytes than a STUN header) counts as malformed. A
  // well-formed message lacking the exact software tag, the fingerprint or the binding-request
  // type counts as non-mesh usage. An unknown optional attribute is skipped and the request
  // answered.
  const std::vector<Case> cases = {
      {"header alone", build_message(kBindingRequest, kTxn, {}, false), {0, 0, 0, 1}},
      {"wrong fingerprint", bad_fingerprint, {0, 0, 1, 0}},
      {"type 0x0011", build_message(0x0011, kTxn, {{kAttrSoftware, tag}}, true), {0, 0, 0, 1}},
      {"no fingerprint", build_message(kBindingRequest, kTxn, {{kAttrSoftware, tag}}, false), {0, 0, 0, 1}},
      {"tag differs in one byte", build_message(kBindingRequest, kTxn, {{kAttrSoftware, "trovane-stuN"}}, true),
       {0, 0, 0, 1}},
      {"tag as a prefix", build_message(kBindingRequest, kTxn, {{kAttrSoftware, tag + "/2"}}, true), {0, 0, 0, 1}},
      {"fingerprint not last",
       build_message(kBindingRequest, kTxn, {{kAttrFingerprint, "abcd"}, {kAttrSoftware, tag}}, true), {0, 0, 1, 0}},
      {"unknown required attribute", build_message(kBindingRequest, kTxn, {{kAttrSoftware, tag}, {0x0006, "x"}}, true),
       {0, 0, 1, 0}},
      {"unknown optional attribute", build_message(kBindingRequest, kTxn, {{0x8055, "x"}, {kAttrSoftware, tag}}, true),
       {0, 0, 0, 0}},
      {"too short", std::vector<std::uint8_t>(12, 0), {0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh limiter and counter set for each case, so neither a spent allowance nor an earlier
    // count carries over between cases.
    StunSourceLimiter limiter;
    StunServerCounters counters;
    // A default time point is enough here: each limiter sees only one request, well within its
    // burst.
    const auto reply = answer_stun_datagram(c.bytes, at("192.0.2.1:4000"), limiter, counters, {});
    // A reply must come exactly when no counter moved, because answer_stun_datagram counts no
    // success itself.
    EXPECT_EQ(reply.has_value(), c.after == Counts{});
    EXPECT_EQ(counts(counters), c.after);
  }
}

TEST(StunService, ThirtyThirdRequestOfABurstIsLimitedAcrossPortsOfOneAddress) {
  StunSourceLimiter limiter;
  StunServerCounters counters;
  // All requests share one instant, so nothing refills and only the burst allowance admits them.
  const StunSourceLimiter::TimePoint t0{};
  const auto request = binding_request(kTxn);
  for (int i = 0; i < 32; ++i) {
    // Alternating ports still draw on one bucket, because the limiter keys on the IP address
    // alone.
    const auto source = at(i % 2 ? "192.0.2.1:4000" : "192.0.2.1:4001");
    ASSERT_TRUE(answer_stun_datagram(request, source, limiter, counters, t0).has_value()) << i;
  }
  // The 33rd request at the same instant is refused, even from a third port.
  EXPECT_FALSE(answer_stun_datagram(request, at("192.0.2.1:5000"), limiter, counters, t0).has_value());
  EXPECT_TRUE(answer_stun_datagram(request, at("192.0.2.2:5000"), limiter, counters, t0).has_value())
      << "another address has a bucket of its own";
  // 62.5 ms is 1/16 s: one answer refilled per sixteenth of a second is a rate of 16 per second.
  EXPECT_TRUE(answer_stun_datagram(request, at("192.0.2.1:4000"), limiter, counters, t0 + std::chrono::microseconds(62'500)).has_value())
      << "a sixteenth of a second refills one answer";
  // Only the one refusal is counted. The 34 answers leave success at zero, because success is
  // counted by the loop when it sends.
  EXPECT_EQ(counts(counters), (Counts{0, 1, 0, 0}));
}

TEST(StunSourceLimiter, FullTableRefusesNewSourcesUntilEntriesIdleAndPrunesAtMostOncePerSecond) {
  StunSourceLimiter limiter;
  const StunSourceLimiter::TimePoint t0{};
  // Fills the table to kMaxEntries with a distinct address for each index, all first seen at t0.
  for (std::uint32_t i = 0; i < StunSourceLimiter::kMaxEntries; ++i) {
    ASSERT_TRUE(limiter.allow(IpAddress::v4(0x0A000000 + i), t0));
  }
  const IpAddress newcomer = IpAddress::v4(0xC0000201);
  EXPECT_FALSE(limiter.allow(newcomer, t0 + 119s)) << "nothing idle yet; this prune finds nothing";
  // One source stays busy, the rest become idle at 120 s; the prune that ran at 119 s holds off
  // the next one for a second.
  EXPECT_TRUE(limiter.allow(IpAddress::v4(0x0A000000), t0 + 119s));
  // Less than a second after the prune at 119 s, so the full table still refuses the newcomer.
  EXPECT_FALSE(limiter.allow(newcomer, t0 + 119s + 999ms));
  // At 120 s a prune may run again, and it finds the t0 entries idle, making room for the
  // newcomer.
  EXPECT_TRUE(limiter.allow(newcomer, t0 + 120s));
  // The two survivors are the address refreshed at 119 s and the newcomer.
  EXPECT_EQ(limiter.size(), 2u);
}

TEST(StunService, ListenAddressYieldsItsSockets) {
  // A wildcard of either family yields both wildcards on the same port, the IPv6 one first; a
  // specific address yields only itself.
  EXPECT_EQ(stun_listen_candidates(at("0.0.0.0:3478")), (std::vector{at("[::]:3478"), at("0.0.0.0:3478")}));
  EXPECT_EQ(stun_listen_candidates(at("[::]:3478")), (std::vector{at("[::]:3478"), at("0.0.0.0:3478")}));
  EXPECT_EQ(stun_listen_candidates(at("127.0.0.1:3478")), (std::vector{at("127.0.0.1:3478")}));
}

using trovane::testing::wait_for;

TEST(StunService, AnswersALoopbackClientWithItsOwnAddress) {
  runtime::Runtime rt{1, 1};
  auto clock = std::make_shared<runtime::ManualClock>();
  auto limiter = std::make_shared<StunSourceLimiter>();
  auto counters = std::make_shared<StunServerCounters>();
  // One token serves the loops of both families, so the single cancel after the family loop ends
  // all of them.
  runtime::ShutdownToken token;
  std::atomic<int> running{0};
  struct Family {
    std::string_view listen;
    asio::ip::address client;
    std::size_t reply_size;
  };
  // The reply sizes differ by 12 bytes, the difference between a 16-byte IPv6 address and a 4-byte
  // IPv4 address in the mapped-address attribute.
  for (const Family& family : {Family{"127.0.0.1:0", asio::ip::make_address("127.0.0.1"), 56},
                               Family{"[::1]:0", asio::ip::make_address("::1"), 68}}) {
    SCOPED_TRACE(family.listen);
    auto sockets = bind_stun_sockets(rt.executor(), at(family.listen));
    if (sockets.empty() && family.client.is_v6()) break;  // no IPv6 loopback here
    ASSERT_EQ(sockets.size(), 1u);
    const auto server = sockets[0].local_endpoint();
    // Counted before the spawn, so the handler's decrement can never come first and leave zero
    // while a loop still runs.
    ++running;
    asio::co_spawn(rt.executor(), stun_server_recv_loop(std::move(sockets[0]), limiter, counters, clock, token),
                   [&](std::exception_ptr) { --running; });

    // Bound to port 0 so the kernel picks the port; local_endpoint later reads it back to compare
    // with the mapped address.
    asio::ip::udp::socket client(rt.executor(), asio::ip::udp::endpoint(family.client, 0));
    const auto request = binding_request(kTxn);
    client.send_to(asio::buffer(request), server);
    std::array<std::uint8_t, 128> buffer{};
    asio::ip::udp::endpoint from;
    const std::size_t n = client.receive_from(asio::buffer(buffer), from);
    ASSERT_EQ(n, family.reply_size);
    auto reply = decode_stun_message(std::span(buffer.data(), n));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->message_type, kBindingSuccess);
    EXPECT_EQ(reply->transaction_id, kTxn);
    const auto local = client.local_endpoint();
    // Over loopback the mapped address must be exactly the client socket's own endpoint.
    EXPECT_EQ(reply->xor_mapped_address->port, local.port());
    EXPECT_EQ(reply->xor_mapped_address->ip.to_string(), local.address().to_string());
  }
  token.cancel();
  // Waits until every loop's completion handler has run, so no loop outlives the locals it
  // captured by reference.
  wait_for([&] { return running.load() == 0; });
}

TEST(StunService, AnswersEveryRequestOfABurstQueuedAtOnce) {
  runtime::Runtime rt{1, 1};
  // The default limiter would refuse this one-address burst after 32, as the burst test shows;
  // these arguments let all 150 through.
  auto limiter = std::make_shared<StunSourceLimiter>(1000.0, 16.0);
  auto counters = std::make_shared<StunServerCounters>();
  runtime::ShutdownToken token;
  std::atomic<bool> ended{false};
  auto sockets = bind_stun_sockets(rt.executor(), at("127.0.0.1:0"));
  ASSERT_EQ(sockets.size(), 1u);
  const auto server = sockets[0].local_endpoint();
  asio::ip::udp::socket client(rt.executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const timeval patience{10, 0};  // a missing answer fails the test instead of hanging it
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  // The answers come back faster than a busy machine may schedule this thread: room for all of
  // them, so that none is dropped on the client's side of loopback.
  const int room = 1 << 20;
  if (::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  // More than the loop reads in one turn, all queued before it runs.
  constexpr int kBurst = 150;
  for (int i = 0; i < kBurst; ++i) {
    TransactionId tid = kTxn;
    // The first byte numbers each request from 0 to 149, so each answer can be matched to its
    // request even if answers come out of order.
    tid[0] = static_cast<std::uint8_t>(i);
    const auto request = binding_request(tid);
    client.send_to(asio::buffer(request), server);
  }
  asio::co_spawn(rt.executor(), stun_server_recv_loop(std::move(sockets[0]), limiter, counters,
                                                      std::make_shared<runtime::ManualClock>(), token),
                 [&](std::exception_ptr) { ended = true; });
  std::vector<bool> answered(kBurst, false);
  for (int i = 0; i < kBurst; ++i) {
    std::array<std::uint8_t, 128> buffer{};
    boost::system::error_code ec;
    const std::size_t n = client.receive(asio::buffer(buffer), 0, ec);
    ASSERT_FALSE(ec) << "answer " << i << ": " << ec.message();
    auto reply = decode_stun_message(std::span(buffer.data(), n));
    ASSERT_TRUE(reply.has_value());
    // Marks a request by the echoed byte; a duplicate answer would leave another request's mark
    // unset, and the count would fall short.
    answered[reply->transaction_id[0]] = true;
  }
  EXPECT_EQ(std::count(answered.begin(), answered.end(), true), kBurst);
  // The loop counts an answer once it is sent, so the last count can come after the last answer.
  wait_for([&] { return counters->binding_success_total.load() >= static_cast<std::uint64_t>(kBurst); });
  // Exactly kBurst, so no request was answered twice.
  EXPECT_EQ(counters->binding_success_total.load(), static_cast<std::uint64_t>(kBurst));
  token.cancel();
  wait_for([&] { return ended.load(); });
}

// A failing receive opens an episode: one WARN under the STUN service's target, a DEBUG for each
// further failure (the loop tries again 250 ms later on its clock) and an INFO at the first
// datagram received again, which is answered as any other; the loop never ends for it.
TEST(StunService, ReceiveFailuresAreLoggedOncePerEpisodeUntilADatagramComes) {
  constexpr std::string_view kUnavailable = "STUN server receive became unavailable; retrying with bounded delay";
  constexpr std::string_view kStillFailing = "STUN server receive retry still failing";
  // Captures at Debug level so that the DEBUG retry line is recorded as well.
  trovane::testing::CapturedLog log(runtime::log::Level::Debug);
  runtime::Runtime rt{1, 1};
  auto clock = std::make_shared<runtime::ManualClock>();
  auto counters = std::make_shared<StunServerCounters>();
  runtime::ShutdownToken token;
  std::atomic<bool> ended{false};
  auto sockets = bind_stun_sockets(rt.executor(), at("127.0.0.1:0"));
  ASSERT_EQ(sockets.size(), 1u);
  const auto server = sockets[0].local_endpoint();
  // Made from the server's descriptor before the socket is moved into the loop, after which
  // sockets[0] no longer owns it.
  const trovane::testing::RefusedUdpReceives refused(sockets[0].native_handle());
  ASSERT_TRUE(refused.connected());
  ASSERT_TRUE(refused.fail_next_receive());
  auto limiter = std::make_shared<StunSourceLimiter>();
  asio::co_spawn(rt.executor(), stun_server_recv_loop(std::move(sockets[0]), limiter, counters, clock, token),
                 [&](std::exception_ptr) { ended = true; });

  // The loop logs asynchronously, so the test polls for the WARN before reading its fields.
  wait_for([&] { return !log.with_message(kUnavailable).empty(); });
  const auto failed = log.expect_event({"WARN", "mesh.direct.stun.server", kUnavailable});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["event_kind"], "mesh_stun_recv_failure");
  EXPECT_EQ(failed[0]["owner"], "stun_server_recv_loop");
  EXPECT_EQ(failed[0]["operation"], "receive_datagram");
  EXPECT_EQ(failed[0]["failure_class"], "io_error");
  EXPECT_EQ(failed[0]["error"], "Connection refused");
  // This 250 ms is the pause that the manual clock must be advanced through before the loop
  // receives again.
  EXPECT_EQ(failed[0]["retry_delay_ms"], 250);

  // Waits until the loop sleeps on the manual clock; advancing earlier would move time with nobody
  // waiting, and the pause would never end.
  wait_for([&] { return clock->sleepers() == 1; });
  ASSERT_TRUE(refused.fail_next_receive());
  // 249 ms leaves the loop one millisecond short of its pause, so there is no retry and no DEBUG
  // line yet.
  clock->advance(249ms);
  EXPECT_TRUE(log.with_message(kStillFailing).empty()) << "the next receive waits out the pause";
  clock->advance(1ms);
  wait_for([&] { return !log.with_message(kStillFailing).empty(); });
  const auto repeated = log.expect_event({"DEBUG", "mesh.direct.stun.server", kStillFailing});
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated[0]["error"], "Connection refused");

  // A request from the connected port ends the episode and is answered.
  wait_for([&] { return clock->sleepers() == 1; });
  // Ends the pause after the second failure; with no failure armed, the next receive gets the
  // datagram sent below.
  clock->advance(250ms);
  // Bound to the port the helper gives up; the request below is sent from it.
  asio::ip::udp::socket back(rt.executor(), refused.released_port());
  const timeval patience{10, 0};  // a missing answer fails the test instead of hanging it
  ::setsockopt(back.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const auto request = binding_request(kTxn);
  back.send_to(asio::buffer(request), server);
  std::array<std::uint8_t, 128> buffer{};
  boost::system::error_code ec;
  const std::size_t n = back.receive(asio::buffer(buffer), 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto reply = decode_stun_message(std::span(buffer.data(), n));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->transaction_id, kTxn);
  // One INFO for the whole episode, however many failures came before it.
  const auto recovered = log.expect_event({"INFO", "mesh.direct.stun.server", "STUN server receive recovered"});
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0]["event_kind"], "mesh_stun_recv_recovered");
  EXPECT_EQ(recovered[0]["owner"], "stun_server_recv_loop");
  EXPECT_EQ(recovered[0]["operation"], "receive_datagram");
  EXPECT_EQ(log.with_message(kUnavailable).size(), 1u) << "one episode, one WARN";
  token.cancel();
  wait_for([&] { return ended.load(); });
}

}  // namespace
}  // namespace trovane::mesh::stun
