#pragma once

// Checks of the DNS and proxy routing rules, and the small text services they share: dataset
// references ("@geosite:<tag>", "@geoip:<tag>"), domain patterns, host normalisation with IDNA,
// and the redaction of configured values inside messages. Every check returns nothing or one
// message; a configured value reaches a message only through `redact_rule_value` or
// `redact_list_entry`, so credentials, queries and fragments written into rules never surface.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/dataset_reference.hpp"
#include "config/proxy_config.hpp"
#include "config/rules.hpp"

namespace trovane::config {

enum class DomainPatternKind : std::uint8_t { Exact, PlusDot, StarDot };

struct DomainPattern {
  std::string host;
  DomainPatternKind kind = DomainPatternKind::Exact;
  friend bool operator==(const DomainPattern&, const DomainPattern&) = default;
};

// The text to show for a configured value: unchanged when it is a plain host, CIDR or dataset
// reference, otherwise its host part followed by " (redacted)", or "(redacted)" alone.
std::string redact_rule_value(std::string_view value);
// A list is never shown entry by entry once any part of it looks sensitive.
std::string redact_list_entry(std::string_view list, std::string_view entry);
// Whether a text holds a scheme separator, userinfo, a query or a fragment: the parts through
// which credentials and tokens travel.
bool may_carry_secrets(std::string_view text);
// A value that is no rule value (a route, a label, a port entry, a host-settings entry) is shown
// exactly as written; only one that may carry secrets goes through `redact_rule_value`, whose
// host-only form would otherwise hide a harmless "/" and whatever follows it.
std::string redact_if_sensitive(std::string_view value);

std::optional<DomainPattern> parse_domain_pattern(std::string_view text);
// The lower-case ASCII host a pattern names (IDNA for Unicode names); possibly empty.
std::string normalize_host(std::string_view text);
bool contains_list_separator(std::string_view text);

// "dns.rules["<redacted name>"]".
std::string dns_rule_label(std::string_view name);

std::optional<std::string> validate_dns_rule_value(const DnsRuleValueNew& value, std::string_view name);
std::optional<std::string> validate_dns_rule(const DnsRuleConfig& rule, std::string_view name);
std::optional<std::string> validate_proxy_rule(const ProxyConfig& proxy, const ProxyRule& rule, std::size_t index);
std::optional<std::string> validate_ip_cidr_condition(std::string_view text);

}  // namespace trovane::config
