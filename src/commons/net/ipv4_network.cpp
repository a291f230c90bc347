/*
 * Parses and formats the "a.b.c.d/p" text of an Ipv4Network, leaving the address part to
 * parse_ipv4 and format_ipv4.
 */
#include "commons/net/ipv4_network.hpp"

#include "commons/net/ip_address.hpp"

namespace trovane::commons::net {

std::optional<Ipv4Network> parse_ipv4_network(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = parse_ipv4(text.substr(0, slash));
  if (!address) return std::nullopt;
  const std::string_view digits = text.substr(slash + 1);
  // Two digits at most keep the value below 100 before the range check, and "/07" is accepted as
  // 7.
  if (digits.empty() || digits.size() > 2) return std::nullopt;
  unsigned prefix = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  if (prefix > 32) return std::nullopt;
  return Ipv4Network{*address, static_cast<std::uint8_t>(prefix)};
}

std::string format_ipv4_network(const Ipv4Network& network) {
  std::string out = format_ipv4(network.address);
  out.push_back('/');
  out += std::to_string(network.prefix_len);
  return out;
}

}  // namespace trovane::commons::net
