#pragma once

// The checks that the configuration load runs at fixed points of its pipeline on behalf of the
// mesh, traffic, rule and host-settings sections, and the build-capability pass. Each returns
// nothing or exactly one message.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/net/ipv4_network.hpp"
#include "config/config.hpp"
#include "config/system_config.hpp"

namespace trovane::config {

// An IPv4 network written as address "/" prefix with its host bits clear.
std::expected<commons::net::Ipv4Network, std::string> parse_ipv4_network_cidr(std::string_view value, std::string_view label);

std::optional<std::string> validate_dns_rule_value(const DnsRuleValueNew& value, std::string_view name);
std::optional<std::string> validate_proxy_rule(const ProxyConfig& proxy, const ProxyRule& rule, std::size_t index);
std::optional<std::string> validate_tun_section(const TunConfig& tun);
std::optional<std::string> validate_mesh_section(const Config& config);
std::optional<std::string> validate_system_settings(const SystemSettingsConfig& settings);
std::optional<std::string> validate_sniff_and_hijack(Config& config);

enum class CapabilityMode : std::uint8_t { Full, RulesOnly };
struct CapabilityOptions {
  CapabilityMode mode = CapabilityMode::Full;
};
struct CapabilityOutcome {
  Config config;
  std::vector<std::string> warnings;
};
// The effective configuration of this executable, with a warning for each setting downgraded.
std::expected<CapabilityOutcome, std::string> check_build_capabilities(Config config, const CapabilityOptions& options);
std::optional<std::string> check_tun_required(const Config& config);

}  // namespace trovane::config
