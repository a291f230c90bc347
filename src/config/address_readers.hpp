#pragma once

// Value readers for the few settings that are held as parsed addresses rather than as text.
// Only numeric addresses parse; host names are refused.

#include <cstdint>
#include <string>
#include <string_view>

#include "commons/net/ip_address.hpp"
#include "config/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

// An IP address and a port: "192.0.2.1:80" or "[2001:db8::1]:80".
struct SocketAddress {
  commons::net::IpAddress ip;
  std::uint16_t port = 0;
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Refuses a text that is not exactly an address and a decimal port (IPv6 in brackets).
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// A string holding an IPv4 or IPv6 address: "IP address" / "invalid IP address syntax".
ReadResult<commons::net::IpAddress> read_ip_address(const formats::Value& value);
// A string holding an IPv6 address: "IPv6 address" / "invalid IPv6 address syntax".
ReadResult<commons::net::IpAddress> read_ipv6_address(const formats::Value& value);
// A string holding an address and a port: "socket address" / "invalid socket address syntax".
ReadResult<SocketAddress> read_socket_address(const formats::Value& value);

}  // namespace trovane::config
