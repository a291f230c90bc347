// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mesh/control/wire/tls_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "mesh/control/wire/constants.hpp"
#include "mesh/control/wire/encode.hpp"
#include "mesh/control/wire/frame.hpp"

namespace trovane::mesh::control::wire {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// A throwaway self-signed P-256 certificate for the server side of the loopback pair.
void use_self_signed_certificate(ssl::context& context) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 marks a version 3 certificate.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Valid from now for 3600 seconds, long enough for any test run.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject, signed with the certificate's own key, is what makes it self-signed.
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  ASSERT_EQ(SSL_CTX_use_certificate(context.native_handle(), cert), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(context.native_handle(), key), 1);
  // The context keeps its own references to the certificate and key, so the local ones can be
  // released once loaded.
  X509_free(cert);
  EVP_PKEY_free(key);
}

// The defaults make both sides agree on the control protocol; setting client_offers to
// std::nullopt makes the client offer no ALPN at all.
struct PairOptions {
  std::optional<std::string_view> client_offers = kControlAlpn;
  std::string_view server_selects = kControlAlpn;
  int socket_buffer = 0;  // bytes, 0 for the system's default
};

// A connected, handshaken TLS client and server over loopback.
class TlsPair {
 public:
  // Certificate and ALPN selection go onto the server context before the streams are created from
  // the contexts.
  explicit TlsPair(PairOptions options = {}) {
    use_self_signed_certificate(server_context_);
    select_alpn(server_context_, options.server_selects);
    // Without verification the client accepts the throwaway self-signed certificate.
    client_context_.set_verify_mode(ssl::verify_none);
    // Port 0 lets the system pick a free loopback port, read back through local_endpoint() for the
    // connect.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    server = std::make_unique<TlsStream>(io, server_context_);
    client = std::make_unique<TlsStream>(io, client_context_);
    if (options.client_offers) offer_alpn(*client, *options.client_offers);
    // A blocking connect to a listening socket completes from the backlog, before the accept.
    client->lowest_layer().connect(acceptor.local_endpoint());
    acceptor.accept(server->lowest_layer());
    // Applied after the connection exists, to both ends, so each side's send and receive buffers
    // are shrunk.
    if (options.socket_buffer != 0) {
      for (auto* s : {server.get(), client.get()}) {
        s->lowest_layer().set_option(asio::socket_base::send_buffer_size(options.socket_buffer));
        s->lowest_layer().set_option(asio::socket_base::receive_buffer_size(options.socket_buffer));
      }
    }
    // Both handshakes run as coroutines on the single io_context; run() drives them interleaved
    // until both finish, and get() rethrows any handshake failure.
    auto server_done = asio::co_spawn(io, server->async_handshake(ssl::stream_base::server, asio::use_awaitable),
                                      asio::use_future);
    auto client_done = asio::co_spawn(io, client->async_handshake(ssl::stream_base::client, asio::use_awaitable),
                                      asio::use_future);
    io.run();
    server_done.get();
    client_done.get();
  }

  // Runs both sides until both finish.
  template <class A, class B>
  auto run(A server_side, B client_side) {
    // A previous run() left the context stopped once it ran out of work; without restart() this
    // run() would return at once.
    io.restart();
    auto s = asio::co_spawn(io, std::move(server_side), asio::use_future);
    auto c = asio::co_spawn(io, std::move(client_side), asio::use_future);
    io.run();
    // The client's future is checked first so its failures surface; the server side's result is
    // what run() returns.
    c.get();
    return s.get();
  }

  asio::io_context io;
  std::unique_ptr<TlsStream> server;
  std::unique_ptr<TlsStream> client;

 private:
  ssl::context server_context_{ssl::context::tls_server};
  ssl::context client_context_{ssl::context::tls_client};
};

// The string is taken by value so its bytes live in the coroutine frame for the whole write.
asio::awaitable<void> write_raw(TlsStream& stream, std::string bytes) {
  co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
}

TEST(TlsTransport, CarriesTheLargestBodyAndRefusesALargerOneUnread) {
  TlsPair pair;
  // Padding the reason with the limit minus the empty message's encoded size aims the largest
  // message at exactly kMaxControlFrameBody.
  const std::size_t overhead = encode_control_message(ControlMessage{Leave{""}}).size();
  const ControlMessage largest{Leave{std::string(kMaxControlFrameBody - overhead, 'x')}};
  // The server side reads while the client writes; run() hands back the read result.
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
  // The error names the declared length, 1048577, against the 1 MiB limit.
  EXPECT_EQ(refused.error().message(), "transport closed: oversized control frame: 1048577 > 1 MiB");
  // No client work here: the read finds the "next" frame already sent in the previous run, showing
  // the refusal consumed only the prefix.
  auto next = pair.run(read_control_message(*pair.server), []() -> asio::awaitable<void> { co_return; }());
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(*next, (ControlMessage{Leave{"next"}}));
}

