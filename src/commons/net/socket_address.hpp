#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commons/net/ip_address.hpp"

namespace trovane::commons::net {

// An IP address and a port: "192.0.2.1:80" or "[2001:db8::1]:80".
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Refuses a text that is not exactly an address and a decimal port (IPv6 in brackets).
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace trovane::commons::net
