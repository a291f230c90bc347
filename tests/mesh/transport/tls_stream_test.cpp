// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mesh/transport/tls_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "mesh/transport/tls_transport.hpp"
#include "mesh/wire/constants.hpp"
#include "mesh/wire/encode.hpp"
#include "mesh/wire/frame.hpp"
#include "runtime/counting_allocator.hpp"
#include "support/test_certificate.hpp"

namespace trovane::mesh::transport {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using AsioTlsStream = ssl::stream<tcp::socket>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string selected_alpn(SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &data, &len);
  return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string("(none)");
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// A server and a client of either stream type, connected over loopback and handshaken with the
// control protocol selected.
template <class Server, class Client>
class Connected {
 public:
  // `receive_ahead` is set on each side that is one of ours, before the handshake.
  explicit Connected(int socket_buffer = 0, std::size_t receive_ahead = 0) {
    trovane::testing::use_test_certificate(server_context_);
    select_alpn(server_context_, wire::kControlAlpn);
    client_context_.set_verify_mode(ssl::verify_none);
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    server = std::make_unique<Server>(io, server_context_);
    client = std::make_unique<Client>(io, client_context_);
    if constexpr (std::is_same_v<Server, TlsStream>) server->receive_ahead(receive_ahead);
    if constexpr (std::is_same_v<Client, TlsStream>) client->receive_ahead(receive_ahead);
    const std::string offer = std::string(1, static_cast<char>(wire::kControlAlpn.size())) + std::string(wire::kControlAlpn);
    SSL_set_alpn_protos(client->native_handle(), reinterpret_cast<const unsigned char*>(offer.data()),
                        static_cast<unsigned int>(offer.size()));
    if (socket_buffer != 0) {
      // Set before the connection is made (the accepted socket takes them from the listening
      // one): the sender sizes its segments by the largest window the receiver has offered. A
      // window shrunk after the handshake never fits such a segment again, and each one goes out
      // only when the ~200 ms probe of a zero window fires.
      client->lowest_layer().open(tcp::v4());
      const auto shrink = [socket_buffer](auto& s) {
        s.set_option(asio::socket_base::send_buffer_size(socket_buffer));
        s.set_option(asio::socket_base::receive_buffer_size(socket_buffer));
      };
      shrink(acceptor);
      shrink(client->lowest_layer());
    }
    client->lowest_layer().connect(acceptor.local_endpoint());
    acceptor.accept(server->lowest_layer());
    server->lowest_layer().set_option(tcp::no_delay(true));
    client->lowest_layer().set_option(tcp::no_delay(true));
    auto [server_error, client_error] = run(server->async_handshake(ssl::stream_base::server, kTuple),
                                            client->async_handshake(ssl::stream_base::client, kTuple));
    EXPECT_FALSE(std::get<0>(server_error)) << std::get<0>(server_error).message();
    EXPECT_FALSE(std::get<0>(client_error)) << std::get<0>(client_error).message();
  }

  // Runs both sides to their end; their results.
  template <class A, class B>
  auto run(A server_side, B client_side) {
    io.restart();
    auto s = asio::co_spawn(io, std::move(server_side), asio::use_future);
    auto c = asio::co_spawn(io, std::move(client_side), asio::use_future);
    io.run();
    auto first = result_of(s);
    return std::pair(std::move(first), result_of(c));
  }

  template <class Future>
  static auto result_of(Future& f) {
    if constexpr (std::is_void_v<decltype(f.get())>) {
      f.get();
      return true;
    } else {
      return f.get();
    }
  }

  asio::io_context io;
  std::unique_ptr<Server> server;
  std::unique_ptr<Client> client;

