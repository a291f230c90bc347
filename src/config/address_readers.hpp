#pragma once

// Value readers for the few settings that are held as parsed addresses rather than as text.
// Only numeric addresses parse; host names are refused.

#include <cstdint>
#include <string>
#include <string_view>

#include "commons/net/ip_address.hpp"
#include "commons/net/socket_address.hpp"
#include "config/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

// A string holding an IPv4 or IPv6 address: "IP address" / "invalid IP address syntax".
ReadResult<commons::net::IpAddress> read_ip_address(const formats::Value& value);
// A string holding an IPv6 address: "IPv6 address" / "invalid IPv6 address syntax".
ReadResult<commons::net::IpAddress> read_ipv6_address(const formats::Value& value);
// A string holding an address and a port: "socket address" / "invalid socket address syntax".
ReadResult<commons::net::SocketAddress> read_socket_address(const formats::Value& value);

}  // namespace trovane::config
