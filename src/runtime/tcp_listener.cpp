#include "runtime/tcp_listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace trovane::runtime {

using boost::asio::ip::tcp;

std::expected<tcp::acceptor, boost::system::error_code> bind_tcp_listener(boost::asio::any_io_executor executor,
                                                                         const tcp::endpoint& endpoint, int backlog) {
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  tcp::acceptor listener(executor);
  boost::system::error_code ec;
  if (listener.assign(endpoint.protocol(), fd, ec); ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  if (listener.set_option(tcp::acceptor::reuse_address(true), ec); ec) return std::unexpected(ec);
  if (listener.bind(endpoint, ec); ec) return std::unexpected(ec);
  if (listener.listen(backlog, ec); ec) return std::unexpected(ec);
  return listener;
}

tcp::endpoint reported_address(const tcp::acceptor& listener, const tcp::endpoint& configured) {
  boost::system::error_code ec;
  auto local = listener.local_endpoint(ec);
  return ec ? configured : local;
}

}  // namespace trovane::runtime
