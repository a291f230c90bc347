#include "config/load_section_checks.hpp"

#include <fmt/format.h>

#include "commons/net/ip_address.hpp"
#include "config/rule_checks.hpp"

namespace trovane::config {

std::expected<Ipv4Cidr, std::string> parse_ipv4_network_cidr(std::string_view value, std::string_view label) {
  const std::size_t slash = value.find('/');
  auto invalid = [&] {
    return std::unexpected(
        fmt::format("{} '{}' is not a valid IPv4 CIDR: invalid IP address syntax", label, redact_if_sensitive(value)));
  };
  if (slash == std::string_view::npos) return invalid();
  auto address = commons::net::parse_ipv4(value.substr(0, slash));
  std::string_view prefix_text = value.substr(slash + 1);
  if (!address || prefix_text.empty() || prefix_text.size() > 2) return invalid();
  unsigned prefix = 0;
  for (char c : prefix_text) {
    if (c < '0' || c > '9') return invalid();
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  if (prefix > 32) return invalid();
  const std::uint32_t mask = prefix == 0 ? 0 : (0xFFFFFFFFu << (32 - prefix));
  const std::uint32_t network = *address & mask;
  if (network != *address) {
    return std::unexpected(fmt::format("{} '{}' is not a canonical IPv4 CIDR (host bits are set); use '{}/{}'", label,
                                       redact_if_sensitive(value), commons::net::format_ipv4(network), prefix));
  }
  return Ipv4Cidr{network, prefix};
}

}  // namespace trovane::config
