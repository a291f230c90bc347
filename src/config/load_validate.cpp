/*
 * Checks a configuration that the readers accepted, section by section, and reports the first
 * broken rule as one message. validate_config fixes the order: version, the DNS, proxy and admin
 * listeners, bootstrap servers and the default DNS rule. Then come proxy upstream names, health
 * bounds, pools and routing, proxy rules, then the underlay, admin, tun, tracing, memory pressure,
 * timeouts and mesh sections, and last the ban on mesh upstreams. An earlier failure therefore
 * hides any later one. Helpers find upstreams and pools by linear search over the config's
 * vectors, and values quoted in messages pass through the redaction helpers first.
 */
#include "config/load_validate.hpp"

#include <fmt/format.h>

#include <set>

#include "commons/net/ip_network.hpp"
#include "commons/text.hpp"
#include "commons/unicode.hpp"
#include "config/address_readers.hpp"
#include "config/load_section_checks.hpp"
#include "config/rule_checks.hpp"

namespace trovane::config {

namespace {

// Shared wording for a bind address that fails to parse, so the DNS, proxy and admin messages end
// the same way.
constexpr std::string_view kSocketSyntax = "invalid socket address syntax";

// White space is any code point with the Unicode property, as in the rule checks: a name of
// no-break or ideographic spaces is as blank as one of ASCII spaces.
bool blank(std::string_view s) { return commons::unicode_trim(s).empty(); }
// Compares lengths before and after trimming: " dns" trims to "dns", 3 against 4, so it has
// surrounding space.
bool has_surrounding_space(std::string_view s) { return commons::unicode_trim(s).size() != s.size(); }

// A path is shown as written unless it carries a scheme, userinfo, query or fragment: a plain
// path is no secret, but the redaction of rule values would hide it all the same.
std::string shown_path(std::string_view path) {
  return commons::debug_quote(redact_if_sensitive(path));
}

// Only syntax is checked here; only the admin listener rejects port 0 explicitly. The label gets
// ".bind_addr" appended, so callers pass the section path.
CheckResult check_socket(std::string_view label, std::string_view value) {
  if (commons::net::parse_socket_address(value)) return std::nullopt;
  return fmt::format("{}.bind_addr '{}' is not a valid socket address: {}", label, redact_rule_value(value),
                     kSocketSyntax);
}

// "{} must be at least 1" / "{} must be at most {}, got {}".
CheckResult check_bound(std::string_view key, std::uint64_t value, std::uint64_t max) {
  // Both ends are inclusive and 1 is checked before max: for a max of 86400, 0 and 86401 fail
  // while 1 and 86400 pass.
  if (value < 1) return fmt::format("{} must be at least 1", key);
  if (value > max) return fmt::format("{} must be at most {}, got {}", key, max, value);
  return std::nullopt;
}

// A present dot or doh block is checked even when its own enabled flag is false, so a disabled TLS
// listener still needs a valid bind address and non-blank certificate and key paths. The
// enabled-flag dependencies are checked only after every shape passes.
CheckResult check_dns_listener(const DnsListenersConfig& dns) {
  if (auto e = check_socket("listeners.dns", dns.bind_addr)) return e;
  if (dns.concurrent_limit == 0) return "listeners.dns.concurrent_limit must not be 0";
  // 512 and 65535 are both accepted.
  if (dns.max_stream_message_size < 512 || dns.max_stream_message_size > 65535) {
    return fmt::format("listeners.dns.max_stream_message_size must be in {}..={}, got {}", 512, 65535,
                       dns.max_stream_message_size);
  }
  // Rate-limit fields are checked only when the table is present; each of the three must be
  // non-zero.
  if (dns.rate_limit) {
    if (dns.rate_limit->max_requests == 0) return "listeners.dns.rate_limit.max_requests must not be 0";
    if (dns.rate_limit->window_ms == 0) return "listeners.dns.rate_limit.window_ms must not be 0";
    if (dns.rate_limit->max_entries == 0) return "listeners.dns.rate_limit.max_entries must not be 0";
  }
  if (dns.dot) {
    if (auto e = validate_dns_tls_listener("listeners.dns.dot", dns.dot->bind_addr, dns.dot->cert_path, dns.dot->key_path)) {
      return e;
    }
  }
  if (dns.doh) {
    if (auto e = validate_dns_tls_listener("listeners.dns.doh", dns.doh->bind_addr, dns.doh->cert_path, dns.doh->key_path)) {
      return e;
    }
    const std::string& path = dns.doh->path;
    // The order decides the message: "  " is reported as empty, " /dns-query" as having
    // whitespace, and "dns-query" as missing its leading slash.
    if (blank(path)) return "listeners.dns.doh.path must not be empty";
    if (has_surrounding_space(path)) {
      return fmt::format("listeners.dns.doh.path must not have leading/trailing whitespace, got {}", shown_path(path));
    }
    if (!path.starts_with('/')) return fmt::format("listeners.dns.doh.path must start with '/', got {}", shown_path(path));
  }
  if (!dns.enabled && dns.dot && dns.dot->enabled) {
    return "listeners.dns.dot.enabled = true requires listeners.dns.enabled = true";
  }
  if (!dns.enabled && dns.doh && dns.doh->enabled) {
    return "listeners.dns.doh.enabled = true requires listeners.dns.enabled = true";
  }
  return std::nullopt;
}

// The auth block is judged before any listener. The listeners are then tried in http, socks, mixed
// order, and an absent one is skipped.
CheckResult check_proxy_listeners(const ProxyListenersConfig& proxy) {
  if (proxy.auth) {
    if (auto e = validate_proxy_auth_config(*proxy.auth)) return e;
  }
  // Pointers to the optional members let one loop handle all three without copying them.
  const std::pair<std::string_view, const std::optional<ProxyTcpListenerConfig>*> listeners[] = {
      {"listeners.proxy.http", &proxy.http}, {"listeners.proxy.socks", &proxy.socks}, {"listeners.proxy.mixed", &proxy.mixed}};
  for (const auto& [label, listener] : listeners) {
    if (!*listener) continue;
    if (auto e = check_socket(label, (*listener)->bind_addr)) return e;
    if ((*listener)->concurrent_limit == 0) return fmt::format("{}.concurrent_limit must not be 0", label);
  }
  return std::nullopt;
}

bool is_loopback(const commons::net::IpAddress& ip) {
  if (ip.is_v4()) return (ip.v4_bits() >> 24) == 127;
  return ip.value() == 1;
}

// The address must parse and have a non-zero port even when the admin listener is disabled;
// loopback binding and an admin.auth table are demanded only when it is enabled.
CheckResult check_admin_listener(const Config& config) {
  const auto& admin = config.listeners.admin;
  auto addr = commons::net::parse_socket_address(admin.bind_addr);
  if (!addr) {
    return fmt::format("listeners.admin.bind_addr '{}' is not a valid socket address: {}",
                       redact_rule_value(admin.bind_addr), kSocketSyntax);
  }
  if (addr->port == 0) return "listeners.admin.bind_addr port must be in 1..=65535; port 0 is not allowed";
  if (admin.enabled) {
    if (!is_loopback(addr->ip)) return "listeners.admin.bind_addr must be loopback-only";
    // Both the admin table and its auth entry must exist; an admin table without auth fails the
    // same way as none.
    if (!config.admin || !config.admin->auth) {
      return "listeners.admin.enabled = true requires [admin.auth] with bearer token_hash";
    }
  }
  return std::nullopt;
}

bool is_bootstrap_server(std::string_view entry) {
  // Accepts "IP:Port" or a bare IP; a host name fails both parsers and is rejected by the caller.
  if (commons::net::parse_socket_address(entry)) return true;
  return commons::net::parse_ip_address(entry).has_value();
}

CheckResult check_upstreams(const ProxyConfig& proxy) {
  // The set holds views into the upstream names, which stay valid because the config outlives this
  // call.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < proxy.upstreams.size(); ++i) {
    const std::string& name = proxy.upstreams[i].name;
    if (blank(name)) return fmt::format("proxy.upstreams[{}].name must not be empty", i);
    if (has_surrounding_space(name)) {
      return fmt::format("proxy.upstreams[{}].name must not contain leading or trailing whitespace", i);
    }
    // Duplicates compare exactly; names with surrounding whitespace were already rejected, so no
    // padded copy of a name can slip past.
    if (!seen.insert(name).second) {
      return fmt::format("duplicate proxy.upstreams[*].name `{}` is not allowed", redact_if_sensitive(name));
    }
  }
  return std::nullopt;
}

CheckResult check_health_bounds(const ProxyConfig& proxy) {
  // The global interval is bounded to 1..=86400 seconds and the global timeout to 1..=3600.
  if (auto e = check_bound("proxy.upstream_health.interval_secs", proxy.upstream_health.interval_secs, 86400)) return e;
  if (auto e = check_bound("proxy.upstream_health.timeout_secs", proxy.upstream_health.timeout_secs, 3600)) return e;
  for (const auto& upstream : proxy.upstreams) {
    // A per-upstream timeout is bounded only when set, and the key in its message carries the
    // upstream's redacted name.
    if (!upstream.health_check.timeout_secs) continue;
    const std::string key =
        fmt::format("proxy.upstreams `{}`: health_check.timeout_secs", redact_if_sensitive(upstream.name));
    if (auto e = check_bound(key, *upstream.health_check.timeout_secs, 3600)) return e;
  }
  return std::nullopt;
}

// First match wins; check_upstreams runs earlier in validate_config and rejects duplicate names,
// so there is at most one.
const UpstreamConfig* find_upstream(const ProxyConfig& proxy, std::string_view name) {
  for (const auto& u : proxy.upstreams) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

bool has_pool(const ProxyConfig& proxy, std::string_view name) {
  for (const auto& p : proxy.pools) {
    if (p.name == name) return true;
  }
  return false;
}

// Per pool, in order: non-blank name, no surrounding whitespace, no clash with an upstream name,
// no duplicate pool name, and at least one member. Then per member: no duplicate, it must name an
// upstream, and it must share the protocol type of the first member's upstream.
CheckResult check_pools(const ProxyConfig& proxy) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < proxy.pools.size(); ++i) {
    const PoolConfig& pool = proxy.pools[i];
    if (blank(pool.name)) return fmt::format("proxy.pools[{}].name must not be empty", i);
    if (has_surrounding_space(pool.name)) {
      return fmt::format("proxy.pools[{}].name must not contain leading or trailing whitespace", i);
    }
    // Redacted once and reused by every message about this pool.
    const std::string name = redact_if_sensitive(pool.name);
    if (find_upstream(proxy, pool.name) != nullptr) {
      return fmt::format(
          "proxy.pools[{}].name `{}` conflicts with an upstream of the same name (pools and upstreams share one "
          "namespace)",
          i, name);
    }
    if (!seen.insert(pool.name).second) return fmt::format("duplicate proxy.pools[*].name `{}` is not allowed", name);
    if (pool.members.empty()) return fmt::format("proxy.pools[{}] (`{}`): members must not be empty", i, name);

    std::set<std::string_view> members;
    const UpstreamConfig* first = nullptr;
    for (const std::string& member : pool.members) {
      if (!members.insert(member).second) {
        return fmt::format("proxy.pools[{}] (`{}`): duplicate member `{}`", i, name, redact_if_sensitive(member));
      }
      const UpstreamConfig* upstream = find_upstream(proxy, member);
      if (upstream == nullptr) {
        // A member that names another pool gets an extra hint that members must be upstream names.
        return fmt::format("proxy.pools[{}] (`{}`): member `{}` does not match any proxy.upstreams[*].name{}", i,
                           name, redact_if_sensitive(member),
                           has_pool(proxy, member)
                               ? " (nested pools are not supported; members must be upstream names)"
                               : "");
      }
      // Set on the first iteration, after the first member was found, so first is never null at
      // the comparison and the first member is compared with itself.
      if (first == nullptr) {
        // The type every member must share is the one of the upstream named by the first member.
        first = find_upstream(proxy, pool.members.front());
      }
      // Types compare as exact strings, so a difference in case counts as a different type.
      if (upstream->type != first->type) {
        return fmt::format("proxy.pools[{}] (`{}`): members must share one protocol type, found both `{}` and `{}` (member `{}`)",
                           i, name, redact_if_sensitive(first->type), redact_if_sensitive(upstream->type),
                           redact_if_sensitive(member));
      }
    }
  }
  return std::nullopt;
}

