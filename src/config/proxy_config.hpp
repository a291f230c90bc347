#pragma once

// The `proxy` section: upstreams and pools, routing rules, the global routing policy, outbound
// connection settings and upstream health checks. This executable has no proxy: it reads,
// validates and compares these values, and routes no traffic with them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/rules.hpp"
#include "formats/record/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

// A plain-HTTP endpoint that answers every request with status 204.
inline constexpr std::string_view kDefaultHealthProbeUrl = "http://www.gstatic.com/generate_204";

struct GlobalHealthCheckConfig {
  bool enabled = false;
  std::uint64_t interval_secs = 120;
  std::string url{kDefaultHealthProbeUrl};
  std::uint64_t timeout_secs = 5;
  friend bool operator==(const GlobalHealthCheckConfig&, const GlobalHealthCheckConfig&) = default;
};

struct UpstreamHealthCheckConfig {
  std::optional<std::string> url;
  std::optional<std::uint64_t> timeout_secs;
  bool disabled = false;
  friend bool operator==(const UpstreamHealthCheckConfig&, const UpstreamHealthCheckConfig&) = default;
};

struct UpstreamConfig {
  std::string type;  // lower-cased when read
  std::string name;  // exactly as written
  // The protocol's own settings, kept as read and never interpreted here.
  formats::Value config;
  UpstreamHealthCheckConfig health_check;
  // Compares `config` by content: where a value stood in its document, the order of a table's keys
  // and the spelling of a date-time do not matter.
  friend bool operator==(const UpstreamConfig& a, const UpstreamConfig& b);
};

enum class PoolStrategy : std::uint8_t { Hash, RoundRobin };

struct PoolConfig {
  std::string name;
  std::vector<std::string> members;
  PoolStrategy strategy = PoolStrategy::Hash;
  friend bool operator==(const PoolConfig&, const PoolConfig&) = default;
};

enum class ProxyRoutingMode : std::uint8_t { Rules, Direct, Reject, Upstream };
enum class ResolveForIpRules : std::uint8_t { Always, OnDemand, Never };

struct ProxyRoutingConfig {
  ProxyRoutingMode mode = ProxyRoutingMode::Rules;
  std::optional<std::string> upstream;  // exactly as written
  ResolveForIpRules resolve_for_ip_rules = ResolveForIpRules::Always;
  std::uint64_t rule_match_cache_size = 10000;
  friend bool operator==(const ProxyRoutingConfig&, const ProxyRoutingConfig&) = default;
};

struct ProxyTlsConfig {
  bool allow_invalid_certs = false;
  friend bool operator==(const ProxyTlsConfig&, const ProxyTlsConfig&) = default;
};

struct HttpPoolConfig {
  std::size_t max_idle_per_upstream = 32;
  std::uint64_t idle_timeout_secs = 30;
  std::size_t max_hosts = 1024;
  friend bool operator==(const HttpPoolConfig&, const HttpPoolConfig&) = default;
};

struct ProxyOutboundConfig {
  ProxyTlsConfig tls;
  HttpPoolConfig http_pool;
  friend bool operator==(const ProxyOutboundConfig&, const ProxyOutboundConfig&) = default;
};

struct ProxyConfig {
  std::vector<UpstreamConfig> upstreams;
  std::vector<PoolConfig> pools;
  std::vector<ProxyRule> rules;
  ProxyRoutingConfig routing;
  ProxyOutboundConfig outbound;
  GlobalHealthCheckConfig upstream_health;
  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

// The names written in documents, in declaration order.
std::string_view proxy_routing_mode_name(ProxyRoutingMode mode);
std::string_view resolve_for_ip_rules_name(ResolveForIpRules value);
std::string_view pool_strategy_name(PoolStrategy strategy);

// Each record reader reads a table by key and an array by position; anything else is refused with
// the record's description ("struct ProxyConfig", ...).
formats::record::Result<ProxyConfig> deserialize_proxy_config(const formats::Value& value);
formats::record::Result<ProxyRoutingConfig> deserialize_proxy_routing_config(const formats::Value& value);
formats::record::Result<ProxyRoutingMode> deserialize_proxy_routing_mode(const formats::Value& value);
formats::record::Result<ResolveForIpRules> deserialize_resolve_for_ip_rules(const formats::Value& value);

formats::record::Result<UpstreamConfig> deserialize_upstream_config(const formats::Value& value);
formats::record::Result<PoolConfig> deserialize_pool_config(const formats::Value& value);
formats::record::Result<PoolStrategy> deserialize_pool_strategy(const formats::Value& value);
// The lists of `proxy.upstreams` and `proxy.pools`, in document order.
formats::record::Result<std::vector<UpstreamConfig>> deserialize_upstreams(const formats::Value& value);
formats::record::Result<std::vector<PoolConfig>> deserialize_pools(const formats::Value& value);
formats::record::Result<std::vector<ProxyRule>> deserialize_proxy_rules(const formats::Value& value);

formats::record::Result<GlobalHealthCheckConfig> deserialize_global_health_check_config(const formats::Value& value);
formats::record::Result<UpstreamHealthCheckConfig> deserialize_upstream_health_check_config(
    const formats::Value& value);

formats::record::Result<ProxyOutboundConfig> deserialize_proxy_outbound_config(const formats::Value& value);
formats::record::Result<ProxyTlsConfig> deserialize_proxy_tls_config(const formats::Value& value);
formats::record::Result<HttpPoolConfig> deserialize_http_pool_config(const formats::Value& value);

// Whether two values hold the same content, wherever they stood in their documents and in
// whatever order a table's keys were written.
bool same_value_content(const formats::Value& a, const formats::Value& b);

}  // namespace trovane::config
