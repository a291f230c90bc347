/*
 * Turns a parsed document value into the ProxyConfig tree and compares upstream settings by
 * content. Each struct has a constexpr record table that binds every key to a member and a reader,
 * and record::read walks that table. Nested tables use the deserialize_* functions of this file,
 * so deserialize_proxy_config descends through routing, outbound and health-check records. The
 * enumeration tables serve both reading and the *_name functions. same_value_content backs
 * UpstreamConfig's equality, so two upstreams whose settings differ only in key order or date-time
 * spelling compare equal.
 */
#include "config/proxy_config.hpp"

#include <algorithm>

#include "commons/unicode.hpp"
#include "config/key_names.hpp"
#include "config/traffic_values.hpp"
#include "formats/record/enumeration.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"

namespace trovane::config {

namespace record = formats::record;
using formats::Value;
using formats::ValueKind;

namespace {

// Names read for the routing mode; proxy_routing_mode_name looks up its text in this same table,
// so renaming an entry changes both what documents must say and what messages show.
constexpr record::Enumeration<ProxyRoutingMode, 4> kProxyRoutingMode{{{
    {"rules", ProxyRoutingMode::Rules},
    {"direct", ProxyRoutingMode::Direct},
    {"reject", ProxyRoutingMode::Reject},
    {"upstream", ProxyRoutingMode::Upstream},
}}};

constexpr record::Enumeration<ResolveForIpRules, 3> kResolveForIpRules{{{
    {"always", ResolveForIpRules::Always},
    {"on_demand", ResolveForIpRules::OnDemand},
    {"never", ResolveForIpRules::Never},
}}};

constexpr record::Enumeration<PoolStrategy, 2> kPoolStrategy{{{
    {"hash", PoolStrategy::Hash},
    {"round_robin", PoolStrategy::RoundRobin},
}}};

// Protocol types compare case-insensitively everywhere after reading, so they are stored in the
// Unicode full lower-case form once, here.
record::Result<std::string> read_lower_case_string(const Value& v) {
  // A read failure passes through unchanged with the reader's error; only a successfully read
  // string is lower-cased.
  auto text = record::read_string(v);
  if (!text) return text;
  // Full Unicode lower-casing, not ASCII only: a type written "SOCKS5" is stored as "socks5" and
  // so equals "socks5" written elsewhere.
  return commons::unicode_lower(*text);
}

// The upstream's own settings are kept as the raw value of whatever kind was written, so this
// reader never fails; UpstreamConfig's equality compares the kept value with same_value_content.
record::Result<Value> read_any_value(const Value& v) { return v; }

// All four keys are read with record::defaulted and none with required; the member initializers in
// the header (120 s interval, 5 s timeout, disabled) are the values the struct starts with.
constexpr record::Record<GlobalHealthCheckConfig, 4> kGlobalHealthRecord{
    "struct GlobalHealthCheckConfig",
    {{
        record::defaulted<&GlobalHealthCheckConfig::enabled, &record::read_bool>("enabled"),
        record::defaulted<&GlobalHealthCheckConfig::interval_secs, &record::read_u64>("interval_secs"),
        record::defaulted<&GlobalHealthCheckConfig::url, &record::read_string>("url"),
        record::defaulted<&GlobalHealthCheckConfig::timeout_secs, &record::read_u64>("timeout_secs"),
    }}};

// url and timeout_secs fill std::optional members, so a consumer can tell a value not written for
// this upstream from one that was; disabled is a plain flag.
constexpr record::Record<UpstreamHealthCheckConfig, 3> kUpstreamHealthRecord{
    "struct UpstreamHealthCheckConfig",
    {{
        record::optional<&UpstreamHealthCheckConfig::url, &record::read_string>("url"),
        record::optional<&UpstreamHealthCheckConfig::timeout_secs, &record::read_u64>("timeout_secs"),
        record::defaulted<&UpstreamHealthCheckConfig::disabled, &record::read_bool>("disabled"),
    }}};

// type, name and config are required. type goes through read_lower_case_string, while name is kept
// as written because find_target in rule_checks.cpp matches rule targets against it byte for byte.
constexpr record::Record<UpstreamConfig, 4> kUpstreamRecord{
    "struct UpstreamConfig",
    {{
        record::required<&UpstreamConfig::type, &read_lower_case_string>("type"),
        record::required<&UpstreamConfig::name, &record::read_string>("name"),
        record::required<&UpstreamConfig::config, &read_any_value>("config"),
        record::defaulted<&UpstreamConfig::health_check, &deserialize_upstream_health_check_config>("health_check"),
    }}};

// members is read as a list of strings; strategy starts at Hash, the struct's initializer.
constexpr record::Record<PoolConfig, 3> kPoolRecord{
    "struct PoolConfig",
    {{
        record::required<&PoolConfig::name, &record::read_string>("name"),
        record::required<&PoolConfig::members, &read_string_list>("members"),
        record::defaulted<&PoolConfig::strategy, &deserialize_pool_strategy>("strategy"),
    }}};

// The enum members are read through this file's deserialize_* wrappers so the record can take a
// reader function pointer; upstream stays a std::optional.
constexpr record::Record<ProxyRoutingConfig, 4> kRoutingRecord{
    "struct ProxyRoutingConfig",
    {{
        record::defaulted<&ProxyRoutingConfig::mode, &deserialize_proxy_routing_mode>("mode"),
        record::optional<&ProxyRoutingConfig::upstream, &record::read_string>("upstream"),
        record::defaulted<&ProxyRoutingConfig::resolve_for_ip_rules, &deserialize_resolve_for_ip_rules>(
            "resolve_for_ip_rules"),
        record::defaulted<&ProxyRoutingConfig::rule_match_cache_size, &record::read_u64>("rule_match_cache_size"),
    }}};

constexpr record::Record<ProxyTlsConfig, 1> kTlsRecord{
    "struct ProxyTlsConfig",
    {{
        record::defaulted<&ProxyTlsConfig::allow_invalid_certs, &record::read_bool>("allow_invalid_certs"),
    }}};

constexpr record::Record<HttpPoolConfig, 3> kHttpPoolRecord{
    "struct HttpPoolConfig",
    {{
        record::defaulted<&HttpPoolConfig::max_idle_per_upstream, &record::read_usize>("max_idle_per_upstream"),
        record::defaulted<&HttpPoolConfig::idle_timeout_secs, &record::read_u64>("idle_timeout_secs"),
        record::defaulted<&HttpPoolConfig::max_hosts, &record::read_usize>("max_hosts"),
    }}};

// Each nested table is read by the deserialize_* function of its own struct, defined below.
constexpr record::Record<ProxyOutboundConfig, 2> kOutboundRecord{
    "struct ProxyOutboundConfig",
    {{
        record::defaulted<&ProxyOutboundConfig::tls, &deserialize_proxy_tls_config>("tls"),
        record::defaulted<&ProxyOutboundConfig::http_pool, &deserialize_http_pool_config>("http_pool"),
    }}};

// The section's top record: the three lists are read element by element with read_list, and
// routing, outbound and health settings through their own records.
constexpr record::Record<ProxyConfig, 6> kProxyRecord{
    "struct ProxyConfig",
    {{
        record::defaulted<&ProxyConfig::upstreams, &deserialize_upstreams>("upstreams"),
        record::defaulted<&ProxyConfig::pools, &deserialize_pools>("pools"),
        record::defaulted<&ProxyConfig::rules, &deserialize_proxy_rules>("rules"),
        record::defaulted<&ProxyConfig::routing, &deserialize_proxy_routing_config>("routing"),
        record::defaulted<&ProxyConfig::outbound, &deserialize_proxy_outbound_config>("outbound"),
        record::defaulted<&ProxyConfig::upstream_health, &deserialize_global_health_check_config>("upstream_health"),
    }}};

}  // namespace

namespace {

// A date-time as its instant or wall time, not its spelling: the separator may be written "T",
// "t" or a blank and the UTC mark "Z" or "z", and fractional seconds count to the nanosecond, so
// "07:32:00.500" and "07:32:00.5" are the same time. An offset of "+00:00" stays distinct from "Z".
std::string datetime_content(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // A '.' starts a fraction: its digits are cut to nine and trailing zeros dropped, so ".500"
    // and ".5" both become ".5" and ".000" disappears together with its dot. Digits past the ninth
    // are skipped, not rounded.
    if (c == '.') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      // The length is the count of digits after the dot, capped at nine; with no digits at all the
      // view is empty and nothing is written.
      std::string_view digits = text.substr(i + 1, std::min<std::size_t>(end - i - 1, 9));
      while (!digits.empty() && digits.back() == '0') digits.remove_suffix(1);
      if (!digits.empty()) {
        out += '.';
        out += digits;
      }
      // Jumps past every digit read, including those beyond the ninth, so the loop resumes on the
      // character after the fraction.
      i = end;
      continue;
    }
    // Every other character is copied, with 't' and ' ' turned into 'T' and 'z' into 'Z'. This
    // applies across the whole text, so "07:32:00.50z" becomes "07:32:00.5Z".
    out += c == 't' || c == ' ' ? 'T' : c == 'z' ? 'Z' : c;
    ++i;
  }
  return out;
}

