/*
 * Formats and parses "ip:port" text, with IPv6 addresses in brackets so that their colons stay
 * apart from the port separator.
 */
#include "commons/net/socket_address.hpp"

namespace trovane::commons::net {

std::string SocketAddress::to_string() const {
  const std::string host = ip.to_string();
  return (ip.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // The last colon is the port separator, which also holds for "[2001:db8::1]:80".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  // Five digits at most fit the 32-bit accumulator, and values from 65536 to 99999 are refused
  // below.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  SocketAddress out;
  out.port = static_cast<std::uint16_t>(port);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    // Both brackets are stripped, so "[]" passes an empty text to parse_ipv6, which has no colon
    // and fails.
    const auto v6 = parse_ipv6(host.substr(1, host.size() - 2));
    if (!v6) return std::nullopt;
    out.ip = IpAddress::v6(*v6);
    return out;
  }
  const auto v4 = parse_ipv4(host);
  if (!v4) return std::nullopt;  // an IPv6 address needs its brackets
  out.ip = IpAddress::v4(*v4);
  return out;
}

}  // namespace trovane::commons::net