 private:
  ssl::context server_context_{ssl::context::tls_server};
  ssl::context client_context_{ssl::context::tls_client};
};

template <class Stream>
asio::awaitable<void> write_whole(Stream& stream, const std::vector<std::uint8_t>& out) {
  auto [error, n] = co_await asio::async_write(stream, asio::buffer(out), kTuple);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(n, out.size());
}

template <class Stream>
asio::awaitable<void> read_whole(Stream& stream, std::vector<std::uint8_t>& in) {
  auto [error, n] = co_await asio::async_read(stream, asio::buffer(in), kTuple);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(n, in.size());
}

// Writes `out` and reads `in_size` bytes at the same time, as a session's writer and reader do.
// The two halves are coroutines of their own rather than lambdas: a closure type kept in the frame of
// a coroutine template has no linkage, which g++ warns about once this file shares a batch.
template <class Stream>
asio::awaitable<std::vector<std::uint8_t>> exchange(Stream& stream, const std::vector<std::uint8_t>& out,
                                                    std::size_t in_size) {
  std::vector<std::uint8_t> in(in_size);
  co_await (write_whole(stream, out) && read_whole(stream, in));
  co_return in;
}

template <class Server, class Client>
void check_both_ways(int socket_buffer, std::size_t receive_ahead = 0) {
  Connected<Server, Client> pair(socket_buffer, receive_ahead);
  EXPECT_EQ(selected_alpn(pair.server->native_handle()), wire::kControlAlpn);
  EXPECT_EQ(selected_alpn(pair.client->native_handle()), wire::kControlAlpn);
  // Larger than any socket buffer: writes stop part way through records and go on from there.
  const auto to_client = pattern(3 << 20, 1);
  const auto to_server = pattern((3 << 20) + 12345, 2);
  auto [at_server, at_client] = pair.run(exchange(*pair.server, to_client, to_server.size()),
                                           exchange(*pair.client, to_server, to_client.size()));
  EXPECT_TRUE(at_server == to_server);
  EXPECT_TRUE(at_client == to_client);
}

TEST(TlsStream, CarriesBytesExactlyBothWaysWithEitherPeer) {
  // Socket buffers far smaller than the data: every write stops part way through a record now and
  // then.
  constexpr int kSocketBuffer = 64 << 10;
  {
    SCOPED_TRACE("ours on both sides");
    check_both_ways<TlsStream, TlsStream>(kSocketBuffer);
  }
  {
    SCOPED_TRACE("Asio's client");
    check_both_ways<TlsStream, AsioTlsStream>(kSocketBuffer);
  }
  {
    SCOPED_TRACE("Asio's server");
    check_both_ways<AsioTlsStream, TlsStream>(kSocketBuffer);
  }
}

TEST(TlsStream, ReceivingAheadCarriesBytesExactlyBothWaysWithEitherPeer) {
  // Receives of 128 KiB against socket buffers of 64 KiB: a receive ends part way through a record
  // now and then, and the session reads the rest of it from the next one.
  constexpr int kSocketBuffer = 64 << 10;
  constexpr std::size_t kAhead = 128 << 10;
  {
    SCOPED_TRACE("ours on both sides");
    check_both_ways<TlsStream, TlsStream>(kSocketBuffer, kAhead);
  }
  {
    SCOPED_TRACE("Asio's client");
    check_both_ways<TlsStream, AsioTlsStream>(kSocketBuffer, kAhead);
  }
}

// Writes `out` in pieces, each after asking the peer to update its keys too, while reading
// `in_size` bytes: the peer's answer is sent from inside a read, often while this side's writer is
// stopped part way through a record.
asio::awaitable<std::vector<std::uint8_t>> exchange_updating_keys(TlsStream& stream, const std::vector<std::uint8_t>& out,
                                                                  std::size_t in_size) {
  std::vector<std::uint8_t> in(in_size);
  auto write = [&]() -> asio::awaitable<void> {
    constexpr std::size_t kPiece = 16 << 10;
    for (std::size_t at = 0; at < out.size(); at += kPiece) {
      EXPECT_EQ(SSL_key_update(stream.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1) << "at " << at;
      const std::size_t size = std::min(kPiece, out.size() - at);
      auto [error, n] = co_await asio::async_write(stream, asio::buffer(out.data() + at, size), kTuple);
      EXPECT_FALSE(error) << error.message() << " at " << at;
      if (error) co_return;
    }
  };
  auto read = [&]() -> asio::awaitable<void> {
    auto [error, n] = co_await asio::async_read(stream, asio::buffer(in), kTuple);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(n, in.size());
  };
  // A broken stream leaves the other side waiting.
  asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(30));
  const auto outcome = co_await ((write() && read()) || deadline.async_wait(kTuple));
  EXPECT_EQ(outcome.index(), 0u) << "the transfer stalled";
  co_return in;
}

TEST(TlsStream, KeyUpdatesRequestedByBothPeersDuringATransferLoseNothing) {
  // Socket buffers smaller than a record stop almost every write part way through one, larger ones
  // now and then.
  struct Case {
    int socket_buffer;
    std::size_t bytes;
  };
  for (const Case c : {Case{4096, 128 << 10}, Case{64 << 10, 1 << 20}}) {
    SCOPED_TRACE(c.socket_buffer);
    Connected<TlsStream, TlsStream> pair(c.socket_buffer);
    const auto to_client = pattern(c.bytes, 5);
    const auto to_server = pattern(c.bytes, 6);
    auto [at_server, at_client] = pair.run(exchange_updating_keys(*pair.server, to_client, to_server.size()),
                                             exchange_updating_keys(*pair.client, to_server, to_client.size()));
    EXPECT_TRUE(at_server == to_server);
    EXPECT_TRUE(at_client == to_client);
  }
}

TEST(TlsStream, OneReadHandsOverEveryRecordAlreadyReceived) {
  Connected<TlsStream, TlsStream> pair;
  const auto record = pattern(1000, 3);
  pair.run([]() -> asio::awaitable<void> { co_return; }(),
           [&]() -> asio::awaitable<void> {
             for (int i = 0; i < 5; ++i) co_await asio::async_write(*pair.client, asio::buffer(record), asio::use_awaitable);
           }());
  // Five records of 1000 bytes, each with a header, a content type and a tag.
  for (int i = 0; i < 1000 && pair.server->lowest_layer().available() < 5 * 1022; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::uint8_t> in(16384);
  auto [read, ignored] = pair.run(
      [&]() -> asio::awaitable<std::size_t> {
        auto [error, n] = co_await pair.server->async_read_some(asio::buffer(in), kTuple);
        EXPECT_FALSE(error) << error.message();
        co_return n;
      }(),
      []() -> asio::awaitable<void> { co_return; }());
  EXPECT_EQ(read, 5000u);
  for (std::size_t i = 0; i < read; ++i) ASSERT_EQ(in[i], record[i % record.size()]) << i;
}

// The client writes `records` records of `record` (1000 bytes), then ends its session if
// `close_notify` (keeping the connection open); returns once all of it waits on the server's socket.
void put_on_servers_socket(Connected<TlsStream, TlsStream>& pair, const std::vector<std::uint8_t>& record, int records,
                           bool close_notify) {
  std::size_t expected_on_socket = 0;
  for (int i = 0; i < records; ++i) {
    pair.run([]() -> asio::awaitable<void> { co_return; }(),
             asio::async_write(*pair.client, asio::buffer(record), asio::use_awaitable));
    expected_on_socket += record.size() + 22;  // a header, a content type and a tag
  }
  if (close_notify) {
    EXPECT_EQ(SSL_shutdown(pair.client->native_handle()), 0);
    expected_on_socket += 24;
  }
  for (int i = 0; i < 1000 && pair.server->lowest_layer().available() < expected_on_socket; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Records a receive took ahead wait in the stream's buffer, where the socket no longer shows them:
// a wait for readability ends at once for them, releasing the buffers keeps them, and the reads
// that follow hand them over in order, the peer's close_notify last.
TEST(TlsStream, RecordsReceivedAheadAreReadBeforeTheSocketIsAskedAgain) {
  struct Case {
    std::string name;
    bool close_notify;      // the client ends its session behind its 5 records of 1000 bytes
    std::string after_wait;  // what the read after the wait gives
    std::string last;        // what the read after that gives
  };
  const Case cases[] = {
      {"records behind the first", false, "4000 bytes", "nothing yet"},
      {"a close_notify behind them", true, "4000 bytes", "eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connected<TlsStream, TlsStream> pair(0, 128 << 10);
    const auto record = pattern(1000, 6);
    put_on_servers_socket(pair, record, 5, c.close_notify);
    std::vector<std::uint8_t> in(16384);
    auto [outcome, ignored] = pair.run(
        [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
          auto [error, n] = co_await pair.server->async_read_some(asio::buffer(in.data(), 1000), kTuple);
          EXPECT_FALSE(error) << error.message();
          EXPECT_EQ(n, 1000u);
          EXPECT_EQ(pair.server->lowest_layer().available(), 0u) << "one receive takes them all";
          EXPECT_FALSE(pair.server->release_buffers()) << "the records taken ahead are let go of";
          asio::steady_timer guard(pair.io, std::chrono::seconds(5));
          auto waited = co_await (pair.server->async_wait_readable(kTuple) || guard.async_wait(kTuple));
          if (waited.index() != 0) co_return std::pair<std::string, std::string>{"the wait did not end", ""};
          const auto read_once = [&]() -> std::string {
            boost::system::error_code read_error;
            const std::size_t got = pair.server->read_some_now(in, read_error);
            if (read_error == asio::error::eof) return "eof";
            if (read_error) return read_error.message();
            if (got == 0) return "nothing yet";
            for (std::size_t i = 0; i < got; ++i) {
              if (in[i] != record[i % record.size()]) return "bytes out of order at " + std::to_string(i);
            }
            return std::to_string(got) + " bytes";
          };
          std::string after_wait = read_once();
          co_return std::pair<std::string, std::string>{after_wait, read_once()};
        }(),
        []() -> asio::awaitable<void> { co_return; }());
    EXPECT_EQ(outcome.first, c.after_wait);
    EXPECT_EQ(outcome.second, c.last);
  }
}

// A stream that starts receiving ahead between reads (a relay session once admitted) first reads
// what the session's own read-ahead already took off the socket, then the rest, all in order.
TEST(TlsStream, ReceivingAheadFromMidStreamReadsWhatTheSessionHeldFirst) {
  Connected<TlsStream, TlsStream> pair;
  const auto record = pattern(1000, 7);
  put_on_servers_socket(pair, record, 5, false);
  std::vector<std::uint8_t> in(16384);
  std::vector<std::uint8_t> got;
  const auto read_now = [&](std::size_t size) {
    boost::system::error_code error;
    const std::size_t n = pair.server->read_some_now(std::span(in.data(), size), error);
    EXPECT_FALSE(error) << error.message();
    got.insert(got.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  };
  EXPECT_EQ(read_now(1000), 1000u);
  EXPECT_EQ(pair.server->lowest_layer().available(), 0u) << "the session's own read-ahead took them all";
  pair.server->receive_ahead(128 << 10);
  put_on_servers_socket(pair, record, 3, false);
  EXPECT_EQ(read_now(in.size()), 4000u);
  EXPECT_EQ(read_now(in.size()), 3000u);
  ASSERT_EQ(got.size(), 8000u);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], record[i % record.size()]) << i;
}

// A reader may wait for readability with no buffer and read afterwards. What the session took off
// the socket earlier never makes the socket readable again, so the wait must end at once for it.
TEST(TlsStream, WaitForReadableEndsAtOnceForWhatTheSessionAlreadyHolds) {
  struct Case {
    std::string name;
    int records;           // of 1000 bytes, all on the socket before the server reads
    bool close_notify;     // the client then ends its session (keeping the connection open)
    std::size_t first_read;  // the buffer of the read before the wait, 0 for none
    std::string after_wait;  // what the read after the wait gives
  };
  const Case cases[] = {
      {"records left in the session", 5, false, 1000, "4000 bytes"},
      {"a close_notify behind the data", 1, true, 16384, "eof"},
      {"a close_notify on the socket", 0, true, 0, "eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connected<TlsStream, TlsStream> pair;
    const auto record = pattern(1000, 5);
    put_on_servers_socket(pair, record, c.records, c.close_notify);
    std::vector<std::uint8_t> in(16384);
    auto [outcome, ignored] = pair.run(
        [&]() -> asio::awaitable<std::string> {
          if (c.first_read != 0) {
            auto [error, n] = co_await pair.server->async_read_some(asio::buffer(in.data(), c.first_read), kTuple);
            EXPECT_FALSE(error) << error.message();
            EXPECT_EQ(n, c.first_read < 1000u * c.records ? c.first_read : 1000u * c.records);
          }
          // Only reached when the wait is wrongly left to the socket.
          asio::steady_timer guard(pair.io, std::chrono::seconds(5));
          auto waited = co_await (pair.server->async_wait_readable(kTuple) || guard.async_wait(kTuple));
          if (waited.index() != 0) co_return "the wait did not end";
          auto [error, n] = co_await pair.server->async_read_some(asio::buffer(in), kTuple);
          if (error == asio::error::eof) co_return "eof";
          if (error) co_return error.message();
          co_return std::to_string(n) + " bytes";
        }(),
        []() -> asio::awaitable<void> { co_return; }());
    EXPECT_EQ(outcome, c.after_wait);
  }
}

// The relay takes the bytes of a busy stream without waiting, and waits only once the socket
// has nothing or takes nothing more.
TEST(TlsStream, ReadingAndWritingAtOnceTakeWhatIsThereAndLeaveTheRestToTheWait) {
  // Socket buffers that hold whole records, for the server to take at once, yet far less than the
  // data.
  Connected<TlsStream, TlsStream> pair(64 << 10);
  boost::system::error_code error;
  std::vector<std::uint8_t> in(1 << 20);
  EXPECT_EQ(pair.server->read_some_now(in, error), 0u);
  EXPECT_FALSE(error) << "nothing there is a wait, not an error";

  // Far more than the socket buffers hold: the write stops inside a record.
  const auto data = pattern(1 << 20, 7);
  const std::size_t first = pair.client->write_some_now(data, error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, data.size());
  EXPECT_EQ(pair.client->write_some_now(std::span(data).subspan(first), error), 0u);
  EXPECT_FALSE(error) << error.message();

  // The rest goes with the asynchronous write, the server taking what is there at once first.
  std::size_t taken_at_once = 0;
  for (int i = 0; i < 1000 && taken_at_once == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    taken_at_once = pair.server->read_some_now(in, error);
    ASSERT_FALSE(error) << error.message();
  }
  ASSERT_GT(taken_at_once, 0u);
  auto [rest, written] = pair.run(
      [&]() -> asio::awaitable<std::size_t> {
        auto [e, n] = co_await asio::async_read(*pair.server, asio::buffer(in.data() + taken_at_once, data.size() - taken_at_once), kTuple);
        EXPECT_FALSE(e) << e.message();
        co_return n;
      }(),
      [&]() -> asio::awaitable<std::size_t> {
        auto [e, n] = co_await asio::async_write(*pair.client, asio::buffer(data.data() + first, data.size() - first), kTuple);
        EXPECT_FALSE(e) << e.message();
        co_return n;
      }());
  EXPECT_EQ(written, data.size() - first);
  ASSERT_EQ(taken_at_once + rest, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), in.begin())) << "bytes lost or repeated across the switch";

  // The peer's close_notify is the end of the stream, at once as well.
  EXPECT_EQ(SSL_shutdown(pair.client->native_handle()), 0);
  std::size_t after_end = 0;
  error = {};
  for (int i = 0; i < 1000 && !error; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    after_end += pair.server->read_some_now(in, error);
  }
  EXPECT_EQ(after_end, 0u);
  EXPECT_EQ(error, asio::error::eof);
}

// A side that has sent and then reads waits for the answer without asking the socket first: an
// answer that is already there when the read begins ends that wait at once, and one that comes
// later ends it when it comes.
TEST(TlsStream, AnAnswerToWhatWasJustSentIsReadWhetherItIsThereAlreadyOrComesLater) {
  Connected<TlsStream, TlsStream> pair;
  boost::system::error_code error;
  const auto request = pattern(100, 11);
  const auto answer = pattern(300, 12);
  for (const bool answer_first : {true, false}) {
    SCOPED_TRACE(answer_first ? "answer there before the read" : "answer after the read began");
    ASSERT_EQ(pair.server->write_some_now(request, error), request.size());
    ASSERT_FALSE(error) << error.message();
    std::vector<std::uint8_t> at_client(request.size());
    std::vector<std::uint8_t> at_server(answer.size());
    auto client_side = [&]() -> asio::awaitable<std::size_t> {
      auto [e, n] = co_await asio::async_read(*pair.client, asio::buffer(at_client), kTuple);
      EXPECT_FALSE(e) << e.message();
      auto [we, wn] = co_await asio::async_write(*pair.client, asio::buffer(answer), kTuple);
      EXPECT_FALSE(we) << we.message();
      co_return n + wn;
    };
    auto server_side = [&]() -> asio::awaitable<std::size_t> {
      auto [e, n] = co_await asio::async_read(*pair.server, asio::buffer(at_server), kTuple);
      EXPECT_FALSE(e) << e.message();
      co_return n;
    };
    if (answer_first) {
      auto [exchanged, none] = pair.run(client_side(), []() -> asio::awaitable<std::size_t> { co_return 0; }());
      EXPECT_EQ(exchanged, request.size() + answer.size());
      auto [read, none_again] = pair.run(server_side(), []() -> asio::awaitable<std::size_t> { co_return 0; }());
      EXPECT_EQ(read, answer.size());
    } else {
      auto [read, exchanged] = pair.run(server_side(), client_side());
      EXPECT_EQ(read, answer.size());
      EXPECT_EQ(exchanged, request.size() + answer.size());
    }
    EXPECT_TRUE(at_client == request);
    EXPECT_TRUE(at_server == answer);
  }
}

// Errors some other code left in the thread's error queue are not taken for the stream's own:
// reads and writes on a healthy stream go on as if the queue had been empty.
TEST(TlsStream, ErrorsLeftInTheThreadsQueueAreNotTheStreams) {
  Connected<TlsStream, TlsStream> pair;
  const auto leave_an_error = [] { ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET_LENGTH); };
  boost::system::error_code error;
  std::vector<std::uint8_t> in(64);
  leave_an_error();
  EXPECT_EQ(pair.server->read_some_now(in, error), 0u);
  EXPECT_FALSE(error) << "nothing there is a wait: " << error.message();
  const auto data = pattern(40, 9);
  auto [got, written] = pair.run(
      [&]() -> asio::awaitable<std::size_t> {
        leave_an_error();
        auto [e, n] = co_await asio::async_read(*pair.server, asio::buffer(in.data(), data.size()), kTuple);
        EXPECT_FALSE(e) << e.message();
        co_return n;
      }(),
      [&]() -> asio::awaitable<std::size_t> {
        leave_an_error();
        auto [e, n] = co_await asio::async_write(*pair.client, asio::buffer(data), kTuple);
        EXPECT_FALSE(e) << e.message();
        co_return n;
      }());
  EXPECT_EQ(written, data.size());
  ASSERT_EQ(got, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), in.begin()));
  ERR_clear_error();
}