CheckResult check_routing(const ProxyConfig& proxy) {
  const ProxyRoutingConfig& routing = proxy.routing;
  // In upstream mode the target must be present, non-blank and unpadded, and must name an upstream
  // or a pool; in any other mode it must be absent.
  if (routing.mode == ProxyRoutingMode::Upstream) {
    if (!routing.upstream) return "proxy.routing.upstream is required when proxy.routing.mode = \"upstream\"";
    const std::string& target = *routing.upstream;
    if (blank(target)) return "proxy.routing.upstream must not be empty when proxy.routing.mode = \"upstream\"";
    if (has_surrounding_space(target)) return "proxy.routing.upstream must not contain leading or trailing whitespace";
    if (find_upstream(proxy, target) == nullptr && !has_pool(proxy, target)) {
      return fmt::format("proxy.routing.upstream references non-existent upstream or pool `{}`",
                         redact_if_sensitive(target));
    }
    return std::nullopt;
  }
  if (routing.upstream) return "proxy.routing.upstream is only valid when proxy.routing.mode = \"upstream\"";
  return std::nullopt;
}

bool sets_target_condition(const ProxyRule& rule) {
  // Only domain, ip_cidr, geosite and geoip count; a rule with no when, or with only other
  // conditions, is validated here.
  if (!rule.when) return false;
  const ProxyRuleCondition& c = *rule.when;
  return c.domain || c.ip_cidr || c.geosite || c.geoip;
}

}  // namespace

