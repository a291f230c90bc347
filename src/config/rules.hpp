#pragma once

// DNS rules (the named entries of `dns.rules`) and proxy rules (the entries of `proxy.rules`).
// The readers store what the document says and check only value kinds; what the rules mean is
// judged by the configuration loader.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commons/net/ip_address.hpp"
#include "formats/record/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

// `when` of a DNS rule: a source-address condition.
struct DnsRuleCondition {
  std::optional<std::string> src;
  friend bool operator==(const DnsRuleCondition&, const DnsRuleCondition&) = default;
};

// The full form of a DNS rule body.
struct DnsRuleConfig {
  std::optional<DnsRuleCondition> when;
  bool reject = false;
  std::optional<commons::net::IpAddress> host;
  // A single string is stored as a list of one; an empty list is present and differs from none.
  std::optional<std::vector<std::string>> to;
  std::optional<std::string> via;
  std::optional<std::string> rewrite;
  friend bool operator==(const DnsRuleConfig&, const DnsRuleConfig&) = default;
};

// The value of one DNS rule: a shorthand text, one full body, or a list of bodies.
struct DnsRuleValueNew {
  enum class Form { Shorthand, Full, FullList };
  std::variant<std::string, DnsRuleConfig, std::vector<DnsRuleConfig>> value;

  Form form() const { return static_cast<Form>(value.index()); }
  friend bool operator==(const DnsRuleValueNew&, const DnsRuleValueNew&) = default;
};

struct DnsRule {
  std::string name;
  DnsRuleValueNew value;
  friend bool operator==(const DnsRule&, const DnsRule&) = default;
};

// Rules in document order; names are unique (the document cannot repeat a key in one table).
struct DnsRules {
  std::vector<DnsRule> entries;

  const DnsRuleValueNew* find(std::string_view name) const;
  bool empty() const { return entries.empty(); }
  std::size_t size() const { return entries.size(); }
  friend bool operator==(const DnsRules&, const DnsRules&) = default;
};

// `when` of a proxy rule; every condition is one text, absent unless given.
struct ProxyRuleCondition {
  std::optional<std::string> domain;
  std::optional<std::string> ip_cidr;
  std::optional<std::string> geosite;
  std::optional<std::string> geoip;
  std::optional<std::string> src;
  std::optional<std::string> port;
  std::optional<std::string> inbound;
  std::optional<std::string> alpn;
  friend bool operator==(const ProxyRuleCondition&, const ProxyRuleCondition&) = default;
};

struct ProxyRule {
  std::optional<ProxyRuleCondition> when;
  bool reject = false;
  bool direct = false;
  std::string to;  // exactly as written; an empty text is no target
  std::optional<bool> resolve_ip;
  friend bool operator==(const ProxyRule&, const ProxyRule&) = default;
};

// Readers of the DNS rules. A rule value may take one of three shapes; each is tried in turn on the
// same value and, when none fits, the one error is "data did not match any variant of untagged enum
// DnsRuleValueNew": what was wrong inside the rule is not reported.
formats::record::Result<DnsRules> deserialize_dns_rules(const formats::Value& value);
formats::record::Result<DnsRuleValueNew> deserialize_dns_rule_value(const formats::Value& value);
formats::record::Result<DnsRuleConfig> deserialize_dns_rule_config_content(const formats::Value& value);
formats::record::Result<DnsRuleCondition> deserialize_dns_rule_condition_content(const formats::Value& value);
// `to`: one text (a list of one) or a list of texts.
formats::record::Result<std::vector<std::string>> deserialize_string_or_vec(const formats::Value& value);

// Readers of the proxy rules: a table by key, an array by position.
formats::record::Result<ProxyRule> deserialize_proxy_rule(const formats::Value& value);
formats::record::Result<ProxyRule> visit_proxy_rule_table(const formats::Value& value);
formats::record::Result<ProxyRule> visit_proxy_rule_array(const formats::Value& value);
formats::record::Result<ProxyRuleCondition> deserialize_proxy_rule_condition(const formats::Value& value);
formats::record::Result<ProxyRuleCondition> visit_proxy_rule_condition_table(const formats::Value& value);
formats::record::Result<ProxyRuleCondition> visit_proxy_rule_condition_array(const formats::Value& value);

}  // namespace trovane::config
