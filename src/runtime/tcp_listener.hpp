#pragma once

// TCP listeners made the one way every listener of this process is made.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>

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

}  // namespace trovane::runtime