TEST(TlsTransport, PeerClosingMidFrameIsEarlyEof) {
  const std::string frame = encode_control_frame(ControlMessage{Leave{"bye"}}).value();
  struct Case {
    std::string name;
    std::string sent;
    bool tls_close;
    std::string error;
  };
  // The cases stop at different points of one frame; only the last ends TCP without a TLS
  // close_notify, which reports truncation instead of early eof.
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
            // as_tuple turns a shutdown error into a result that is ignored, instead of an
            // exception.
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

TEST(TlsTransport, StalledReaderHitsTheWriteTimeout) {
  PairOptions options;
  // Small socket buffers make the stalled writer back up after far fewer bytes.
  options.socket_buffer = 16 * 1024;
  TlsPair pair(options);
  // 512 KiB per frame; 64 of them is 32 MiB, well beyond what the shrunken buffers hold.
  const ControlMessage big{Leave{std::string(512 * 1024, 'x')}};
  auto result = pair.run(
      [&]() -> asio::awaitable<std::expected<void, ControlError>> {
        // The client never reads: some frame soon stops fitting into the socket buffers.
        for (int i = 0; i < 64; ++i) {
          auto r = co_await write_control_frame(*pair.server, big);
          // The first failing write ends the loop and is returned as the result.
          if (!r) co_return r;
        }
        co_return std::expected<void, ControlError>{};
      }(),
      []() -> asio::awaitable<void> { co_return; }());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ControlError::Kind::TransportWriteTimeout);
  // The message states the timeout as 10000 ms.
  EXPECT_EQ(result.error().message(), "transport write timed out after 10000 ms");
}

TEST(TlsTransport, RelayFramesTravelAndAreChecked) {
  TlsPair pair;
  const RelayFrame packet{RelayFrameKind::WireGuardPacket, Bytes32{7}, 0, std::vector<std::uint8_t>(4058, 1)};
  // The reader is told the frames travel EdgeToRelay, which decides which kinds it accepts.
  auto got = pair.run(read_relay_frame(*pair.server, RelayDirection::EdgeToRelay), [&]() -> asio::awaitable<void> {
    auto w = co_await write_relay_frame(*pair.client, packet);
    EXPECT_TRUE(w.has_value());
  }());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, packet);

  struct Case {
    std::string name;
    std::string sent;
    std::string error;
  };
  // Each case writes raw bytes and expects the decoder's error text for that fault.
  const Case cases[] = {
      {"ack sent to the relay", std::string("\x00\x00\x00\x26\x01\x03\x00\x00", 8) + std::string(34, '\0'),
       "relay envelope decode failed: wrong_direction: kind CapabilityAck not allowed for EdgeToRelay"},
      {"oversized, judged on the prefix", std::string("\x00\x00\x10\x01", 4),
       "relay envelope decode failed: oversized_frame: frame_len = 4097, max = 4096"},
      {"short frame_len", std::string("\x00\x00\x00\x25", 4), "relay envelope decode failed: malformed_frame: Truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair per case keeps bytes left over by one failed read from reaching the next case.
    TlsPair fresh;
    auto r = fresh.run(read_relay_frame(*fresh.server, RelayDirection::EdgeToRelay), write_raw(*fresh.client, c.sent));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Here the client sends fewer bytes than a full prefix and then closes TLS cleanly.
  TlsPair closing;
  auto closed = closing.run(
      [&]() -> asio::awaitable<std::expected<RelayFrame, RelayTransportError>> {
        auto r = co_await read_relay_frame(*closing.server, RelayDirection::EdgeToRelay);
        // Closing the server socket lets the client's shutdown complete.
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

TEST(TlsTransport, ApplicationProtocolMustMatch) {
  {
    PairOptions options;
    options.client_offers = std::nullopt;
    TlsPair pair(options);
    EXPECT_EQ(check_alpn(*pair.server, kControlAlpn).error().message(),
              "ALPN mismatch: expected \"trovane-mesh-control/1\", got None");
  }
  {
    PairOptions options;
    // The server selects only the control protocol, so an offer of h2 finds no common protocol and
    // again none is negotiated.
    options.client_offers = "h2";
    TlsPair pair(options);
    EXPECT_EQ(check_alpn(*pair.server, kControlAlpn).error().message(),
              "ALPN mismatch: expected \"trovane-mesh-control/1\", got None");
  }
  {
    PairOptions options;
    options.client_offers = kRelayAlpn;
    options.server_selects = kRelayAlpn;
    // Both sides agree on the relay protocol: the server's check for it passes, while the client's
    // check for control shows the protocol actually negotiated.
    TlsPair pair(options);
    EXPECT_TRUE(check_alpn(*pair.server, kRelayAlpn).has_value());
    EXPECT_EQ(check_alpn(*pair.client, kControlAlpn).error().message(),
              "ALPN mismatch: expected \"trovane-mesh-control/1\", got Some(\"trovane-mesh-relay/1\")");
  }
  // The default pair negotiates the control protocol, and both ends see it.
  TlsPair pair;
  EXPECT_TRUE(check_alpn(*pair.server, kControlAlpn).has_value());
  EXPECT_TRUE(check_alpn(*pair.client, kControlAlpn).has_value());
}

}  // namespace
}  // namespace trovane::mesh::control::wire