CheckResult validate_dns_tls_listener(std::string_view label, std::string_view bind_addr, std::string_view cert_path,
                                      std::string_view key_path) {
  // Only the address syntax and non-blank paths are checked; the certificate and key files are not
  // opened.
  if (auto e = check_socket(label, bind_addr)) return e;
  if (blank(cert_path)) return fmt::format("{}.cert_path must not be empty", label);
  if (blank(key_path)) return fmt::format("{}.key_path must not be empty", label);
  return std::nullopt;
}

CheckResult validate_proxy_auth_config(const ProxyAuthConfig& auth) {
  // Blank means empty after Unicode trimming, so a password made only of spaces fails; surrounding
  // whitespace is not checked here.
  if (blank(auth.username)) return "listeners.proxy.auth.username must not be empty";
  if (blank(auth.password)) return "listeners.proxy.auth.password must not be empty";
  return std::nullopt;
}

CheckResult validate_underlay_config(const UnderlayConfig& underlay) {
  constexpr std::string_view name_only = "underlay.interface_name is only valid when underlay.mode = \"interface_name\"";
  constexpr std::string_view index_only = "underlay.interface_index is only valid when underlay.mode = \"interface_index\"";
  // The mode decides which of interface_name and interface_index may be set: neither for disabled,
  // host and auto-detect, and otherwise only the one named by the mode. A blank name under
  // interface_name mode is reported as missing.
  switch (underlay.mode) {
    case UnderlayMode::Disabled:
    case UnderlayMode::Host:
    case UnderlayMode::AutoDetect:
      if (underlay.interface_name) return std::string(name_only);
      if (underlay.interface_index) return std::string(index_only);
      return std::nullopt;
    case UnderlayMode::InterfaceName:
      if (!underlay.interface_name || blank(*underlay.interface_name)) {
        return "underlay.interface_name is required when underlay.mode = \"interface_name\"";
      }
      if (underlay.interface_index) return std::string(index_only);
      return std::nullopt;
    case UnderlayMode::InterfaceIndex:
      if (!underlay.interface_index) return "underlay.interface_index is required when underlay.mode = \"interface_index\"";
      if (underlay.interface_name) return std::string(name_only);
      return std::nullopt;
  }
  // Reached only for a mode outside the named ones, which passes.
  return std::nullopt;
}

