// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mesh/relay/tls_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "mesh/tls_pair_support.hpp"

namespace trovane::mesh::relay {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using commons::crypto::Bytes32;
using mesh::testing::TlsPair;
using mesh::testing::write_raw;

TEST(RelayStream, FramesTravelAndAreChecked) {
  TlsPair pair;
  // An empty frame has frame_len 38, as the ack below shows, so a 4058-byte payload gives
  // frame_len 4096, the largest accepted according to the oversized case.
  const RelayFrame packet{RelayFrameKind::WireGuardPacket, Bytes32{7}, 0, std::vector<std::uint8_t>(4058, 1)};
  auto got = pair.run(read_relay_frame(*pair.server, RelayDirection::EdgeToRelay), [&]() -> asio::awaitable<void> {
    auto w = co_await write_relay_frame(*pair.client, packet);
    EXPECT_TRUE(w.has_value());
  }());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, packet);

  std::string ack_frame(42, '\0');  // frame_len 38, version 1, kind CapabilityAck, empty payload
  ack_frame[3] = 0x26;
  ack_frame[4] = 1;
  ack_frame[5] = 3;
  struct Case {
    std::string name;
    std::string sent;
    std::string error;
  };
  const Case cases[] = {
      {"ack sent to the relay", ack_frame,
       "relay envelope decode failed: wrong_direction: kind CapabilityAck not allowed for EdgeToRelay"},
      {"oversized, judged on the prefix", std::string("\x00\x00\x10\x01", 4),
       "relay envelope decode failed: oversized_frame: frame_len = 4097, max = 4096"},
      {"short frame_len", std::string("\x00\x00\x00\x25", 4), "relay envelope decode failed: malformed_frame: Truncated"},
  };
  // Each case gets a fresh pair because a failed read leaves its stream partway through a frame.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair fresh;
    // write_raw sends the bytes without any framing, so malformed prefixes reach the reader as
    // they are.
    auto r = fresh.run(read_relay_frame(*fresh.server, RelayDirection::EdgeToRelay), write_raw(*fresh.client, c.sent));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  TlsPair closing;
  // The node sends only two bytes of the length prefix and then close_notify, so the read meets
  // the end of TLS partway through a prefix. The relay then closes its socket, so the node's
  // shutdown, which waits for the relay's close_notify, does not hang.
  auto closed = closing.run(
      [&]() -> asio::awaitable<std::expected<RelayFrame, RelayTransportError>> {
        auto r = co_await read_relay_frame(*closing.server, RelayDirection::EdgeToRelay);
        closing.server->lowest_layer().close();
        co_return r;
      }(),
      [&]() -> asio::awaitable<void> {
        co_await write_raw(*closing.client, std::string("\x00\x00", 2));
        co_await closing.client->async_shutdown(asio::as_tuple(asio::use_awaitable));
      }());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "relay transport closed: tls io closed: early eof");
}

// After a next() abandoned partway through a frame, the reader keeps the bytes it already has.
// Later calls rebuild that same frame and then decode a second one that is already buffered.
TEST(RelayStream, ReaderAbandonedMidFrameResumesWithTheSameFrame) {
  TlsPair pair;
  RelayFrameReader reader(*pair.server, RelayDirection::EdgeToRelay);
  const RelayFrame packet{RelayFrameKind::WireGuardPacket, Bytes32{9}, 0, std::vector<std::uint8_t>(1000, 5)};
  const auto bytes = encode_relay_frame(packet).value();
  const std::string wire(bytes.begin(), bytes.end());
  auto first = pair.run(
      [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer deadline(pair.io, std::chrono::milliseconds(300));
        // Index 1 means the timer won the race and the half-read next() was cancelled.
        auto outcome = co_await (reader.next() || deadline.async_wait(asio::use_awaitable));
        co_return outcome.index();
      }(),
      write_raw(*pair.client, wire.substr(0, 500)));
  EXPECT_EQ(first, 1u) << "half a frame must not decode";
  // The rest of the first frame and a whole second copy arrive in one write.
  auto rest = pair.run(reader.next(), write_raw(*pair.client, wire.substr(500) + wire));
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  EXPECT_EQ(*rest, packet);
  // The node sends nothing, so the second frame can come only from the bytes the reader already
  // holds.
  auto again = pair.run(reader.next(), []() -> asio::awaitable<void> { co_return; }());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, packet);
}

// The relay's streams keep their record buffers while busy; giving them back must never cost a
// byte the session holds, and frames go on travelling both ways after each release.
TEST(RelayStream, RecordBuffersKeptWhileBusyGoOnlyWhenTheyHoldNothing) {
  TlsPair pair;
  keep_record_buffers(*pair.server);
  RelayFrameReader reader(*pair.server, RelayDirection::EdgeToRelay);
  const RelayFrame packet{RelayFrameKind::WireGuardPacket, Bytes32{3}, 0, std::vector<std::uint8_t>(1400, 4)};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto in = pair.run(reader.next(), [&]() -> asio::awaitable<void> {
      auto w = co_await write_relay_frame(*pair.client, packet);
      EXPECT_TRUE(w.has_value());
    }());
    ASSERT_TRUE(in.has_value()) << in.error().message();
    EXPECT_EQ(*in, packet);
    auto out = pair.run(read_relay_frame(*pair.client, RelayDirection::RelayToEdge), [&]() -> asio::awaitable<void> {
      auto w = co_await write_relay_frame(*pair.server, packet);
      EXPECT_TRUE(w.has_value());
    }());
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, packet);
    // After a full exchange both ways nothing is held, so the buffers can be released; the next
    // round checks that frames still travel afterwards.
    EXPECT_TRUE(release_record_buffers(*pair.server));
  }

  // A record read only in part stays with its buffer.
  const auto wire = encode_relay_frame(packet).value();
  // The node writes a whole frame while the relay side does nothing, leaving the record unread on
  // the server stream.
  pair.run([]() -> asio::awaitable<void> { co_return; }(), write_relay_frame(*pair.client, packet));
  boost::system::error_code error;
  std::vector<std::uint8_t> got(wire.size());
  std::size_t n = 0;
  // read_some_now is retried every 2 ms, at most 1000 times (about 2 s), until the first 10 bytes
  // arrive or an error is set.
  for (int i = 0; i < 1000 && n == 0 && !error; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    n = pair.server->read_some_now(std::span(got).first(10), error);
  }
  ASSERT_EQ(n, 10u) << error.message();
  // The record is only partly consumed, so release must refuse and keep the bytes still to be
  // read.
  EXPECT_FALSE(release_record_buffers(*pair.server));
  while (n < got.size() && !error) n += pair.server->read_some_now(std::span(got).subspan(n), error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(got, wire);
}

}  // namespace
}  // namespace trovane::mesh::relay
