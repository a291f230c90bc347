#pragma once

// TCP listeners made the one way every listener of this process is made.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <sys/socket.h>

#include <expected>
#include <utility>

namespace trovane::runtime {

inline constexpr int kListenBacklog = 128;

// Non-blocking, close-on-exec from its creation (a child started meanwhile never inherits it),
// SO_REUSEADDR, bound and listening. `backlog` connections wait to be accepted; the kernel drops
// the handshakes of more (and caps it at net.core.somaxconn).
std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_tcp_listener(
    boost::asio::any_io_executor executor, const boost::asio::ip::tcp::endpoint& endpoint,
    int backlog = kListenBacklog);

// The listener's local address, or `configured` when it cannot be read.
boost::asio::ip::tcp::endpoint reported_address(const boost::asio::ip::tcp::acceptor& listener,
                                                const boost::asio::ip::tcp::endpoint& configured);

// The options of an accepted connection, set on the connection or on its listener (Linux copies
// them to every socket the listener accepts). Keepalive finds a peer that vanished without a word
// (15 s idle, then a probe every 5 s, 3 unanswered end it); no-delay sends a small frame at once.
// Each returns 0 once its options are set, otherwise the errno of the first that failed (the rest
// are not tried). `set` is setsockopt, or a stand-in of a test.
using SetSockOpt = int (*)(int, int, int, const void*, socklen_t);
inline constexpr int kKeepaliveIdleSeconds = 15;
inline constexpr int kKeepaliveIntervalSeconds = 5;
inline constexpr int kKeepaliveProbes = 3;
int set_keepalive(int fd, SetSockOpt set = &::setsockopt);
int set_no_delay(int fd, SetSockOpt set = &::setsockopt);
// Keepalive, then no-delay.
int set_connection_options(int fd, SetSockOpt set = &::setsockopt);

// How an attempt to accept at once ended.
enum class AcceptNow { Accepted, MustWait, Failed };

// Takes a connection that `listener` holds already, without waiting (the listener is switched to
// non-blocking mode first if it is not yet): its descriptor goes to `fd`, close-on-exec from its
// creation so that no child process started meanwhile inherits it, and `peer` takes the peer's
// address as accept reported it. Connections that ended before they were taken are skipped, as
// an interrupted call is retried. MustWait when none is waiting; Failed with `error` set
// otherwise. The descriptor is not registered with the event loop yet: register_connection does
// that, as late as possible, or the caller closes it.
AcceptNow take_connection(boost::asio::ip::tcp::acceptor& listener, int& fd, boost::asio::ip::tcp::endpoint& peer,
                          boost::system::error_code& error);

// Opens `socket` (closed, on its own executor) on the descriptor that take_connection took for
// `peer`, which registers it with the socket's event loop; `fd` is -1 afterwards. The descriptor
// is closed when that fails.
void register_connection(boost::asio::ip::tcp::socket& socket, int& fd, const boost::asio::ip::tcp::endpoint& peer,
                         boost::system::error_code& error);

// Closes a descriptor take_connection took that nobody registered.
void close_connection(int& fd);

// The operation of async_accept_connection. The connection is registered with the event loop
// only when the operation completes: a registration made earlier would let the loop collect the
// readiness of bytes the connection's first read then takes, and that stale event would end the
// connection's first wait for nothing.
struct AcceptConnectionOp {
  AcceptConnectionOp(boost::asio::ip::tcp::acceptor& l, boost::asio::ip::tcp::socket& s, boost::asio::ip::tcp::endpoint& p)
      : listener(l), socket(s), peer(p) {}
  AcceptConnectionOp(AcceptConnectionOp&& other) noexcept
      : listener(other.listener),
        socket(other.socket),
        peer(other.peer),
        fd(std::exchange(other.fd, -1)),
        waited(other.waited),
        done(other.done),
        error(other.error) {}
  AcceptConnectionOp& operator=(AcceptConnectionOp&&) = delete;
  ~AcceptConnectionOp() { close_connection(fd); }

  boost::asio::ip::tcp::acceptor& listener;
  boost::asio::ip::tcp::socket& socket;
  boost::asio::ip::tcp::endpoint& peer;
  int fd = -1;
  bool waited = false;
  bool done = false;
  boost::system::error_code error{};

  template <class Self>
  void operator()(Self& self, boost::system::error_code wait_error = {}) {
    if (!done) {
      if (wait_error) {
        error = wait_error;
      } else {
        if (take_connection(listener, fd, peer, error) == AcceptNow::MustWait) {
          waited = true;
          listener.async_wait(boost::asio::ip::tcp::acceptor::wait_read, std::move(self));
          return;
        }
        if (!waited) {
          waited = done = true;
          boost::asio::post(std::move(self));
          return;
        }
      }
    }
    if (fd >= 0) register_connection(socket, fd, peer, error);
    self.complete(error);
  }
};

// The next connection of `listener` into `socket` and `peer` as take_connection takes it, waiting for
// the listener while none is there; completes with the error of a failed accept or of a cancelled
// wait (operation_aborted). A connection already waiting is delivered through the executor, never
// from inside this call. `socket` and `peer` must stay valid until completion.
template <class Token>
auto async_accept_connection(boost::asio::ip::tcp::acceptor& listener, boost::asio::ip::tcp::socket& socket,
                             boost::asio::ip::tcp::endpoint& peer, Token&& token) {
  return boost::asio::async_compose<Token, void(boost::system::error_code)>(
      AcceptConnectionOp(listener, socket, peer), token, listener);
}

}  // namespace trovane::runtime
