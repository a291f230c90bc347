#pragma once

// Checks of the `tun` section (prefixes, MTU, routes, limits, idle timeouts, worker and queue
// sizes, backlog marks), its `sniff` table and its `dns_hijack` list, and the parsers that turn
// the two lists into the forms a packet path would use.

#include <bitset>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/load_section_checks.hpp"
#include "config/tun_config.hpp"

namespace trovane::config {

// One flag per port number and the number of distinct ports set.
struct PortSet {
  std::bitset<65536> flags;
  std::size_t count = 0;
};

std::optional<std::string> validate_tun_config(const TunConfig& tun);
std::optional<std::string> validate_sniff_config(const SniffConfig& sniff);
// Nothing when `dns_hijack` is empty.
std::expected<std::optional<DnsHijackTargets>, std::string> check_dns_hijack(const TunConfig& tun);
std::expected<DnsHijackTargets, std::string> parse_dns_hijack_targets(const std::vector<std::string>& entries);
std::expected<PortSet, std::string> parse_port_set(const std::vector<std::string>& entries);

}  // namespace trovane::config
