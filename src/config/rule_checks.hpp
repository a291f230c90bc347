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

#include "config/proxy_config.hpp"
#include "config/rules.hpp"

namespace trovane::config {

enum class DatasetKind : std::uint8_t { Geosite, Geoip };

struct DatasetReference {
  DatasetKind kind = DatasetKind::Geosite;
  std::string_view tag;  // a view into the examined text; may be empty
};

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

std::optional<DatasetReference> parse_dataset_reference(std::string_view text);
bool is_valid_dataset_tag(std::string_view tag);
// A condition text that is a reference of the expected kind or a bare tag; its valid tag.
std::optional<std::string> collect_dataset_references(std::string_view text, DatasetKind expected);
// The tag of a geosite reference written with exactly one "@".
std::optional<std::string> collect_dns_rule_dataset_references(std::string_view text);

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