// A writer that knows another write follows at once lets the stream keep a write's last record
// and send it with the next write's records: nothing is lost or reordered, no more than the bound
// is kept back however much is written, and a write made without the hint sends all of it.
TEST(TlsStream, RecordsHeldForTheNextWriteGoWithItWholeAndInOrder) {
  Connected<TlsStream, TlsStream> pair;
  boost::system::error_code error;
  const auto data = pattern(1 << 20, 9);
  std::vector<std::uint8_t> in(data.size());
  std::size_t received = 0;
  std::size_t sent = 0;
  const auto take = [&] {
    received += pair.server->read_some_now(std::span(in).subspan(received), error);
    ASSERT_FALSE(error) << error.message();
  };
  const auto write_up_to = [&](std::size_t end) {
    for (int i = 0; i < 100000 && sent < end; ++i) {
      sent += pair.client->write_some_now(std::span(data).subspan(sent, end - sent), error);
      ASSERT_FALSE(error) << error.message();
      take();
    }
    ASSERT_EQ(sent, end);
  };

  pair.client->set_more_writes_follow(true);
  write_up_to(1000);
  take();
  EXPECT_EQ(received, 0u) << "a held record went out on its own";

  write_up_to(600 * 1024);
  for (int i = 0; i < 1000 && received + TlsStream::kHeldBytes < sent; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    take();
  }
  EXPECT_GE(received + TlsStream::kHeldBytes, sent) << "more than the bound was kept back";
  EXPECT_LT(received, sent) << "the last record went out although a write was to follow";

  pair.client->set_more_writes_follow(false);
  write_up_to(data.size());
  for (int i = 0; i < 1000 && received < data.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    take();
  }
  ASSERT_EQ(received, data.size());
  EXPECT_TRUE(in == data) << "bytes lost, repeated or reordered";
}