CheckResult validate_admin_config(const AdminConfig& admin) {
  // Each of the four limits must be non-zero; no upper bounds are checked.
  if (admin.request_body_limit_bytes == 0) return "admin.request_body_limit_bytes must be greater than 0";
  if (admin.rate_limit_per_minute == 0) return "admin.rate_limit_per_minute must be greater than 0";
  if (admin.max_join_code_ttl_secs == 0) return "admin.max_join_code_ttl_secs must be greater than 0";
  if (admin.metrics_live.interval_ms == 0) return "admin.metrics_live.interval_ms must be greater than 0";
  return std::nullopt;
}

CheckResult validate_tracing_config(const TracingConfig& tracing) {
  // Ranges: capacity 1..=20000, history_capacity 0..=20000, flush_interval_ms 1..=10000,
  // max_batch_size 1..=1000.
  if (tracing.capacity == 0) return "tracing.capacity must not be 0";
  if (tracing.capacity > 20000) {
    return "tracing.capacity must not exceed 20000 (lower the value; rationale in docs/adr/request-tracing-v1.md D-7)";
  }
  if (tracing.history_capacity > 20000) {
    return "tracing.history_capacity must not exceed 20000 (see docs/adr/request-tracing-v1.md D-3/D-7)";
  }
  if (tracing.websocket.flush_interval_ms == 0) return "tracing.websocket.flush_interval_ms must not be 0";
  if (tracing.websocket.flush_interval_ms > 10000) return "tracing.websocket.flush_interval_ms must not exceed 10 seconds";
  if (tracing.websocket.max_batch_size == 0) return "tracing.websocket.max_batch_size must not be 0";
  if (tracing.websocket.max_batch_size > 1000) return "tracing.websocket.max_batch_size must not exceed 1000";
  return std::nullopt;
}

