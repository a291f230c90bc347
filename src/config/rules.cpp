/*
 * Reads the `dns.rules` and `proxy.rules` parts of a parsed document into the structs of rules.hpp
 * through declarative record layouts. Each DNS rule value goes through
 * `deserialize_dns_rule_value`, which tries a bare text, then one full body, then a list of
 * bodies; a full body reads its `when` and `to` through the condition and string-or-list readers
 * below. `deserialize_dns_rules` walks the table in document order, stops at the first bad rule
 * and tags the error with the rule's name and a span. Proxy rules and their conditions are read by
 * key or by position, each through one record.
 */
#include "config/rules.hpp"

#include <unordered_set>

#include "config/address_readers.hpp"
#include "config/traffic_values.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"
#include "formats/record/untagged.hpp"

namespace trovane::config {

namespace record = formats::record;
using formats::Value;
using formats::ValueKind;

namespace {

// Rule bodies are tried against several shapes, so their positional forms refuse surplus
// elements: an over-long array must fail this shape and fall through to the next.
constexpr record::Record<DnsRuleCondition, 1> kDnsRuleConditionRecord{
    "struct DnsRuleCondition",
    {{
        record::optional<&DnsRuleCondition::src, &record::read_string>("src"),
    }},
    record::UnknownKeys::Reject,
    record::SurplusElements::Reject};

// Unknown keys and surplus positional elements are refused, so a table with a stray key fails this
// shape inside `deserialize_dns_rule_value`; an absent `reject` stays at its default and the other
// fields stay empty.
constexpr record::Record<DnsRuleConfig, 6> kDnsRuleConfigRecord{
    "struct DnsRuleConfig",
    {{
        record::optional<&DnsRuleConfig::when, &deserialize_dns_rule_condition_content>("when"),
        record::defaulted<&DnsRuleConfig::reject, &record::read_bool>("reject"),
        record::optional<&DnsRuleConfig::host, &read_ip_address>("host"),
        record::optional<&DnsRuleConfig::to, &deserialize_string_or_vec>("to"),
        record::optional<&DnsRuleConfig::via, &record::read_string>("via"),
        record::optional<&DnsRuleConfig::rewrite, &record::read_string>("rewrite"),
    }},
    record::UnknownKeys::Reject,
    record::SurplusElements::Reject};

// Unlike the two DNS records above, no unknown-key or surplus-element policy is given, so the
// record's own defaults apply; every condition is kept as the text written.
constexpr record::Record<ProxyRuleCondition, 8> kProxyRuleConditionRecord{
    "struct ProxyRuleCondition",
    {{
        record::optional<&ProxyRuleCondition::domain, &record::read_string>("domain"),
        record::optional<&ProxyRuleCondition::ip_cidr, &record::read_string>("ip_cidr"),
        record::optional<&ProxyRuleCondition::geosite, &record::read_string>("geosite"),
        record::optional<&ProxyRuleCondition::geoip, &record::read_string>("geoip"),
        record::optional<&ProxyRuleCondition::src, &record::read_string>("src"),
        record::optional<&ProxyRuleCondition::port, &record::read_string>("port"),
        record::optional<&ProxyRuleCondition::inbound, &record::read_string>("inbound"),
        record::optional<&ProxyRuleCondition::alpn, &record::read_string>("alpn"),
    }}};

// `to` is defaulted, so an absent target reads as an empty text, while `resolve_ip` is optional so
// that absent and false stay distinct.
constexpr record::Record<ProxyRule, 5> kProxyRuleRecord{
    "struct ProxyRule",
    {{
        record::optional<&ProxyRule::when, &deserialize_proxy_rule_condition>("when"),
        record::defaulted<&ProxyRule::reject, &record::read_bool>("reject"),
        record::defaulted<&ProxyRule::direct, &record::read_bool>("direct"),
        record::defaulted<&ProxyRule::to, &record::read_string>("to"),
        record::optional<&ProxyRule::resolve_ip, &record::read_bool>("resolve_ip"),
    }}};

// Lets `to = "a"` read the same as `to = ["a"]`: the one text becomes a list of one; a non-text
// value fails this alternative with the string reader's error.
record::Result<std::vector<std::string>> string_as_list(const Value& v) {
  auto text = record::read_string(v);
  if (!text) return std::unexpected(std::move(text).error());
  return std::vector<std::string>{std::move(*text)};
}

record::Result<DnsRuleValueNew> rule_shorthand(const Value& v) {
  auto text = record::read_string(v);
  if (!text) return std::unexpected(std::move(text).error());
  return DnsRuleValueNew{std::move(*text)};
}

record::Result<DnsRuleValueNew> rule_full(const Value& v) {
  auto body = deserialize_dns_rule_config_content(v);
  if (!body) return std::unexpected(std::move(body).error());
  return DnsRuleValueNew{std::move(*body)};
}

// One element that is no valid body fails the whole list alternative.
record::Result<DnsRuleValueNew> rule_full_list(const Value& v) {
  auto bodies = record::read_list<&deserialize_dns_rule_config_content>(v);
  if (!bodies) return std::unexpected(std::move(bodies).error());
  return DnsRuleValueNew{std::move(*bodies)};
}

}  // namespace

// Linear scan in document order; the pointer refers into `entries` and is null for an unknown
// name, and it becomes invalid once `entries` grows.
const DnsRuleValueNew* DnsRules::find(std::string_view name) const {
  for (const DnsRule& rule : entries) {
    if (rule.name == name) return &rule.value;
  }
  return nullptr;
}

record::Result<DnsRules> deserialize_dns_rules(const Value& value) {
  record::ReadError err;
  if (!record::check_map(value, err)) {
    err.set_span_if_none(value);
    return std::unexpected(std::move(err));
  }
  DnsRules rules;
  // Names seen so far, for the duplicate guard: rule tables run to tens of thousands of names, so
  // the guard must not rescan the rules already read.
  std::unordered_set<std::string_view> names;
  // Rules keep document order: the first rule written is the first one held.
  auto visit = [&](std::string_view name, const formats::Span& key_span, const Value& item) -> bool {
    // A failing rule gets the item's own span, or the key's when the item has none, and its name
    // goes in front of the error path so the message names the rule.
    auto rule = deserialize_dns_rule_value(item);
    if (!rule) {
      err = std::move(rule).error();
      err.set_span_if_none(item.has_span ? item.span : key_span);
      err.push_key_front(name);
      return false;
    }
    // The parsers refuse a repeated key in one table; guarded all the same.
    if (!names.insert(name).second) {
      err = record::errors::duplicate_field(name);
      err.set_span_if_none(key_span);
      return false;
    }
    // The set holds views of the document's keys, so the stored name is copied into its own
    // string.
    rules.entries.push_back(DnsRule{std::string(name), std::move(*rule)});
    return true;
  };
  // A datetime value passes the map check and is read as a single rule under
  // `record::kDatetimeKey`, its content given as text.
  if (value.kind == ValueKind::Datetime) {
    if (!visit(record::kDatetimeKey, value.span, record::detail::datetime_as_string(value))) {
      return std::unexpected(std::move(err));
    }
    return rules;
  }
  // The first failing rule ends the read; no partial set of rules is returned.
  for (const formats::Entry& entry : value.entries) {
    if (!visit(entry.key, entry.key_span, entry.value)) return std::unexpected(std::move(err));
  }
  return rules;
}

// Alternatives are tried in this order and the first that reads wins, so an array that fits the
// positional body form is taken as one body before the list form is tried.
record::Result<DnsRuleValueNew> deserialize_dns_rule_value(const Value& value) {
  return record::read_untagged<DnsRuleValueNew, &rule_shorthand, &rule_full, &rule_full_list>(value,
                                                                                             "DnsRuleValueNew");
}

record::Result<DnsRuleConfig> deserialize_dns_rule_config_content(const Value& value) {
  return record::read(kDnsRuleConfigRecord, value);
}

record::Result<DnsRuleCondition> deserialize_dns_rule_condition_content(const Value& value) {
  return record::read(kDnsRuleConditionRecord, value);
}

record::Result<std::vector<std::string>> deserialize_string_or_vec(const Value& value) {
  return record::read_untagged<std::vector<std::string>, &string_as_list, &read_string_list>(value,
                                                                                          "StringOrVec");
}

// The `visit_` readers below use the table-only and array-only entry points of the same record.
record::Result<ProxyRule> deserialize_proxy_rule(const Value& value) { return record::read(kProxyRuleRecord, value); }

record::Result<ProxyRule> visit_proxy_rule_table(const Value& value) {
  return record::read_table(kProxyRuleRecord, value);
}

record::Result<ProxyRule> visit_proxy_rule_array(const Value& value) {
  return record::read_array(kProxyRuleRecord, value);
}

record::Result<ProxyRuleCondition> deserialize_proxy_rule_condition(const Value& value) {
  return record::read(kProxyRuleConditionRecord, value);
}

record::Result<ProxyRuleCondition> visit_proxy_rule_condition_table(const Value& value) {
  return record::read_table(kProxyRuleConditionRecord, value);
}

record::Result<ProxyRuleCondition> visit_proxy_rule_condition_array(const Value& value) {
  return record::read_array(kProxyRuleConditionRecord, value);
}

}  // namespace trovane::config
