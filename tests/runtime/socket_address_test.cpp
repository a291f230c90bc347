/*
 * Tests socket_address_text over TCP and UDP endpoints: address then port after a colon, with IPv6
 * addresses in brackets, including an IPv4-mapped one that keeps its dotted tail.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <string>
#include <utility>

#include "runtime/socket_address.hpp"

namespace trovane::runtime {
namespace {

namespace ip = boost::asio::ip;

TEST(SocketAddressText, IsTheAddressAndPortWithAnIpv6AddressInBrackets) {
  const std::pair<ip::tcp::endpoint, std::string> cases[] = {
      {{ip::make_address("127.0.0.1"), 40001}, "127.0.0.1:40001"},
      {{ip::make_address("0.0.0.0"), 0}, "0.0.0.0:0"},
      {{ip::make_address("255.255.255.255"), 65535}, "255.255.255.255:65535"},
      {{ip::make_address("10.20.0.3"), 7443}, "10.20.0.3:7443"},
      {{ip::make_address("::1"), 5}, "[::1]:5"},
      {{ip::make_address("::ffff:1.2.3.4"), 7}, "[::ffff:1.2.3.4]:7"},
  };
  for (const auto& [endpoint, text] : cases) {
    EXPECT_EQ(socket_address_text(endpoint), text);
    // A UDP endpoint built from the same address and port must give the same text as the TCP one.
    EXPECT_EQ(socket_address_text(ip::udp::endpoint(endpoint.address(), endpoint.port())), text);
  }
}

}  // namespace
}  // namespace trovane::runtime