CheckResult validate_memory_pressure_config(const MemoryPressureConfig& memory) {
  // With all three at zero, memory pressure is off, and then even check_interval_ms is not
  // checked.
  if (memory.warning_bytes == 0 && memory.critical_bytes == 0 && memory.emergency_bytes == 0) return std::nullopt;
  const std::pair<std::string_view, std::uint64_t> all[] = {{"warning_bytes", memory.warning_bytes},
                                                            {"critical_bytes", memory.critical_bytes},
                                                            {"emergency_bytes", memory.emergency_bytes}};
  const std::pair<std::string_view, std::uint64_t>* previous = nullptr;
  // Zero thresholds are skipped, and each set one must exceed the previous set one. Warning 100,
  // critical 0, emergency 50 compares warning with emergency and fails with "warning_bytes (100)
  // must be less than emergency_bytes (50)".
  for (const auto& threshold : all) {
    if (threshold.second == 0) continue;
    if (previous != nullptr && !(previous->second < threshold.second)) {
      return fmt::format("memory_pressure: {} ({}) must be less than {} ({})", previous->first, previous->second,
                         threshold.first, threshold.second);
    }
    // previous points into the local array, which lives until the function returns.
    previous = &threshold;
  }
  if (memory.check_interval_ms == 0) return "memory_pressure.check_interval_ms must not be 0";
  return std::nullopt;
}

CheckResult validate_timeouts_config(const TimeoutConfig& timeouts) {
  // tunnel_idle_secs must lie in 1..=86400.
  if (timeouts.tunnel_idle_secs == 0) return "timeouts.tunnel_idle_secs must not be 0";
  if (timeouts.tunnel_idle_secs > 86400) {
    return fmt::format("timeouts.tunnel_idle_secs must be at most {}, got {}", 86400, timeouts.tunnel_idle_secs);
  }
  return std::nullopt;
}

CheckResult check_mesh_tun_consistency(const Config& config, const MeshConfig& mesh) {
  // Nothing to reconcile unless tun is present and enabled.
  if (!config.tun || !config.tun->enabled) return std::nullopt;
  auto pool = parse_ipv4_network_cidr(mesh.address_pool, "mesh.address_pool");
  if (!pool) return pool.error();
  const std::uint32_t pool_first = pool->address;
  const std::uint32_t pool_last = pool_first | (pool->prefix_len == 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> pool->prefix_len));
  for (const std::string& route_text : config.tun->routes) {
    auto route = commons::net::parse_ip_network(route_text);
    // Routes that fail to parse, and IPv6 routes, are skipped here.
    if (!route || !route->address().is_v4()) continue;
    const unsigned prefix = route->prefix_len();
    const std::uint32_t mask = prefix == 0 ? 0 : (0xFFFFFFFFu << (32 - prefix));
    const std::uint32_t network = route->address().v4_bits() & mask;
    if (prefix >= pool->prefix_len && network >= pool_first && network <= pool_last) {
      return fmt::format(
          "RouteOverlap: tun.routes contains {}/{} which is inside mesh.address_pool {}/{}. Same mesh pool route "
          "cannot be managed by both user TUN routes and mesh route reconciler; use a wider TUN capture route or "
          "remove the manual mesh pool route (mesh-design §6.4.1).",
          commons::net::format_ipv4(network), prefix, commons::net::format_ipv4(pool_first), pool->prefix_len);
    }
  }
  // Checked only when tun.mtu is set; equal MTUs pass, while a tun.mtu of 1400 under a mesh MTU of
  // 1420 fails.
  if (config.tun->mtu && *config.tun->mtu < mesh.wireguard.mtu) {
    return fmt::format(
        "MtuMisconfig: mesh.wireguard.mtu = {} exceeds tun.mtu = {}. Mesh WireGuard frames would be fragmented by "
        "TUN; either raise tun.mtu to ≥ {} or lower mesh.wireguard.mtu (mesh-design §7.5).",
        mesh.wireguard.mtu, *config.tun->mtu, mesh.wireguard.mtu);
  }
  return std::nullopt;
}

