// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mesh/transport/tls_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "mesh/relay/relay_frame.hpp"
#include "mesh/tls_pair_support.hpp"
#include "mesh/wire/constants.hpp"
#include "mesh/wire/encode.hpp"
#include "mesh/wire/frame.hpp"
#include "runtime/clock.hpp"

namespace trovane::mesh::transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace wire;
using relay::kRelayAlpn;
using mesh::testing::PairOptions;
using mesh::testing::TlsPair;
using mesh::testing::write_raw;

TEST(TlsTransport, CarriesTheLargestBodyAndRefusesALargerOneUnread) {
  TlsPair pair;
  const std::size_t overhead = encode_control_message(ControlMessage{Leave{""}}).size();
  const ControlMessage largest{Leave{std::string(kMaxControlFrameBody - overhead, 'x')}};
  auto read = pair.run(read_control_message(*pair.server), [&]() -> asio::awaitable<void> {
    auto written = co_await write_control_frame(*pair.client, largest);
    EXPECT_TRUE(written.has_value()) << written.error().message();
  }());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, largest);

  // A prefix one over the limit fails at once; the next bytes on the stream are still a frame.
  std::string stream = std::string("\x00\x10\x00\x01", 4) + encode_control_frame(ControlMessage{Leave{"next"}}).value();
  auto refused = pair.run(read_control_message(*pair.server), write_raw(*pair.client, stream));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "transport closed: oversized control frame: 1048577 > 1 MiB");
  auto next = pair.run(read_control_message(*pair.server), []() -> asio::awaitable<void> { co_return; }());
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(*next, (ControlMessage{Leave{"next"}}));
}

// A frame written in pieces (one of them empty, one the largest part) reads back as one frame,
// and the frame after it is still found.
TEST(TlsTransport, FrameWrittenInPiecesReadsAsOneFrame) {
  TlsPair pair;
  const std::size_t overhead = encode_control_message(ControlMessage{Leave{""}}).size();
  const ControlMessage largest{Leave{std::string(kMaxControlFrameBody - overhead, 'x')}};
  const std::string frame = encode_control_frame(largest).value();
  const std::string_view text = frame;
  const std::array<std::string_view, 4> pieces{text.substr(0, 7), text.substr(7, 0), text.substr(7, frame.size() - 9),
                                               text.substr(frame.size() - 2)};
  const ControlMessage next{Leave{"next"}};
  auto read = pair.run(
      [&]() -> asio::awaitable<std::vector<ControlMessage>> {
        ControlFrameReader reader(*pair.server);
        std::vector<ControlMessage> out;
        for (int i = 0; i < 2; ++i) {
          auto message = co_await reader.next();
          EXPECT_TRUE(message.has_value()) << message.error().message();
          if (message) out.push_back(std::move(*message));
        }
        co_return out;
      }(),
      [&]() -> asio::awaitable<void> {
        auto written = co_await write_frame_pieces(*pair.client, pieces);
        EXPECT_TRUE(written.has_value()) << written.error().message();
        auto after = co_await write_control_frame(*pair.client, next);
        EXPECT_TRUE(after.has_value()) << after.error().message();
      }());
  EXPECT_EQ(read, (std::vector<ControlMessage>{largest, next}));
}

// The next `count` frames as the reasons of their Leave messages, or the reader's errors.
asio::awaitable<std::vector<std::string>> leave_reasons(ControlFrameReader& reader, int count) {
  std::vector<std::string> got;
  for (int i = 0; i < count; ++i) {
    auto m = co_await reader.next();
    got.push_back(m ? std::get<Leave>(m->body).reason : m.error().message());
  }
  co_return got;
}

TEST(TlsTransport, ReaderAbandonedMidFrameResumesWithTheSameFrame) {
  // A session bounds each wait for the next frame with a deadline of its own. When the deadline
  // wins while half a frame is in, the next read must still start from that frame's first byte.
  TlsPair pair;
  ControlFrameReader reader(*pair.server);
  const std::string frame = encode_control_frame(ControlMessage{Leave{"half and half"}}).value();
  auto first = pair.run(
      [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer deadline(pair.io, std::chrono::milliseconds(300));
        auto outcome = co_await (reader.next() || deadline.async_wait(asio::use_awaitable));
        co_return outcome.index();
      }(),
      write_raw(*pair.client, frame.substr(0, 2 + frame.size() / 2)));
  EXPECT_EQ(first, 1u) << "the half frame must not decode";

  // The rest of that frame, then a whole second one and an empty body.
  const std::string second = encode_control_frame(ControlMessage{Leave{"second"}}).value();
  auto rest = pair.run(leave_reasons(reader, 3),
      write_raw(*pair.client, frame.substr(2 + frame.size() / 2) + second + std::string(4, '\0')));
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "half and half",
                      "second",
                      "wire decode failed: control message deserialize failed: EOF while parsing a value at byte offset 0",
                  }));
}

