#pragma once

// Receive failures of a bound UDP socket on loopback, brought about from outside the code that
// reads it: connected to a port that nothing listens on any more, the socket learns of the ICMP
// port-unreachable answer to each datagram it sends there, and its next receive fails with
// ECONNREFUSED. A datagram from that port is received as usual, which ends the failures.

#include <boost/asio/ip/udp.hpp>

namespace trovane::testing {

class RefusedUdpReceives {
 public:
  // Connects the IPv4 loopback socket `fd` to a port released just before; connected() says
  // whether that worked.
  explicit RefusedUdpReceives(int fd);
  bool connected() const { return connected_; }
  // Makes the socket's next receive fail once; false when the datagram that does it was not sent.
  bool fail_next_receive() const;
  // The released port: a datagram sent from it is received again.
  const boost::asio::ip::udp::endpoint& released_port() const { return released_; }

 private:
  int fd_;
  boost::asio::ip::udp::endpoint released_;
  bool connected_ = false;
};

}  // namespace trovane::testing