TEST(TlsStream, CancelledReadLosesNothing) {
  Connected<TlsStream, TlsStream> pair;
  std::string in(16, '\0');
  auto [first, ignored] = pair.run(
      [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer deadline(pair.io, std::chrono::milliseconds(50));
        auto outcome = co_await (pair.server->async_read_some(asio::buffer(in), kTuple) || deadline.async_wait(kTuple));
        co_return outcome.index();
      }(),
      []() -> asio::awaitable<void> { co_return; }());
  EXPECT_EQ(first, 1u);
  auto [read, written] = pair.run(
      [&]() -> asio::awaitable<std::string> {
        auto [error, n] = co_await pair.server->async_read_some(asio::buffer(in), kTuple);
        co_return error ? error.message() : in.substr(0, n);
      }(),
      asio::async_write(*pair.client, asio::buffer(std::string_view("late")), asio::use_awaitable));
  EXPECT_EQ(read, "late");
}

TEST(TlsStream, WriteAbandonedMidRecordFailsEveryLaterWrite) {
  Connected<TlsStream, TlsStream> pair(4096);
  const auto big = pattern(4 << 20, 4);
  auto [later, ignored] = pair.run(
      [&]() -> asio::awaitable<std::string> {
        // The client never reads: the write stalls inside a record until the deadline wins.
        asio::steady_timer deadline(pair.io, std::chrono::milliseconds(100));
        auto outcome = co_await (asio::async_write(*pair.server, asio::buffer(big), kTuple) || deadline.async_wait(kTuple));
        EXPECT_EQ(outcome.index(), 1u);
        auto [error, n] = co_await pair.server->async_write_some(asio::buffer(std::string_view("x")), kTuple);
        EXPECT_EQ(n, 0u);
        co_return error.message();
      }(),
      []() -> asio::awaitable<void> { co_return; }());
  EXPECT_EQ(later, asio::error::make_error_code(asio::error::operation_aborted).message());
}

