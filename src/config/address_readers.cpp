#include "config/address_readers.hpp"

#include "formats/record/read_error.hpp"

namespace trovane::config {

namespace record = formats::record;
namespace net = commons::net;

std::string SocketAddress::to_string() const {
  const std::string host = ip.to_string();
  return (ip.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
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
    const auto v6 = net::parse_ipv6(host.substr(1, host.size() - 2));
    if (!v6) return std::nullopt;
    out.ip = net::IpAddress::v6(*v6);
    return out;
  }
  const auto v4 = net::parse_ipv4(host);
  if (!v4) return std::nullopt;  // an IPv6 address needs its brackets
  out.ip = net::IpAddress::v4(*v4);
  return out;
}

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
  return net::IpAddress::v6(*v6);
}

ReadResult<SocketAddress> read_socket_address(const formats::Value& value) {
  if (value.kind != formats::ValueKind::String) {
    return std::unexpected(record::errors::invalid_type(value, "socket address"));
  }
  auto addr = parse_socket_address(value.text);
  if (!addr) return std::unexpected(record::errors::custom("invalid socket address syntax"));
  return *addr;
}

}  // namespace trovane::config
