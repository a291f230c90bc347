// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mesh/relay/session_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "mesh/relay/relay_server_support.hpp"
#include "mesh/relay/session_writer.hpp"
#include "mesh/tls_pair_support.hpp"

namespace trovane::mesh::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using mesh::testing::TlsPair;
using mesh::testing::write_raw;
using testing::CapturedLog;
using testing::node_id;

// Encodes one frame with the given kind, node id and payload (the third field left at 0) and
// returns its bytes as a string for write_raw; value() takes for granted that every frame built by
// these tests encodes.
std::string wire(RelayFrameKind kind, const NodeId& node, std::vector<std::uint8_t> payload) {
  const auto bytes = encode_relay_frame(RelayFrame{kind, node.bytes, 0, std::move(payload)}).value();
  return std::string(bytes.begin(), bytes.end());
}

// Writes `bytes`; then, when asked, ends the TLS session the way a node does (close_notify),
// without waiting for the relay's own.
asio::awaitable<void> send_then(transport::TlsStream& client, std::string bytes, bool close) {
  // The whole message goes out before any close_notify, so the reader decodes everything sent
  // before it can see the session end.
  co_await write_raw(client, std::move(bytes));
  // Without a close, the node leaves its session open, so the reader can only end by stopping on
  // what it decoded.
  if (!close) co_return;
  // The shutdown races a 200 ms timer through operator|| so a relay that never answers the
  // close_notify cannot hold the test up; which side wins is ignored.
  asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
  (void)co_await (client.async_shutdown(asio::as_tuple(asio::use_awaitable)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

// One hub on a manual clock with two attached sessions: node 1 is the reader's own source and node
// 2 the destination whose queues receive what the reader forwards. Both attachments live as long
// as the fixture, so every case of a table test meets the same hub and sessions.
struct ReaderFixture : ::testing::Test {
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<RelayHub> hub = std::make_shared<RelayHub>(RelayHubSettings{}, clock);
  RelayAttachment own = hub->attach_relay_session(node_id(1)).value();
  RelayAttachment dst = hub->attach_relay_session(node_id(2)).value();

  // Runs one reader on a fresh TLS pair while the client sends `sent`, and returns the reader's
  // end reason in its debug form for comparison with the expected text.
  std::string run_reader(std::string sent, bool close) {
    TlsPair pair;
    RelayFrameReader reader(*pair.server, RelayDirection::EdgeToRelay);
    const auto end = pair.run(relay_session_reader(reader, node_id(1), own.session_id, hub, nullptr),
                              send_then(*pair.client, std::move(sent), close));
    return end.debug();
  }
  // Pops node 2's control queue and then its data queue until each is empty, so every call also
  // clears what the previous case left behind.
  std::vector<std::vector<std::uint8_t>> delivered() {
    std::vector<std::vector<std::uint8_t>> out;
    while (auto f = dst.queues->try_pop_control()) out.push_back(f->payload);
    while (auto f = dst.queues->try_pop_data()) out.push_back(f->payload);
    return out;
  }
};

TEST_F(ReaderFixture, EndsWithTheReasonOfWhatItRead) {
  const std::string empty_packet = wire(RelayFrameKind::WireGuardPacket, node_id(2), {});
  struct Case {
    std::string name;
    std::string sent;
    bool close;  // whether the node then ends its TLS session
    std::string end;
    std::size_t delivered;
  };
  // The second and third cases bracket the smallest frame: an empty packet has length 38, so a
  // length field of 37 fails as truncated without any body being read. In the last case the
  // 16-byte nonce is accepted, but the fixture's hub has no UDP relay, so the session simply goes
  // on until the node closes it.
  const Case cases[] = {
      // Judged on the length field alone: the reader does not wait for a body.
      {"length 4097", std::string("\x00\x00\x10\x01", 4), false,
       R"(ReceiveError { reason: "relay envelope decode failed: oversized_frame: frame_len = 4097, max = 4096" })", 0},
      {"length 37", std::string("\x00\x00\x00\x25", 4), false,
       R"(ReceiveError { reason: "relay envelope decode failed: malformed_frame: Truncated" })", 0},
      {"length 38: an empty packet, forwarded", empty_packet, true, R"(PeerClosed { reason: "tls io closed: early eof" })", 1},
      {"stream ends mid-frame", empty_packet.substr(0, 20), true, R"(PeerClosed { reason: "tls io closed: early eof" })", 0},
      {"two frames in one write", wire(RelayFrameKind::WireGuardPacket, node_id(2), {4, 1}) + wire(RelayFrameKind::WireGuardPacket, node_id(2), {1, 2}),
       true, R"(PeerClosed { reason: "tls io closed: early eof" })", 2},
      {"an ack from a node", wire(RelayFrameKind::CapabilityAck, {}, {}), false,
       R"(ReceiveError { reason: "relay envelope decode failed: wrong_direction: kind CapabilityAck not allowed for EdgeToRelay" })", 0},
      {"a second hello", wire(RelayFrameKind::CapabilityHello, {}, {'{', '}'}), false,
       R"(ProtocolError { reason: "unexpected CapabilityHello on established session" })", 0},
      {"a 15-byte register nonce", wire(RelayFrameKind::UdpRelayRegister, {}, std::vector<std::uint8_t>(15, 1)), false,
       R"(ProtocolError { reason: "invalid UDP relay register nonce length" })", 0},
      {"a 16-byte register without a UDP relay is ignored", wire(RelayFrameKind::UdpRelayRegister, {}, std::vector<std::uint8_t>(16, 1)),
       true, R"(PeerClosed { reason: "tls io closed: early eof" })", 0},
  };
  // Each case gets its own TLS pair but shares the fixture's hub, so delivered() is read after
  // every case to keep its count from reaching the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With close false, the reader can end only by rejecting what it read; with close true, the
    // node's close_notify ends it as PeerClosed with an early eof.
    EXPECT_EQ(run_reader(c.sent, c.close), c.end);
    EXPECT_EQ(delivered().size(), c.delivered);
  }
}

// Four reports. Only the second sees delivery failures rise, with no_session going from 0 to 3, so
// there is exactly one warning, carrying new_delivery_failures 3. The third repeats the same
// figures, and the fourth raises only control_queue_full, which must not count as a delivery drop.
// Three of the four reports write the cumulative debug line.
TEST(RelayReaderStats, WarnsOnlyForNewDeliveryDrops) {
  CapturedLog log;
  RelayReaderStats stats;
  stats.src = node_id(1);
  const auto now = std::chrono::steady_clock::now();
  report_relay_reader_stats(stats, "interval", now);
  stats.no_session = 3;
  stats.data_received = 3;
  report_relay_reader_stats(stats, "interval", now);
  report_relay_reader_stats(stats, "interval", now);
  stats.control_queue_full = 2;
  report_relay_reader_stats(stats, "session_end", now);

  const auto warn = log.find("relay forwarding dropped data during reporting interval");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find(R"("new_delivery_failures":3)"), std::string::npos) << warn[0];
  const auto debug = log.find("relay server reader cumulative stats");
  ASSERT_EQ(debug.size(), 3u) << "no new drops, and full control queues are no delivery drop";
  // The test never sets a destination in the stats, so the first debug line names last_dst as
  // none.
  EXPECT_NE(debug[0].find(R"("last_dst":"none")"), std::string::npos) << debug[0];
}

// Variants without a reason print their bare name. Reasons print in a struct form with the text
// quoted and inner quotes escaped, SendError prints as a tuple, and a join error also names its
// task.
TEST(RelaySessionEndReason, DebugForms) {
  using End = RelaySessionEndReason;
  struct Case {
    End end;
    std::string_view text;
  };
  const Case cases[] = {
      {End::of(End::Kind::Shutdown), "Shutdown"},
      {End::of(End::Kind::PeerClosed, "tls io closed: early eof"), R"(PeerClosed { reason: "tls io closed: early eof" })"},
      {End::of(End::Kind::ProtocolError, "say \"hi\""), R"(ProtocolError { reason: "say \"hi\"" })"},
      {End::join_error(RelaySessionTask::Writer, "task was cancelled"), R"(TaskJoinError { task: Writer, reason: "task was cancelled" })"},
      {End::of(End::Kind::SendError, "control send: x"), R"(SendError("control send: x"))"},
      {End::of(End::Kind::OutboundQueuesClosed), "OutboundQueuesClosed"},
      {End::of(End::Kind::RelayTicketExpired), "RelayTicketExpired"},
      {End::of(End::Kind::NodeDisabled), "NodeDisabled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.end.debug(), c.text);
}

// An aborted reader reports its figures while it is torn down, if it forwarded anything.
TEST_F(ReaderFixture, AbortedReaderMakesItsFinalReportOnlyAfterWork) {
  // One pass without traffic and one with a forwarded packet, each with a fresh log and TLS pair
  // but the fixture's shared hub and attachments.
  for (const bool work : {false, true}) {
    SCOPED_TRACE(work);
    CapturedLog log;
    TlsPair pair;
    RelayFrameReader reader(*pair.server, RelayDirection::EdgeToRelay);
    // restart() prepares the io_context for the poll and run_one calls below in case it was left
    // stopped.
    pair.io.restart();
    // The inner coroutine lambda captures nothing and takes the attachment and hub by value, so
    // its frame holds its own copies of them and nothing that points into the outer lambda, which
    // has returned before the coroutine resumes.
    auto task = runtime::spawn_task(pair.io.get_executor(), [&] { return [](RelayFrameReader& r, RelayAttachment own, std::shared_ptr<RelayHub> hub) -> asio::awaitable<void> {
      (void)co_await relay_session_reader(r, node_id(1), own.session_id, hub, nullptr);
    }(reader, own, hub); });
    if (work) {
      // One packet for node 2 is written, and the loop runs until the hub has counted it as
      // enqueued, so the reader has forwarded something before it is aborted.
      asio::co_spawn(pair.io, write_raw(*pair.client, wire(RelayFrameKind::WireGuardPacket, node_id(2), {4})), asio::detached);
      while (hub->counters().enqueued_data == 0) pair.io.run_one();
    } else {
      // Here poll only lets the reader start and block on its first read, with nothing forwarded.
      pair.io.poll();
    }
    // The report is written while the aborted reader is torn down, so the log is checked only
    // after the task has finished.
    task.abort();
    while (!task.is_finished()) pair.io.run_one();
    EXPECT_EQ(log.find("relay server reader cumulative stats").size(), work ? 1u : 0u);
    if (work) {
      EXPECT_NE(log.find("relay server reader cumulative stats")[0].find(R"("reason":"session_end")"), std::string::npos);
    }
    (void)delivered();
  }
}

// The 2 control frames are queued after the 20 data frames but must arrive first. The data goes
// out in batches of at most 16, so 20 frames make one batch of 16 and one of 4, and the report
// shows data_batches 2 and max_data_batch_frames 16.
TEST(RelayWriter, ControlFramesFirstAndDataInBatchesOfSixteen) {
  CapturedLog log;
  TlsPair pair;
  auto clock = std::make_shared<runtime::ManualClock>();
  // A capacity of 64 holds all 22 frames, so DropOldest never drops one here.
  auto queues = std::make_shared<RelayDataQueue>(64, DataQueueOverflowPolicy::DropOldest);
  for (std::uint8_t i = 0; i < 20; ++i) queues->push_data(RelayFrame{RelayFrameKind::WireGuardPacket, node_id(3).bytes, 0, {4, i}});
  for (std::uint8_t i = 0; i < 2; ++i) queues->push_control(RelayFrame{RelayFrameKind::WireGuardPacket, node_id(3).bytes, 0, {1, i}});
  queues->close_producers();  // what is queued is still written, then the writer ends
  std::vector<std::vector<std::uint8_t>> got;
  const auto end = pair.run(relay_session_writer(*pair.server, queues, node_id(5), clock), [&]() -> asio::awaitable<void> {
    RelayFrameReader reader(*pair.client, RelayDirection::RelayToEdge);
    for (int i = 0; i < 22; ++i) {
      auto f = co_await reader.next();
      // A failed read stops the node early; the size assertion below then reports how many frames
      // came.
      if (!f) co_return;
      got.push_back(f->payload);
    }
  }());
  // With producers closed and both queues drained, the writer ends as OutboundQueuesClosed.
  EXPECT_EQ(end.debug(), "OutboundQueuesClosed");
  ASSERT_EQ(got.size(), 22u);
  EXPECT_EQ(got[0], (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(got[1], (std::vector<std::uint8_t>{1, 1}));
  for (std::uint8_t i = 0; i < 20; ++i) EXPECT_EQ(got[2 + i], (std::vector<std::uint8_t>{4, i}));
  const auto report = log.find("relay server writer cumulative stats");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_NE(report[0].find(R"("data_batches":2,"max_data_batch_frames":16)"), std::string::npos) << report[0];
  EXPECT_EQ(queues->push_data(RelayFrame{}), RelayDataQueue::Push::ConsumerGone) << "an ended writer takes nothing more";
}

// A batch the socket does not take at once waits for it, still out of the queue; it is then
// written whole and in order, or given back to the queue when the writer is aborted meanwhile or
// destroyed with its executor.
TEST(RelayWriter, BatchThatWaitsForTheSocketIsWrittenInOrderOrGivenBack) {
  // The same waiting batch meets three endings: the node reads it, the writer is aborted, or the
  // writer's io_context is destroyed without resuming it.
  enum class Then { NodeReads, WriterAborted, ExecutorDestroyed };
  for (const Then then : {Then::NodeReads, Then::WriterAborted, Then::ExecutorDestroyed}) {
    SCOPED_TRACE(static_cast<int>(then));
    auto queues = std::make_shared<RelayDataQueue>(256, DataQueueOverflowPolicy::DropOldest);
    // 100 frames of about 1000 bytes each are far more than the 4096-byte socket buffer set below,
    // so the writer has to wait for the socket partway through.
    constexpr int kFrames = 100;
    for (int i = 0; i < kFrames; ++i) {
      // Each payload holds i in every byte except the first, which is set to 4, so payload[1]
      // tells the node which frame it is.
      std::vector<std::uint8_t> payload(1000, static_cast<std::uint8_t>(i));
      payload[0] = 4;
      queues->push_data(RelayFrame{RelayFrameKind::WireGuardPacket, node_id(3).bytes, 0, std::move(payload)});
    }
    queues->close_producers();
    // Set only when the writer coroutine returns, so it stays empty when the writer is destroyed
    // without being resumed.
    std::optional<RelaySessionEndReason> end;
    {
      // The pair is scoped so that, in the ExecutorDestroyed case, its destruction at the closing
      // brace is the only thing that ends the writer.
      TlsPair pair(mesh::testing::PairOptions{.socket_buffer = 4096});
      pair.io.restart();
      auto task = runtime::spawn_task(pair.io.get_executor(), [&]() -> asio::awaitable<void> {
        end = co_await relay_session_writer(*pair.server, queues, node_id(5), std::make_shared<runtime::ManualClock>());
      });
      // The node reads nothing yet: with its producers gone, a writer that has not ended waits for
      // the socket, a batch out of the queue.
      pair.io.poll();
      ASSERT_FALSE(end.has_value());
      if (then == Then::WriterAborted) {
        // Aborting while the writer waits on the socket ends it with a SendError.
        task.abort();
        while (!task.is_finished()) pair.io.run_one();
        ASSERT_TRUE(end.has_value());
        EXPECT_TRUE(end->debug().starts_with("SendError")) << end->debug();
      } else if (then == Then::NodeReads) {
        std::vector<int> got;
        auto reading = asio::co_spawn(pair.io, [&]() -> asio::awaitable<void> {
          RelayFrameReader reader(*pair.client, RelayDirection::RelayToEdge);
          for (int i = 0; i < kFrames; ++i) {
            auto f = co_await reader.next();
            if (!f) co_return;
            // -1 marks a frame of the wrong size so that the order check below fails on it.
            got.push_back(f->payload.size() == 1000 ? f->payload[1] : -1);
          }
        }, asio::use_future);
        // run() returns once the writer and the reading coroutine have both finished.
        pair.io.run();
        // get() rethrows anything the reading coroutine threw.
        reading.get();
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames));
        for (int i = 0; i < kFrames; ++i) EXPECT_EQ(got[i], static_cast<std::uint8_t>(i)) << i;
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->debug(), "OutboundQueuesClosed");
      }
    }  // ExecutorDestroyed: the waiting writer goes with the io_context, never resumed
    EXPECT_EQ(queues->data_memory_bytes(), 0u) << "no batch stays out of the queue";
    EXPECT_EQ(queues->push_data(RelayFrame{}), RelayDataQueue::Push::ConsumerGone) << "the writer has ended";
  }
}

// The hub's last reference to a session can go while the executors shut down, with a task they
// destroy; the writer, woken by it, is destroyed there and then and closes the queues itself.
// Neither side may wait for the other.
TEST(RelayWriter, EndsWhenTheHubLetsGoWhileTheExecutorsShutDown) {
  auto queues = std::make_shared<RelayDataQueue>(8, DataQueueOverflowPolicy::DropOldest);
  {
    TlsPair pair;
    // The detached writer on a strand has no other owner, so only the io_context's shutdown can
    // end it.
    asio::co_spawn(asio::make_strand(pair.io),
                   relay_session_writer(*pair.server, queues, node_id(5), std::make_shared<runtime::ManualClock>()),
                   asio::detached);
    pair.io.restart();
    pair.io.poll();  // the writer waits for frames
    // Its destructor closes the queue's producers, which wakes the waiting writer.
    struct HubReference {
      std::shared_ptr<RelayDataQueue> queues;
      ~HubReference() { queues->close_producers(); }
    };
    // After reset(), the posted handler holds the only reference, so close_producers runs only
    // when the io_context destroys that handler without running it.
    auto reference = std::make_shared<HubReference>(queues);
    asio::post(pair.io, [reference] {});
    reference.reset();
  }  // the posted task, never run, goes with the io_context, after the strands have shut down
  EXPECT_EQ(queues->push_data(RelayFrame{}), RelayDataQueue::Push::ConsumerGone) << "the writer has ended";
}

}  // namespace
}  // namespace trovane::mesh::relay
