#pragma once

// The build-capability pass: this executable carries the mesh control and relay roles but no
// proxy, no DNS runtime and no mesh client. The pass measures a validated configuration against
// that fixed set: it downgrades what can be replaced (with a warning), removes routing rules that
// fail their checks (with a warning) and refuses what needs a missing capability.
// `check_build_capabilities` and `CapabilityOptions` are declared in load_section_checks.hpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/load_section_checks.hpp"

namespace trovane::config {

// The one TUN driver this executable knows; a downgrade of `tun.driver` writes it.
inline constexpr std::string_view kBuiltinTunDriver = "trovane-raw-tun";

std::optional<std::string> check_domain_only_pattern(std::string_view pattern);
std::vector<DnsRuleConfig> expand_dns_rule_value(const DnsRuleValueNew& value);

}  // namespace trovane::config
