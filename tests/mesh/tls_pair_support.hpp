#pragma once

// A connected, handshaken TLS client and server over loopback, for the transport tests of the
// control and relay streams.

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/transport/tls_transport.hpp"
#include "mesh/wire/constants.hpp"

namespace trovane::mesh::testing {

struct PairOptions {
  std::optional<std::string_view> client_offers = wire::kControlAlpn;
  std::string_view server_selects = wire::kControlAlpn;
  int socket_buffer = 0;  // bytes, 0 for the system's default
};

class TlsPair {
 public:
  explicit TlsPair(PairOptions options = {});

  // Runs both sides until both finish; returns what the server side returned.
  template <class A, class B>
  auto run(A server_side, B client_side) {
    io.restart();
    auto s = boost::asio::co_spawn(io, std::move(server_side), boost::asio::use_future);
    auto c = boost::asio::co_spawn(io, std::move(client_side), boost::asio::use_future);
    io.run();
    c.get();
    return s.get();
  }

  boost::asio::io_context io;
  std::unique_ptr<transport::TlsStream> server;
  std::unique_ptr<transport::TlsStream> client;

 private:
  boost::asio::ssl::context server_context_{boost::asio::ssl::context::tls_server};
  boost::asio::ssl::context client_context_{boost::asio::ssl::context::tls_client};
};

// Writes raw bytes, frame boundaries or not.
boost::asio::awaitable<void> write_raw(transport::TlsStream& stream, std::string bytes);

}  // namespace trovane::mesh::testing
