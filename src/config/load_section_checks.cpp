/*
 * Parses an IPv4 network for the section checks and insists that it is written in canonical form,
 * reporting the value through redact_if_sensitive.
 */
#include "config/load_section_checks.hpp"

#include <fmt/format.h>

#include "commons/net/ip_address.hpp"
#include "commons/net/ipv4_network.hpp"
#include "config/rule_checks.hpp"

namespace trovane::config {

std::expected<commons::net::Ipv4Network, std::string> parse_ipv4_network_cidr(std::string_view value,
                                                                             std::string_view label) {
  const auto network = commons::net::parse_ipv4_network(value);
  if (!network) {
    return std::unexpected(
        fmt::format("{} '{}' is not a valid IPv4 CIDR: invalid IP address syntax", label, redact_if_sensitive(value)));
  }
  if (network->network() != network->address) {
    return std::unexpected(fmt::format("{} '{}' is not a canonical IPv4 CIDR (host bits are set); use '{}/{}'", label,
                                       redact_if_sensitive(value), commons::net::format_ipv4(network->network()),
                                       network->prefix_len));
  }
  return *network;
}

}  // namespace trovane::config