TEST(TlsStream, PeerResetEndsReadsAndWritesAsClosedWithoutASignal) {
  // The process must survive a write to a reset connection whatever it does with SIGPIPE.
  const auto previous = std::signal(SIGPIPE, SIG_DFL);
  Connected<TlsStream, TlsStream> pair;
  const linger abort_on_close{1, 0};
  ::setsockopt(pair.client->lowest_layer().native_handle(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  pair.client->lowest_layer().close();
  auto [texts, ignored] = pair.run(
      [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        std::string in(16, '\0');
        auto [read_error, n] = co_await pair.server->async_read_some(asio::buffer(in), kTuple);
        out.push_back(tls_io_error_text(read_error));
        for (int i = 0; i < 3; ++i) {
          auto [write_error, w] = co_await asio::async_write(*pair.server, asio::buffer(std::string(100, 'x')), kTuple);
          if (write_error) {
            out.push_back(tls_io_error_text(write_error));
            break;
          }
        }
        co_return out;
      }(),
      []() -> asio::awaitable<void> { co_return; }());
  std::signal(SIGPIPE, previous);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "tls io closed: " + asio::error::make_error_code(asio::error::connection_reset).message());
  EXPECT_EQ(texts[1], "tls io closed: " + asio::error::make_error_code(asio::error::broken_pipe).message());
}

// A server stream over one end of a packet socket pair and a client driven by hand over the
// other: every send the stream makes arrives at the client as a message of its own.
class PacketPeer {
 public:
  PacketPeer(int client_max_version, const std::string& offer) {
    trovane::testing::use_test_certificate(server_context_);
    select_alpn(server_context_, wire::kControlAlpn);
    // As the listeners' contexts: no session tickets after the handshake.
    SSL_CTX_set_num_tickets(server_context_.native_handle(), 0);
    SSL_CTX_set_max_proto_version(client_context_, client_max_version);
    client_ = SSL_new(client_context_);
    client_in_ = BIO_new(BIO_s_mem());
    client_out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(client_, client_in_, client_out_);
    SSL_set_alpn_protos(client_, reinterpret_cast<const unsigned char*>(offer.data()),
                        static_cast<unsigned int>(offer.size()));
    SSL_set_connect_state(client_);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
    tcp::socket socket(io);
    socket.assign(tcp::v4(), fds_[0]);
    server = std::make_unique<TlsStream>(std::move(socket), server_context_);
  }
  ~PacketPeer() {
    server.reset();
    SSL_free(client_);
    SSL_CTX_free(client_context_);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }

  // Runs the server's handshake against the client: the server's error, and the reason the
  // client's handshake failed (empty when it completed).
  std::pair<boost::system::error_code, std::string> handshake() {
    auto done = asio::co_spawn(io, server->async_handshake(ssl::stream_base::server, kTuple), asio::use_future);
    std::string client_error;
    for (int round = 0; round < 8 && client_error.empty(); ++round) {
      take_messages();
      if (const int result = SSL_do_handshake(client_); result != 1 && SSL_get_error(client_, result) == SSL_ERROR_SSL) {
        const char* reason = ERR_reason_error_string(ERR_peek_error());
        client_error = reason ? reason : "unknown";
        ERR_clear_error();
      }
      char* out = nullptr;
      if (const long pending = BIO_get_mem_data(client_out_, &out); pending > 0) {
        EXPECT_EQ(::send(fds_[1], out, static_cast<std::size_t>(pending), 0), pending);
        (void)BIO_reset(client_out_);
      }
      io.poll();
    }
    if (!client_error.empty() || !SSL_is_init_finished(client_)) {
      // The server sees the end of the connection rather than waiting for the client forever.
      ::close(std::exchange(fds_[1], -1));
    }
    io.restart();
    io.run();
    return {std::get<0>(done.get()), client_error};
  }

  // Hands the client what arrived, counting the messages; then the application bytes it read.
  std::string take_messages() {
    std::vector<char> message(1 << 18);
    ssize_t n;
    while ((n = ::recv(fds_[1], message.data(), message.size(), MSG_DONTWAIT)) > 0) {
      ++server_sends;
      BIO_write(client_in_, message.data(), static_cast<int>(n));
    }
    std::string read;
    char chunk[16384];
    std::size_t got = 0;
    while (SSL_is_init_finished(client_) && SSL_read_ex(client_, chunk, sizeof chunk, &got) == 1) {
      read.append(chunk, got);
    }
    ERR_clear_error();
    return read;
  }

  bool client_finished() const { return SSL_is_init_finished(client_) == 1; }

  // The records the client makes of `plaintext`, kept here for the test to send as it likes.
  std::string client_records(std::string_view plaintext) {
    std::size_t written = 0;
    EXPECT_EQ(SSL_write_ex(client_, plaintext.data(), plaintext.size(), &written), 1);
    char* out = nullptr;
    const long pending = BIO_get_mem_data(client_out_, &out);
    std::string records(out, pending > 0 ? static_cast<std::size_t>(pending) : 0);
    (void)BIO_reset(client_out_);
    return records;
  }

  // Puts `bytes` on the server's socket in one packet.
  void send_raw(std::string_view bytes) {
    EXPECT_EQ(::send(fds_[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  asio::io_context io;
  std::unique_ptr<TlsStream> server;
  int server_sends = 0;

 private:
  ssl::context server_context_{ssl::context::tls_server};
  SSL_CTX* client_context_ = SSL_CTX_new(TLS_client_method());
  SSL* client_ = nullptr;
  BIO* client_in_ = nullptr;
  BIO* client_out_ = nullptr;
  int fds_[2] = {-1, -1};
};

const std::string kControlOffer =
    std::string(1, static_cast<char>(wire::kControlAlpn.size())) + std::string(wire::kControlAlpn);

// Each flight of handshake messages goes out in one send, and a handshake the server refuses
// still tells the client why.
TEST(TlsStream, EachHandshakeFlightGoesOutInOneSend) {
  struct Case {
    const char* name;
    int client_max_version;
    std::string offer;
    int server_sends;
    const char* client_error;  // what the client's handshake ends with; empty: it completes
  };
  const Case cases[] = {
      {"TLS 1.3: one flight", TLS1_3_VERSION, kControlOffer, 1, ""},
      {"TLS 1.2: two flights", TLS1_2_VERSION, kControlOffer, 2, ""},
      {"refused protocol: the alert", TLS1_3_VERSION, std::string("\x02h2", 3), 1, "no application protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketPeer peer(c.client_max_version, c.offer);
    const auto [error, client_error] = peer.handshake();
    const bool completes = std::string_view(c.client_error).empty();
    EXPECT_EQ(!error, completes) << error.message();
    EXPECT_EQ(peer.client_finished(), completes);
    EXPECT_EQ(client_error.empty(), completes) << client_error;
    EXPECT_NE(client_error.find(c.client_error), std::string::npos) << client_error;
    EXPECT_EQ(peer.server_sends, c.server_sends);
  }
}

// The buffers of one write go to the socket together, whatever their sizes, in order; the
// caller's own hint that more follows still holds for the last one.
TEST(TlsStream, TheBuffersOfOneWriteGoOutInOneSend) {
  PacketPeer peer(TLS1_3_VERSION, kControlOffer);
  ASSERT_FALSE(peer.handshake().first);
  peer.take_messages();
  peer.server_sends = 0;
  const auto middle = pattern(40000, 7);
  const std::string head = "head", tail = "tail";
  const std::array<asio::const_buffer, 4> pieces{asio::buffer(head), asio::buffer(middle), asio::buffer(tail),
                                                 asio::const_buffer()};
  std::string expected = head + std::string(middle.begin(), middle.end()) + tail;
  boost::system::error_code error;
  EXPECT_EQ(write_now(*peer.server, pieces, error), expected.size());
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(peer.take_messages(), expected);
  EXPECT_EQ(peer.server_sends, 1);

  // Told that another write follows, the stream keeps the last record for it.
  peer.server_sends = 0;
  peer.server->set_more_writes_follow(true);
  EXPECT_EQ(write_now(*peer.server, pieces, error), expected.size());
  EXPECT_TRUE(peer.server->more_writes_follow());
  EXPECT_EQ(peer.take_messages(), "");
  peer.server->set_more_writes_follow(false);
  EXPECT_EQ(write_now(*peer.server, asio::buffer(tail), error), tail.size());
  EXPECT_EQ(peer.take_messages(), expected + tail);
  EXPECT_EQ(peer.server_sends, 1);
}

// Records held back for the writer's next write wait for that write or a flush, not for a read: a
// read sends none of them, and the flush sends all of them in one send.
TEST(TlsStream, HeldRecordsWaitForTheWriterAndAFlushSendsThem) {
  PacketPeer peer(TLS1_3_VERSION, kControlOffer);
  ASSERT_FALSE(peer.handshake().first);
  peer.take_messages();
  peer.server_sends = 0;
  const std::string first = "first", second = "second";
  boost::system::error_code error;
  peer.server->set_more_writes_follow(true);
  EXPECT_EQ(write_now(*peer.server, asio::buffer(first), error), first.size());
  EXPECT_EQ(write_now(*peer.server, asio::buffer(second), error), second.size());
  peer.server->set_more_writes_follow(false);
  EXPECT_TRUE(peer.server->holds_unsent());

  std::array<std::uint8_t, 16> in{};
  EXPECT_EQ(peer.server->read_some_now(in, error), 0u);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(peer.take_messages(), "");
  EXPECT_EQ(peer.server_sends, 0) << "a read sent what waits for the writer";

  EXPECT_TRUE(peer.server->flush_now(error));
  EXPECT_FALSE(error) << error.message();
  EXPECT_FALSE(peer.server->holds_unsent());
  EXPECT_EQ(peer.take_messages(), first + second);
  EXPECT_EQ(peer.server_sends, 1);
  // With nothing waiting a flush sends nothing.
  EXPECT_TRUE(peer.server->flush_now(error));
  EXPECT_EQ(peer.take_messages(), "");
  EXPECT_EQ(peer.server_sends, 1);
}

// A control session holds a record or two for its next write at every turn, and may keep them
// while its send stays partial: a stream that gives its buffers back holds a small record in
// little more than its size, not in the room for every record it may hold.
TEST(TlsStream, AStreamGivingItsBuffersBackHoldsASmallRecordInLittleMoreThanItsSize) {
  Connected<TlsStream, TlsStream> pair;
  const std::string small = "heartbeat answer";
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(small.data()), small.size());
  boost::system::error_code error;
  const std::size_t before = runtime::allocation_snapshot().allocated_bytes;
  pair.server->set_more_writes_follow(true);
  EXPECT_EQ(pair.server->write_some_now(bytes, error), small.size());
  pair.server->set_more_writes_follow(false);
  EXPECT_TRUE(pair.server->holds_unsent());
  const std::size_t held = runtime::allocation_snapshot().allocated_bytes - before;
  EXPECT_LT(held, 4096u) << "one held record of " << small.size() << " bytes takes " << held << " bytes";
}

// A stream that keeps its buffers (a busy relay stream) makes the room for every record it may
// hold with the first one: the records held after it take no allocation, none is copied again.
TEST(TlsStream, AStreamKeepingItsBuffersHoldsRecordsUpToTheBoundWithoutAllocating) {
  Connected<TlsStream, TlsStream> pair;
  SSL_clear_mode(pair.server->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  const auto record = pattern(1000, 11);
  boost::system::error_code error;
  pair.server->set_more_writes_follow(true);
  ASSERT_EQ(pair.server->write_some_now(record, error), record.size());
  const std::uint64_t before = runtime::allocation_snapshot().allocated_bytes;
  for (std::size_t held = 2 * record.size(); held + 2 * record.size() < TlsStream::kHeldBytes; held += record.size()) {
    ASSERT_EQ(pair.server->write_some_now(record, error), record.size());
  }
  EXPECT_EQ(runtime::allocation_snapshot().allocated_bytes - before, 0u);
  EXPECT_TRUE(pair.server->holds_unsent());
  pair.server->set_more_writes_follow(false);
}

// A frame reader reads at once what the wait between frames found on the socket. When that is only
// the first part of a record, the read finds nothing to hand over and the reader waits for the rest,
// however the record was cut.
TEST(TlsStream, AFrameReaderWokenByPartOfARecordWaitsForTheRest) {
  const std::string frame = wire::encode_control_frame(wire::ControlMessage{wire::Leave{"in two parts"}}).value();
  for (const std::size_t cut : {std::size_t{1}, std::size_t{5}, std::size_t{9}, frame.size()}) {
    SCOPED_TRACE(cut);
    PacketPeer peer(TLS1_3_VERSION, kControlOffer);
    ASSERT_FALSE(peer.handshake().first);
    peer.take_messages();
    const std::string records = peer.client_records(frame);
    ASSERT_GT(records.size(), cut);
    ControlFrameReader reader(*peer.server);
    auto next = asio::co_spawn(peer.io, reader.next(), asio::use_future);
    peer.send_raw(std::string_view(records).substr(0, cut));
    peer.io.restart();
    for (int i = 0; i < 20; ++i) peer.io.poll();
    ASSERT_NE(next.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "a part of a record made a frame";
    peer.send_raw(std::string_view(records).substr(cut));
    peer.io.restart();
    peer.io.run();
    const auto message = next.get();
    ASSERT_TRUE(message.has_value()) << message.error().message();
    EXPECT_EQ(std::get<wire::Leave>(message->body).reason, "in two parts");
  }
}

TEST(TlsStream, HandshakeOnAnUnconnectedSocketIsAnError) {
  asio::io_context io;
  ssl::context context(ssl::context::tls_client);
  TlsStream stream(io, context);
  auto done = asio::co_spawn(io, stream.async_handshake(ssl::stream_base::client, kTuple), asio::use_future);
  io.run();
  const auto [error] = done.get();
  EXPECT_EQ(error, asio::error::bad_descriptor);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Closes a stream's socket and puts another connection at its descriptor number at once, as the
// process's next accept gets it (the lowest free number): bytes of its own wait in it, for a
// reader that is not the stream.
class NumberTakenOver {
 public:
  explicit NumberTakenOver(TlsStream& stream) : number_(stream.lowest_layer().native_handle()) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends_), 0);
    stream.lowest_layer().close();
    EXPECT_EQ(::dup3(ends_[0], number_, O_CLOEXEC), number_);
    EXPECT_EQ(::send(ends_[1], kWaiting.data(), kWaiting.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kWaiting.size()));
  }
  ~NumberTakenOver() {
    ::close(number_);
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  NumberTakenOver(const NumberTakenOver&) = delete;
  NumberTakenOver& operator=(const NumberTakenOver&) = delete;

  // Its bytes are all still there, and nothing was sent to its peer.
  void expect_untouched() const {
    std::array<char, 256> buffer{};
    const ssize_t waiting = ::recv(number_, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    EXPECT_EQ(std::string_view(buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(waiting, 0))), kWaiting)
        << "the stream read bytes of another connection";
    const ssize_t sent = ::recv(ends_[1], buffer.data(), buffer.size(), MSG_DONTWAIT);
    EXPECT_EQ(sent, -1) << "the stream wrote " << sent << " bytes to another connection";
  }

 private:
  static constexpr std::string_view kWaiting = "another connection's first bytes";
  int number_;
  int ends_[2] = {-1, -1};
};

// Once a stream's socket is closed its descriptor number may be another connection's: whatever is
// asked of the stream then fails and touches nothing there. A session closes its socket while its
// reader may still start another read (it resumes to hand over a frame) or flush what waits.
TEST(TlsStream, NothingReachesTheNextConnectionAtTheNumberOfAClosedSocket) {
  using Operation = std::function<boost::system::error_code(Connected<TlsStream, TlsStream>&)>;
  struct Case {
    const char* name;
    Operation operation;
  };
  const auto run_alone = [](Connected<TlsStream, TlsStream>& pair, auto operation) {
    auto [result, ignored] = pair.run(std::move(operation), []() -> asio::awaitable<void> { co_return; }());
    return result;
  };
  const Case cases[] = {
      {"read at once",
       [](auto& pair) {
         boost::system::error_code error;
         std::array<std::uint8_t, 16> in{};
         EXPECT_EQ(pair.server->read_some_now(in, error), 0u);
         return error;
       }},
      {"write at once",
       [](auto& pair) {
         boost::system::error_code error;
         EXPECT_EQ(pair.server->write_some_now(bytes_of("late"), error), 0u);
         return error;
       }},
      {"read",
       [&](auto& pair) {
         std::string in(16, '\0');
         auto [error, n] = run_alone(pair, pair.server->async_read_some(asio::buffer(in), kTuple));
         EXPECT_EQ(n, 0u);
         return error;
       }},
      {"write",
       [&](auto& pair) {
         auto [error, n] = run_alone(pair, pair.server->async_write_some(asio::buffer(std::string_view("late")), kTuple));
         EXPECT_EQ(n, 0u);
         return error;
       }},
      {"flush",
       [&](auto& pair) {
         auto [error] = run_alone(pair, pair.server->async_flush(kTuple));
         return error;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connected<TlsStream, TlsStream> pair;
    // The client's bytes wait for the server, and a record of the server's waits with it for the
    // next write: both ways have something the stream would take or send.
    boost::system::error_code error;
    pair.client->write_some_now(bytes_of("early"), error);
    ASSERT_FALSE(error) << error.message();
    pair.server->set_more_writes_follow(true);
    EXPECT_EQ(pair.server->write_some_now(bytes_of("held"), error), 4u);
    pair.server->set_more_writes_follow(false);
    ASSERT_TRUE(pair.server->holds_unsent());
    const NumberTakenOver other(*pair.server);
    EXPECT_EQ(c.operation(pair), asio::error::bad_descriptor);
    other.expect_untouched();
  }
}

// A reset makes a socket readable and writable at once: the writer's wait and the reader's end on
// the same readiness, the writer's first. A writer that then fails closes the socket (the session
// ends), and the read's completion, queued already as a success, comes after the close: it fails
// instead of reading at the same number.
TEST(TlsStream, AReadReadyAlongWithTheWriterThatClosesTheSocketDoesNotReadTheNextConnection) {
  Connected<TlsStream, TlsStream> pair;
  std::string in(16, '\0');
  std::optional<boost::system::error_code> read_error;
  pair.io.restart();
  pair.server->async_read_some(asio::buffer(in), [&](boost::system::error_code error, std::size_t) { read_error = error; });
  pair.io.poll();
  ASSERT_FALSE(read_error) << "the read did not wait";
  boost::system::error_code error;
  pair.client->write_some_now(bytes_of("late"), error);
  ASSERT_FALSE(error) << error.message();
  // Stands for the session's writer, which ends the session when its write fails.
  std::unique_ptr<NumberTakenOver> other;
  pair.server->lowest_layer().async_wait(tcp::socket::wait_write, [&](boost::system::error_code) {
    if (!read_error) other = std::make_unique<NumberTakenOver>(*pair.server);
  });
  pair.io.poll();
  ASSERT_TRUE(other) << "the read ended first; nothing here checks what follows a close";
  ASSERT_TRUE(read_error) << "the read never ended";
  EXPECT_EQ(*read_error, asio::error::bad_descriptor) << read_error->message();
  other->expect_untouched();
}

}  // namespace
}  // namespace trovane::mesh::transport
