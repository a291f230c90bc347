/*
 * Builds a connected loopback TLS pair in the constructor. The server context gets the test
 * certificate and the ALPN choice, and the client may offer a protocol. The TCP connection is made
 * synchronously, and both handshakes are driven to completion on the shared io_context before the
 * constructor returns.
 */
#include "tls_pair_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/test_certificate.hpp"

namespace trovane::mesh::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

TlsPair::TlsPair(PairOptions options) {
  trovane::testing::use_test_certificate(server_context_);
  transport::select_alpn(server_context_, options.server_selects);
  // The client accepts the test certificate without verifying it.
  client_context_.set_verify_mode(ssl::verify_none);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  server = std::make_unique<transport::TlsStream>(io, server_context_);
  client = std::make_unique<transport::TlsStream>(io, client_context_);
  if (options.client_offers) transport::offer_alpn(*client, *options.client_offers);
  // A blocking connect to a listening socket completes from the backlog, before the accept.
  client->lowest_layer().connect(acceptor.local_endpoint());
  acceptor.accept(server->lowest_layer());
  if (options.socket_buffer != 0) {
    for (auto* s : {server.get(), client.get()}) {
      s->lowest_layer().set_option(asio::socket_base::send_buffer_size(options.socket_buffer));
      s->lowest_layer().set_option(asio::socket_base::receive_buffer_size(options.socket_buffer));
    }
  }
  // Both handshakes must run at the same time on io, since each waits for the other's messages;
  // get rethrows a failure from either side.
  auto server_done =
      asio::co_spawn(io, server->async_handshake(ssl::stream_base::server, asio::use_awaitable), asio::use_future);
  auto client_done =
      asio::co_spawn(io, client->async_handshake(ssl::stream_base::client, asio::use_awaitable), asio::use_future);
  io.run();
  server_done.get();
  client_done.get();
}

asio::awaitable<void> write_raw(transport::TlsStream& stream, std::string bytes) {
  // async_write keeps going until every byte is sent; the string lives in the coroutine frame, so
  // the buffer outlives the write.
  co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
}

}  // namespace trovane::mesh::testing
