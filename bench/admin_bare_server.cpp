// The baseline of the Admin API benchmark: a bare Boost.Beast HTTP/1.1 server on loopback that
// answers every request, keep-alive, with one fixed JSON body of the given size and the headers
// the Admin API sends. It prints its port, then serves until its standard input closes.
//
//   build/bench/admin_bare_server BODY_BYTES [THREADS]

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve(tcp::socket socket, const std::string& response) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [read_error, n] = co_await http::async_read(socket, buffer, request, kTuple);
    if (read_error) co_return;
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(response), kTuple);
    if (write_error || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, const std::string& response) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kTuple);
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), response), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: admin_bare_server BODY_BYTES [THREADS]\n");
    return 2;
  }
  const std::size_t size = std::strtoul(argv[1], nullptr, 10);
  const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  std::string body = "{\"ok\":true,\"data\":{\"filler\":\"";
  const std::string tail = "\"}}";
  body.append(size > body.size() + tail.size() ? size - body.size() - tail.size() : 0, 'x');
  body += tail;
  const std::string response = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncache-control: no-store\r\ncontent-length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::io_context io(threads);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(4096);
  std::printf("%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(io, accept(acceptor, response), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}