// Between frames the reader waits for the socket without reading. A deadline that ends that wait
// loses nothing, and frames that came in one write (the second already held by the TLS session
// once the first is read) are each read in turn.
TEST(TlsTransport, ReaderWaitBetweenFramesCanBeAbandoned) {
  TlsPair pair;
  ControlFrameReader reader(*pair.server);
  auto idle = pair.run(
      [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer deadline(pair.io, std::chrono::milliseconds(100));
        auto outcome = co_await (reader.next() || deadline.async_wait(asio::use_awaitable));
        co_return outcome.index();
      }(),
      []() -> asio::awaitable<void> { co_return; }());
  EXPECT_EQ(idle, 1u) << "nothing was sent";

  const std::string frames = encode_control_frame(ControlMessage{Leave{"one"}}).value() +
                             encode_control_frame(ControlMessage{Leave{"two"}}).value();
  auto read = pair.run(leave_reasons(reader, 2), write_raw(*pair.client, frames));
  EXPECT_EQ(read, (std::vector<std::string>{"one", "two"}));
}

TEST(TlsTransport, PeerClosingMidFrameIsEarlyEof) {
  const std::string frame = encode_control_frame(ControlMessage{Leave{"bye"}}).value();
  struct Case {
    std::string name;
    std::string sent;
    bool tls_close;
    std::string error;
  };
  const Case cases[] = {
      {"between frames", "", true, "transport closed: tls io closed: early eof"},
      {"after two prefix bytes", frame.substr(0, 2), true, "transport closed: tls io closed: early eof"},
      {"inside the body", frame.substr(0, 10), true, "transport closed: tls io closed: early eof"},
      {"without the TLS close", frame.substr(0, 10), false, "transport closed: tls io closed: stream truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair pair;
    auto read = pair.run(
        [&]() -> asio::awaitable<std::expected<ControlMessage, ControlError>> {
          auto r = co_await read_control_message(*pair.server);
          pair.server->lowest_layer().close();  // lets the client's shutdown finish
          co_return r;
        }(),
        [&]() -> asio::awaitable<void> {
          if (!c.sent.empty()) co_await write_raw(*pair.client, c.sent);
          if (c.tls_close) {
            co_await pair.client->async_shutdown(asio::as_tuple(asio::use_awaitable));
          } else {
            // A TCP end without close_notify (a close could turn into a reset while the session
            // tickets the server sent are still unread).
            pair.client->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send);
          }
        }());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), ControlError::Kind::TransportClosed);
    EXPECT_EQ(read.error().message(), c.error);
  }
}

// The prefix of a frame that announces `body_len` body bytes.
std::string frame_prefix(std::uint32_t body_len) {
  return {static_cast<char>(body_len >> 24), static_cast<char>(body_len >> 16), static_cast<char>(body_len >> 8),
          static_cast<char>(body_len)};
}

// Reads one frame with `reader` while the client sends `sent` and then ends its TLS session.
std::expected<ControlMessage, ControlError> read_until_closed(TlsPair& pair, ControlFrameReader& reader,
                                                              std::string sent) {
  return pair.run(
      [&]() -> asio::awaitable<std::expected<ControlMessage, ControlError>> {
        auto r = co_await reader.next();
        pair.server->lowest_layer().close();  // lets the client's shutdown finish
        co_return r;
      }(),
      [&]() -> asio::awaitable<void> {
        co_await write_raw(*pair.client, std::move(sent));
        co_await pair.client->async_shutdown(asio::as_tuple(asio::use_awaitable));
      }());
}

