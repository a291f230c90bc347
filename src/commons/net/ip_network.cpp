/*
 * Computes the range, membership and text of an IpNetwork, and parses "address/prefix" by handing
 * the address part to parse_ip_address. prefix_mask and family_max build their masks in 128 bits
 * and cut them to the family's width, so network(), last() and contains() use one path for IPv4
 * and IPv6.
 */
#include "commons/net/ip_network.hpp"

namespace trovane::commons::net {

Uint128 family_max(unsigned width) {
  return width >= 128 ? ~Uint128{0} : (Uint128{1} << width) - 1;
}

Uint128 prefix_mask(unsigned width, unsigned prefix_len) {
  // Shifting a 128-bit value by 128 is undefined, so a zero prefix returns here.
  if (prefix_len == 0) return 0;
  // Shift within 128 bits, then keep the family's width.
  return (~Uint128{0} << (128 - prefix_len)) >> (128 - width);
}

IpAddress IpNetwork::network() const {
  const Uint128 v = address_.value() & prefix_mask(address_.width(), prefix_len_);
  return address_.is_v4() ? IpAddress::v4(static_cast<std::uint32_t>(v)) : IpAddress::v6(v);
}

IpAddress IpNetwork::last() const {
  const unsigned width = address_.width();
  const Uint128 v = address_.value() | (family_max(width) & ~prefix_mask(width, prefix_len_));
  return address_.is_v4() ? IpAddress::v4(static_cast<std::uint32_t>(v)) : IpAddress::v6(v);
}

bool IpNetwork::contains(const IpAddress& ip) const {
  if (ip.family() != address_.family()) return false;
  const Uint128 mask = prefix_mask(address_.width(), prefix_len_);
  return (ip.value() & mask) == (address_.value() & mask);
}

std::string IpNetwork::to_string() const {
  std::string out = address_.to_string();
  out.push_back('/');
  out += std::to_string(prefix_len_);
  return out;
}

std::expected<IpNetwork, AddressParseError> parse_ip_network(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected(AddressParseError{});
  auto address = parse_ip_address(text.substr(0, slash));
  if (!address) return std::unexpected(address.error());

  const std::string_view digits = text.substr(slash + 1);
  // Up to three digits are allowed, so "/024" reads as 24, and the width check below refuses "/33"
  // for IPv4.
  if (digits.empty() || digits.size() > 3) return std::unexpected(AddressParseError{});
  unsigned prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(AddressParseError{});
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  if (prefix > address->width()) return std::unexpected(AddressParseError{});
  return IpNetwork(*address, static_cast<std::uint8_t>(prefix));
}

}  // namespace trovane::commons::net