// A table is a map: the order in which its keys were written is not part of its content.
bool same_table_content(const Value& a, const Value& b) {
  // Different sizes differ at once; this also keeps the paired walk below inside both vectors.
  if (a.entries.size() != b.entries.size()) return false;
  // Sorting pointers by key leaves the tables untouched; after sorting, equal content means equal
  // keys at equal positions.
  auto by_key = [](const Value& table) {
    std::vector<const formats::Entry*> sorted;
    sorted.reserve(table.entries.size());
    for (const formats::Entry& e : table.entries) sorted.push_back(&e);
    std::ranges::sort(sorted, {}, &formats::Entry::key);
    return sorted;
  };
  const auto left = by_key(a);
  const auto right = by_key(b);
  for (std::size_t i = 0; i < left.size(); ++i) {
    // Values are compared recursively, so nested tables are also free of key order.
    if (left[i]->key != right[i]->key || !same_value_content(left[i]->value, right[i]->value)) return false;
  }
  return true;
}

}  // namespace

bool same_value_content(const Value& a, const Value& b) {
  // Kinds must match first: an integer 1 and a float 1.0 are different content.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ValueKind::String: return a.text == b.text;
    case ValueKind::Integer: return a.integer == b.integer;
    // Compared by value so that 1.0 and 1.00 agree; NaN differs from itself, as a changed value.
    case ValueKind::Float: return a.floating == b.floating;
    case ValueKind::Boolean: return a.boolean == b.boolean;
    case ValueKind::Datetime:
      // A date-time equals another only with the same datetime_kind, whatever the normalized text.
      return a.datetime_kind == b.datetime_kind && datetime_content(a.text) == datetime_content(b.text);
    case ValueKind::Array:
      // Arrays are ordered: the same items in another order differ.
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!same_value_content(a.items[i], b.items[i])) return false;
      }
      return true;
    case ValueKind::Table: return same_table_content(a, b);
    // A kind not listed above compares equal once both kinds match.
    default: return true;
  }
}