// A peer that announces a large body holds only as much buffer as it has sent (twice at most, and
// never less than the first room), whatever its prefix said; the budget sees every byte of it.
TEST(TlsTransport, BodyBufferGrowsWithTheBytesThatArrive) {
  constexpr std::size_t kFirst = 4 + 4096;
  struct Case {
    std::string name;
    std::uint32_t declared;
    std::size_t sent;  // body bytes
    std::size_t held;  // buffer bytes the budget counts once the peer has ended
    std::string error;
  };
  const std::string eof = "transport closed: tls io closed: early eof";
  const Case cases[] = {
      {"prefix alone", kMaxControlFrameBody, 0, kFirst, eof},
      {"one body byte", kMaxControlFrameBody, 1, kFirst, eof},
      {"first room but one", kMaxControlFrameBody, 4095, kFirst, eof},
      {"first room full", kMaxControlFrameBody, 4096, 4 + 8192, eof},
      {"100 KB", kMaxControlFrameBody, 100'000, 4 + 128 * 1024, eof},
      {"all but the last byte", kMaxControlFrameBody, kMaxControlFrameBody - 1, 4 + kMaxControlFrameBody, eof},
      {"small body, part of it", 1000, 10, 4 + 1000, eof},
      {"one over the limit", kMaxControlFrameBody + 1, 0, 0,
       "transport closed: oversized control frame: 1048577 > 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair pair;
    auto budget = std::make_shared<PreAuthBudget>(4 * kMaxControlFrameBody);
    ControlFrameReader reader(*pair.server, budget);
    auto read = read_until_closed(pair, reader, frame_prefix(c.declared) + std::string(c.sent, ' '));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.error);
    EXPECT_EQ(budget->held(), c.held);
    EXPECT_LE(budget->held(), std::max(kFirst, 4 + 2 * c.sent));
    EXPECT_EQ(budget->refused_total(), 0u);
  }
}

// Before authentication the largest body is still read whole while the budget has room for it, and
// its buffer goes with it; the buffer of small frames stays from frame to frame without taking more
// room; once the connection has authenticated, the reader's buffer counts no more.
TEST(TlsTransport, BudgetCountsTheBufferUntilTheConnectionAuthenticates) {
  TlsPair pair;
  auto budget = std::make_shared<PreAuthBudget>(2 * kMaxControlFrameBody);
  ControlFrameReader reader(*pair.server, budget);
  const std::size_t overhead = encode_control_message(ControlMessage{Leave{""}}).size();
  const ControlMessage largest{Leave{std::string(kMaxControlFrameBody - overhead, 'x')}};
  const ControlMessage small{Leave{"small"}};
  const std::size_t small_frame = encode_control_frame(small).value().size();
  std::vector<std::size_t> held;
  auto read = pair.run(
      [&]() -> asio::awaitable<std::vector<ControlMessage>> {
        std::vector<ControlMessage> out;
        for (int i = 0; i < 5; ++i) {
          if (i == 3) reader.leave_budget();
          auto message = co_await reader.next();
          EXPECT_TRUE(message.has_value()) << message.error().message();
          if (message) out.push_back(std::move(*message));
          held.push_back(budget->held());
        }
        co_return out;
      }(),
      [&]() -> asio::awaitable<void> {
        for (const ControlMessage* m : {&largest, &small, &small, &small, &largest}) {
          auto written = co_await write_control_frame(*pair.client, *m);
          EXPECT_TRUE(written.has_value()) << written.error().message();
        }
      }());
  EXPECT_EQ(read, (std::vector<ControlMessage>{largest, small, small, small, largest}));
  EXPECT_EQ(held, (std::vector<std::size_t>{0, small_frame, small_frame, 0, 0}));
  EXPECT_EQ(budget->refused_total(), 0u);
}

// A session waits for its next frame for most of its life: once authenticated, its reader holds no
// buffer while it waits, and reads the next frame as before. Before, the buffer keeps its room.
TEST(TlsTransport, AuthenticatedReaderHoldsNoBufferWhileItWaits) {
  const ControlMessage first{Leave{"first"}};
  const ControlMessage second{Leave{"second"}};
  const std::size_t first_frame = encode_control_frame(first).value().size();
  for (const bool authenticated : {true, false}) {
    SCOPED_TRACE(authenticated);
    TlsPair pair;
    auto budget = std::make_shared<PreAuthBudget>(2 * kMaxControlFrameBody);
    ControlFrameReader reader(*pair.server, budget);
    if (authenticated) reader.leave_budget();
    std::size_t after_first = 0, while_waiting = 0;
    bool first_read = false;
    auto read = pair.run(
        [&]() -> asio::awaitable<std::vector<ControlMessage>> {
          std::vector<ControlMessage> out;
          for (int i = 0; i < 2; ++i) {
            auto message = co_await reader.next();
            EXPECT_TRUE(message.has_value()) << message.error().message();
            if (message) out.push_back(std::move(*message));
            if (i == 0) {
              after_first = reader.buffer_bytes();
              first_read = true;
            }
          }
          co_return out;
        }(),
        [&]() -> asio::awaitable<void> {
          auto written = co_await write_control_frame(*pair.client, first);
          EXPECT_TRUE(written.has_value()) << written.error().message();
          const auto executor = co_await asio::this_coro::executor;
          for (int i = 0; i < 1000 && !first_read; ++i) co_await asio::post(executor, asio::use_awaitable);
          for (int i = 0; i < 20; ++i) co_await asio::post(executor, asio::use_awaitable);
          while_waiting = reader.buffer_bytes();
          written = co_await write_control_frame(*pair.client, second);
          EXPECT_TRUE(written.has_value()) << written.error().message();
        }());
    EXPECT_EQ(read, (std::vector<ControlMessage>{first, second}));
    EXPECT_EQ(after_first, first_frame);
    EXPECT_EQ(while_waiting, authenticated ? 0u : first_frame);
  }
}

// A growth past the budget's cap ends the frame with an error that names the cap, and the reader
// gives back all it took; room held elsewhere stays held.
TEST(TlsTransport, GrowthPastTheBudgetEndsTheFrame) {
  TlsPair pair;
  auto budget = std::make_shared<PreAuthBudget>(20'000);
  ASSERT_TRUE(budget->try_take(5'000));
  ControlFrameReader reader(*pair.server, budget);
  auto read =
      pair.run(reader.next(), write_raw(*pair.client, frame_prefix(kMaxControlFrameBody) + std::string(20'000, ' ')));
  ASSERT_FALSE(read.has_value());
  // 5,000 elsewhere and the reader's 4 + 8,192 fit; its next growth, to 4 + 16,384, would not.
  EXPECT_EQ(read.error().message(),
            "transport closed: control frame buffers of unauthenticated connections would pass their cap of 20000 "
            "bytes");
  EXPECT_EQ(budget->held(), 5'000u);
  EXPECT_EQ(budget->refused_total(), 1u);
}

TEST(TlsTransport, IoTextsSeparateEndedConnectionsFromOtherFailures) {
  struct Case {
    boost::system::error_code error;
    std::string text;
  };
  const Case cases[] = {
      {asio::error::eof, "tls io closed: early eof"},
      {asio::ssl::error::stream_truncated, "tls io closed: stream truncated"},
      {asio::error::connection_reset, "tls io closed: " + asio::error::make_error_code(asio::error::connection_reset).message()},
      {asio::error::connection_aborted,
       "tls io closed: " + asio::error::make_error_code(asio::error::connection_aborted).message()},
      {asio::error::broken_pipe, "tls io closed: " + asio::error::make_error_code(asio::error::broken_pipe).message()},
      // A write the stream took nothing of is a failure, not an end of the peer's stream.
      {write_zero_error(), "tls io: failed to write whole buffer"},
      {asio::error::timed_out, "tls io: " + asio::error::make_error_code(asio::error::timed_out).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tls_io_error_text(c.error), c.text);
  }
}

// The peer's side of a write it never drains: waits until the write arms its deadline, checks that
// it still waits 1 ms before 10 s, then lets the 10 s pass.
asio::awaitable<void> run_out_write_deadline(runtime::ManualClock& clock, const bool& finished, std::string what) {
  auto turns = [](int n) -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  };
  for (int i = 0; i < 1000 && clock.sleepers() == 0; ++i) co_await turns(1);
  EXPECT_EQ(clock.sleepers(), 1u) << "the " << what << " never armed its deadline";
  clock.advance(std::chrono::milliseconds(9'999));
  co_await turns(50);
  EXPECT_FALSE(finished) << "the " << what << " gave up before 10 s";
  clock.advance(std::chrono::milliseconds(1));
}

TEST(TlsTransport, WriteThePeerNeverDrainsTimesOutAfterTenSeconds) {
  PairOptions options;
  options.socket_buffer = 16 * 1024;
  TlsPair pair(options);
  runtime::ManualClock clock;
  // Far more than the socket buffers of both ends hold: with a client that never reads, the frame
  // cannot leave, and only the deadline ends the write.
  const ControlMessage big{Leave{std::string(512 * 1024, 'x')}};
  bool finished = false;
  auto result = pair.run(
      [&]() -> asio::awaitable<std::expected<void, ControlError>> {
        auto r = co_await write_control_frame(*pair.server, big, clock);
        finished = true;
        co_return r;
      }(),
      run_out_write_deadline(clock, finished, "write"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ControlError::Kind::TransportWriteTimeout);
  EXPECT_EQ(result.error().message(), "transport write timed out after 10000 ms");
}

// A flush sends what a write left with the stream for the next one, at once where the socket takes
// it; one the peer never lets go ends with the write timeout.
TEST(TlsTransport, FlushSendsWhatWritesLeftOrTimesOutAfterTenSeconds) {
  PairOptions options;
  options.socket_buffer = 16 * 1024;
  TlsPair pair(options);
  runtime::ManualClock clock;
  const ControlMessage held{Leave{"held"}};
  auto read = pair.run(
      [&]() -> asio::awaitable<std::expected<void, ControlError>> {
        pair.server->set_more_writes_follow(true);
        auto written = co_await write_control_frame(*pair.server, held, clock);
        pair.server->set_more_writes_follow(false);
        EXPECT_TRUE(written.has_value());
        EXPECT_TRUE(pair.server->holds_unsent());
        auto flushed = co_await flush_control_writes(*pair.server, clock);
        EXPECT_FALSE(pair.server->holds_unsent());
        EXPECT_EQ(clock.sleepers(), 0u) << "a flush the socket took at once armed a deadline";
        co_return flushed;
      }(),
      [&]() -> asio::awaitable<void> {
        auto message = co_await read_control_message(*pair.client);
        EXPECT_EQ(message, (std::expected<ControlMessage, ControlError>(held)));
      }());
  EXPECT_TRUE(read.has_value()) << read.error().message();

  // Far more than the socket buffers of both ends hold, with a client that never reads: the rest of
  // a record stays with the stream, and only the deadline ends the flush.
  const std::vector<std::uint8_t> big(512 * 1024, 'x');
  boost::system::error_code error;
  EXPECT_LT(write_now(*pair.server, asio::buffer(big), error), big.size());
  EXPECT_FALSE(error) << error.message();
  ASSERT_TRUE(pair.server->holds_unsent());
  bool finished = false;
  auto result = pair.run(
      [&]() -> asio::awaitable<std::expected<void, ControlError>> {
        auto r = co_await flush_control_writes(*pair.server, clock);
        finished = true;
        co_return r;
      }(),
      run_out_write_deadline(clock, finished, "flush"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "transport write timed out after 10000 ms");
}

TEST(TlsTransport, ApplicationProtocolMustMatch) {
  {
    PairOptions options;
    options.client_offers = std::nullopt;
    TlsPair pair(options);
    EXPECT_EQ(check_alpn(*pair.server, kControlAlpn).error().message(),
              "ALPN mismatch: expected \"trovane-mesh-control/1\", got None");
  }
  {
    // Only foreign protocols offered: the handshake itself fails with the RFC 7301 alert.
    PairOptions options;
    options.client_offers = "h2";
    try {
      TlsPair pair(options);
      ADD_FAILURE() << "handshake completed";
    } catch (const boost::system::system_error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("no application protocol"));
    }
  }
  {
    PairOptions options;
    options.client_offers = kRelayAlpn;
    options.server_selects = kRelayAlpn;
    TlsPair pair(options);
    EXPECT_TRUE(check_alpn(*pair.server, kRelayAlpn).has_value());
    EXPECT_EQ(check_alpn(*pair.client, kControlAlpn).error().message(),
              "ALPN mismatch: expected \"trovane-mesh-control/1\", got Some(\"trovane-mesh-relay/1\")");
  }
  TlsPair pair;
  EXPECT_TRUE(check_alpn(*pair.server, kControlAlpn).has_value());
  EXPECT_TRUE(check_alpn(*pair.client, kControlAlpn).has_value());
}

}  // namespace
}  // namespace trovane::mesh::transport
