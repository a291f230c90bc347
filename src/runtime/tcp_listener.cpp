/*
 * Opens listeners and takes their connections through raw socket calls, so close-on-exec and
 * non-blocking are set when each descriptor is created, then hands the descriptors to Asio.
 * take_connection accepts without waiting and leaves the descriptor unregistered;
 * register_connection later moves it into a socket or closes it. The option setters take
 * setsockopt as a parameter and stop at the first failure.
 */
#include "runtime/tcp_listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace trovane::runtime {

using boost::asio::ip::tcp;

std::expected<tcp::acceptor, boost::system::error_code> bind_tcp_listener(boost::asio::any_io_executor executor,
                                                                         const tcp::endpoint& endpoint, int backlog) {
  // Both flags are set in the same call that creates the socket, so no moment exists where a child
  // process could inherit it.
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  tcp::acceptor listener(executor);
  boost::system::error_code ec;
  // Until assign succeeds the listener does not own `fd`, so it is closed by hand; after that,
  // each early return closes it through the listener's destructor.
  if (listener.assign(endpoint.protocol(), fd, ec); ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  if (listener.set_option(tcp::acceptor::reuse_address(true), ec); ec) return std::unexpected(ec);
  if (listener.bind(endpoint, ec); ec) return std::unexpected(ec);
  if (listener.listen(backlog, ec); ec) return std::unexpected(ec);
  return listener;
}

AcceptNow take_connection(tcp::acceptor& listener, int& fd, tcp::endpoint& peer, boost::system::error_code& error) {
  if (!listener.non_blocking()) {
    if (listener.non_blocking(true, error); error) return AcceptNow::Failed;
  }
  for (;;) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int taken = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (taken < 0) {
      const int failure = errno;
      if (failure == EAGAIN || failure == EWOULDBLOCK) return AcceptNow::MustWait;
      // Interrupted, or a connection that ended while it waited to be accepted: the next one.
      if (failure == EINTR || failure == ECONNABORTED || failure == EPROTO) continue;
      error = boost::system::error_code(failure, boost::system::system_category());
      return AcceptNow::Failed;
    }
    fd = taken;
    peer = tcp::endpoint();
    // Clamped to the endpoint's capacity so the copy can never write past `peer`'s storage.
    const std::size_t size = std::min<std::size_t>(length, peer.capacity());
    std::memcpy(peer.data(), &address, size);
    peer.resize(size);
    error = {};
    return AcceptNow::Accepted;
  }
}

void register_connection(tcp::socket& socket, int& fd, const tcp::endpoint& peer, boost::system::error_code& error) {
  if (socket.assign(peer.protocol(), fd, error); error) {
    close_connection(fd);
    return;
  }
  // -1 marks that the socket now owns the descriptor, so a later close_connection or the
  // operation's destructor leaves it alone.
  fd = -1;
}

void close_connection(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int set_keepalive(int fd, SetSockOpt set) {
  const int options[][3] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                            {IPPROTO_TCP, TCP_KEEPIDLE, kKeepaliveIdleSeconds},
                            {IPPROTO_TCP, TCP_KEEPINTVL, kKeepaliveIntervalSeconds},
                            {IPPROTO_TCP, TCP_KEEPCNT, kKeepaliveProbes}};
  for (const auto& option : options) {
    // The fourth field is passed by address because setsockopt reads the value through a pointer.
    if (set(fd, option[0], option[1], &option[2], sizeof(int)) != 0) return errno;
  }
  return 0;
}

int set_no_delay(int fd, SetSockOpt set) {
  const int on = 1;
  return set(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ? errno : 0;
}

int set_connection_options(int fd, SetSockOpt set) {
  if (const int error = set_keepalive(fd, set); error != 0) return error;
  return set_no_delay(fd, set);
}

tcp::endpoint reported_address(const tcp::acceptor& listener, const tcp::endpoint& configured) {
  boost::system::error_code ec;
  auto local = listener.local_endpoint(ec);
  return ec ? configured : local;
}

}  // namespace trovane::runtime