CheckResult reject_mesh_upstreams(const std::vector<UpstreamConfig>& upstreams) {
  for (std::size_t i = 0; i < upstreams.size(); ++i) {
    // Only the exact type string "mesh" is rejected, and the first such upstream names the index.
    if (upstreams[i].type != "mesh") continue;
    return fmt::format(
        "proxy.upstreams[{}].type = \"mesh\" is not allowed. Enable the top-level [mesh] subsystem and [tun]; "
        "HTTP/SOCKS/Mixed traffic to mesh domains or mesh-owned CIDRs must route through Direct and the OS TUN route "
        "into the mesh packet plane. Do not configure mesh as a proxy upstream, and do not send mesh domains to an "
        "external DNS upstream (mesh-design §17 red line #1-2).",
        i);
  }
  return std::nullopt;
}

CheckResult validate_config(const Config& config) {
  // Rejects any version other than 1 before any section is looked at.
  if (config.version != 1) {
    return fmt::format("unsupported config version {} (supported version: {})", config.version, 1);
  }
  if (auto e = check_dns_listener(config.listeners.dns)) return e;
  if (auto e = check_proxy_listeners(config.listeners.proxy)) return e;
  if (auto e = check_admin_listener(config)) return e;
  // Every bootstrap server must be an IP or IP:Port; the message shows the entry through
  // redact_rule_value.
  for (const std::string& server : config.dns.bootstrap.servers) {
    if (!is_bootstrap_server(server)) {
      return fmt::format("Bootstrap DNS server '{}' is invalid: it must be an IP or IP:Port",
                         redact_rule_value(server));
    }
  }
  // find gives null when the key is missing; the default rule is mandatory and is validated under
  // the name "default".
  const DnsRuleValueNew* default_rule = config.dns.rules.find("default");
  if (default_rule == nullptr) return "Default DNS upstream is required: dns.rules.default";
  if (auto e = validate_dns_rule_value(*default_rule, "default")) return e;
  if (auto e = check_upstreams(config.proxy)) return e;
  if (auto e = check_health_bounds(config.proxy)) return e;
  if (auto e = check_pools(config.proxy)) return e;
  if (auto e = check_routing(config.proxy)) return e;
  for (std::size_t i = 0; i < config.proxy.rules.size(); ++i) {
    const ProxyRule& rule = config.proxy.rules[i];
    if (sets_target_condition(rule)) continue;  // judged by the capability pass
    if (auto e = validate_proxy_rule(config.proxy, rule, i)) return e;
  }
  if (auto e = validate_underlay_config(config.underlay)) return e;
  if (config.admin) {
    if (auto e = validate_admin_config(*config.admin)) return e;
  }
  // The tun section is validated only when enabled; a disabled tun block is not checked.
  if (config.tun && config.tun->enabled) {
    if (auto e = validate_tun_section(*config.tun)) return e;
  }
  if (auto e = validate_tracing_config(config.tracing)) return e;
  if (auto e = validate_memory_pressure_config(config.memory_pressure)) return e;
  if (auto e = validate_timeouts_config(config.timeouts)) return e;
  // The mesh section is validated whenever present, but checked against tun only when mesh is
  // enabled.
  if (config.mesh) {
    if (auto e = validate_mesh_section(config)) return e;
    if (config.mesh->enabled) {
      if (auto e = check_mesh_tun_consistency(config, *config.mesh)) return e;
    }
  }
  // Runs last, so any earlier failure is reported instead of a mesh upstream.
  if (auto e = reject_mesh_upstreams(config.proxy.upstreams)) return e;
  return std::nullopt;
}

}  // namespace trovane::config