bool operator==(const UpstreamConfig& a, const UpstreamConfig& b) {
  // type is lower-cased when read, so the plain string compare here ignores case in effect;
  // health_check uses its defaulted ==.
  return a.type == b.type && a.name == b.name && same_value_content(a.config, b.config) &&
         a.health_check == b.health_check;
}

// The reverse lookup in the tables used for reading, so the printed names are the names a document
// accepts.
std::string_view proxy_routing_mode_name(ProxyRoutingMode mode) { return record::enum_name(kProxyRoutingMode, mode); }
std::string_view resolve_for_ip_rules_name(ResolveForIpRules value) {
  return record::enum_name(kResolveForIpRules, value);
}
std::string_view pool_strategy_name(PoolStrategy strategy) { return record::enum_name(kPoolStrategy, strategy); }

// Walks kProxyRecord; each nested key calls one of the readers below.
record::Result<ProxyConfig> deserialize_proxy_config(const Value& value) { return record::read(kProxyRecord, value); }

record::Result<ProxyRoutingConfig> deserialize_proxy_routing_config(const Value& value) {
  return record::read(kRoutingRecord, value);
}

// Maps a document name to its enum value through kProxyRoutingMode, the table the name function
// also uses.
record::Result<ProxyRoutingMode> deserialize_proxy_routing_mode(const Value& value) {
  return record::read_enum(kProxyRoutingMode, value);
}

record::Result<ResolveForIpRules> deserialize_resolve_for_ip_rules(const Value& value) {
  return record::read_enum(kResolveForIpRules, value);
}

record::Result<UpstreamConfig> deserialize_upstream_config(const Value& value) {
  return record::read(kUpstreamRecord, value);
}

record::Result<PoolConfig> deserialize_pool_config(const Value& value) { return record::read(kPoolRecord, value); }

record::Result<PoolStrategy> deserialize_pool_strategy(const Value& value) {
  return record::read_enum(kPoolStrategy, value);
}

record::Result<std::vector<UpstreamConfig>> deserialize_upstreams(const Value& value) {
  // Each element of the list goes through deserialize_upstream_config.
  return record::read_list<&deserialize_upstream_config>(value);
}

record::Result<std::vector<PoolConfig>> deserialize_pools(const Value& value) {
  return record::read_list<&deserialize_pool_config>(value);
}

record::Result<std::vector<ProxyRule>> deserialize_proxy_rules(const Value& value) {
  // Rule elements use deserialize_proxy_rule, declared in rules.hpp; they are validated separately
  // in rule_checks.cpp.
  return record::read_list<&deserialize_proxy_rule>(value);
}

record::Result<GlobalHealthCheckConfig> deserialize_global_health_check_config(const Value& value) {
  return record::read(kGlobalHealthRecord, value);
}

record::Result<UpstreamHealthCheckConfig> deserialize_upstream_health_check_config(const Value& value) {
  return record::read(kUpstreamHealthRecord, value);
}

record::Result<ProxyOutboundConfig> deserialize_proxy_outbound_config(const Value& value) {
  return record::read(kOutboundRecord, value);
}

record::Result<ProxyTlsConfig> deserialize_proxy_tls_config(const Value& value) {
  return record::read(kTlsRecord, value);
}

record::Result<HttpPoolConfig> deserialize_http_pool_config(const Value& value) {
  return record::read(kHttpPoolRecord, value);
}

template <>
formats::record::RecordDesc record_of<ProxyConfig>() {
  // The record_of specializations expose the same tables that reading uses, so a listing of the
  // keys cannot drift from what is actually read.
  return kProxyRecord.desc();
}
template <>
formats::record::RecordDesc record_of<ProxyRoutingConfig>() {
  return kRoutingRecord.desc();
}
template <>
formats::record::RecordDesc record_of<ProxyTlsConfig>() {
  return kTlsRecord.desc();
}
template <>
formats::record::RecordDesc record_of<ProxyOutboundConfig>() {
  return kOutboundRecord.desc();
}

}  // namespace trovane::config
