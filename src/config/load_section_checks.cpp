#include "config/load_section_checks.hpp"

#include <fmt/format.h>

#include "commons/net/ip_address.hpp"

namespace trovane::config {

std::expected<Ipv4Cidr, std::string> parse_ipv4_network_cidr(std::string_view value, std::string_view label) {
  const std::size_t slash = value.find('/');
  auto invalid = [&] {
    return std::unexpected(fmt::format("{} '{}' is not a valid IPv4 CIDR: invalid IP address syntax", label, value));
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
                                       value, commons::net::format_ipv4(network), prefix));
  }
  return Ipv4Cidr{network, prefix};
}

// The mesh, traffic and rule sections and the host settings have checks of their own that plug
// in here; until they do, these passes accept what the readers accepted.

std::optional<std::string> validate_dns_rule_value(const DnsRuleValueNew&, std::string_view) { return std::nullopt; }

std::optional<std::string> validate_proxy_rule(const ProxyConfig&, const ProxyRule&, std::size_t) { return std::nullopt; }

std::optional<std::string> validate_tun_section(const TunConfig&) { return std::nullopt; }

std::optional<std::string> validate_mesh_section(const Config&) { return std::nullopt; }

std::optional<std::string> validate_system_settings(const SystemSettingsConfig&) { return std::nullopt; }

std::optional<std::string> validate_sniff_and_hijack(Config&) { return std::nullopt; }

std::expected<CapabilityOutcome, std::string> check_build_capabilities(Config config, const CapabilityOptions&) {
  return CapabilityOutcome{std::move(config), {}};
}

std::optional<std::string> check_tun_required(const Config&) { return std::nullopt; }

}  // namespace trovane::config
