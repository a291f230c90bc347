/*
 * Binds a temporary UDP socket to learn a free loopback port, closes it when its block ends, and
 * connects `fd` there; each one-byte send then draws one refusal.
 */
#include "support/refused_udp_receives.hpp"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>

namespace trovane::testing {

namespace asio = boost::asio;

RefusedUdpReceives::RefusedUdpReceives(int fd) : fd_(fd) {
  {
    asio::io_context io;
    asio::ip::udp::socket released(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    released_ = released.local_endpoint();
  }
  connected_ = ::connect(fd_, released_.data(), released_.size()) == 0;
}

bool RefusedUdpReceives::fail_next_receive() const { return ::send(fd_, "x", 1, 0) == 1; }

}  // namespace trovane::testing
