#pragma once

// The one text form of a socket address in logs, errors and Admin answers.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>

namespace trovane::runtime {

// "1.2.3.4:5", or "[::1]:5" for an IPv6 address (IPv4-mapped ones included).
std::string socket_address_text(const boost::asio::ip::address& address, std::uint16_t port);

// The same for a TCP or UDP endpoint.
template <class Endpoint>
std::string socket_address_text(const Endpoint& endpoint) {
  return socket_address_text(endpoint.address(), endpoint.port());
}

}  // namespace trovane::runtime
