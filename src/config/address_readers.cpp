/*
 * Turns string configuration values into parsed addresses. Each reader rejects a non-string with a
 * type error naming what it expected, then passes the text to the net parser. A parse failure is
 * reported as a fixed syntax message, without the parser's detail.
 */
#include "config/address_readers.hpp"

#include "formats/record/read_error.hpp"

namespace trovane::config {

namespace record = formats::record;
namespace net = commons::net;

ReadResult<net::IpAddress> read_ip_address(const formats::Value& value) {
  if (value.kind != formats::ValueKind::String) return std::unexpected(record::errors::invalid_type(value, "IP address"));
  auto ip = net::parse_ip_address(value.text);
  if (!ip) return std::unexpected(record::errors::custom("invalid IP address syntax"));
  return *ip;
}

ReadResult<net::IpAddress> read_ipv6_address(const formats::Value& value) {
  if (value.kind != formats::ValueKind::String) {
    return std::unexpected(record::errors::invalid_type(value, "IPv6 address"));
  }
  auto v6 = net::parse_ipv6(value.text);
  if (!v6) return std::unexpected(record::errors::custom("invalid IPv6 address syntax"));
  // parse_ipv6 accepts IPv6 text only, so IPv4 text is refused here. Wrapping the result in
  // IpAddress gives callers the same type that read_ip_address returns.
  return net::IpAddress::v6(*v6);
}

ReadResult<net::SocketAddress> read_socket_address(const formats::Value& value) {
  if (value.kind != formats::ValueKind::String) {
    return std::unexpected(record::errors::invalid_type(value, "socket address"));
  }
  auto addr = net::parse_socket_address(value.text);
  if (!addr) return std::unexpected(record::errors::custom("invalid socket address syntax"));
  return *addr;
}

}  // namespace trovane::config
