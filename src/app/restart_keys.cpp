#include "app/restart_keys.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>

#include "commons/unicode.hpp"
#include "config/dataset_reference.hpp"

namespace trovane::app {

namespace {

using config::Config;

std::optional<std::string> admin_listener_view(const Config& c) {
  if (!c.listeners.admin.enabled) return std::nullopt;
  return c.listeners.admin.bind_addr;
}

using ProxyListenerView = std::optional<std::pair<std::string, std::size_t>>;

ProxyListenerView proxy_listener_view(const std::optional<config::ProxyTcpListenerConfig>& l) {
  if (!l || !l->enabled) return std::nullopt;
  return std::make_pair(l->bind_addr, l->concurrent_limit);
}

bool any_proxy_listener(const Config& c) {
  const auto& p = c.listeners.proxy;
  return proxy_listener_view(p.http) || proxy_listener_view(p.socks) || proxy_listener_view(p.mixed);
}

std::optional<std::pair<std::string, std::string>> proxy_auth_view(const Config& c) {
  if (!c.listeners.proxy.auth || !any_proxy_listener(c)) return std::nullopt;
  return std::make_pair(c.listeners.proxy.auth->username, c.listeners.proxy.auth->password);
}

std::optional<config::DnsTlsListenerConfig> dot_view(const config::DnsListenersConfig& d) {
  if (!d.dot || !d.dot->enabled) return std::nullopt;
  return d.dot;
}

std::optional<config::DnsDohListenerConfig> doh_view(const config::DnsListenersConfig& d) {
  if (!d.doh || !d.doh->enabled) return std::nullopt;
  return d.doh;
}

bool mesh_enabled(const Config& c) { return c.mesh && c.mesh->enabled; }

std::optional<std::uint64_t> metrics_live_interval(const Config& c) {
  if (!c.admin) return std::nullopt;
  return c.admin->metrics_live.interval_ms;
}

void diff_tls(std::vector<std::string>& keys, const char* cert_key, const char* key_key,
              const std::optional<config::MeshTlsConfig>& a, const std::optional<config::MeshTlsConfig>& b) {
  if (a.has_value() != b.has_value()) {
    keys.emplace_back(cert_key);
    keys.emplace_back(key_key);
    return;
  }
  if (!a) return;
  if (a->cert_path != b->cert_path) keys.emplace_back(cert_key);
  if (a->key_path != b->key_path) keys.emplace_back(key_key);
}

void diff_mesh(std::vector<std::string>& keys, const config::MeshConfig& a, const config::MeshConfig& b) {
  auto check = [&keys](const char* key, const auto& x, const auto& y) {
    if (!(x == y)) keys.emplace_back(key);
  };
  check("mesh.node_name", a.node_name, b.node_name);
  check("mesh.roles", a.roles, b.roles);
  check("mesh.join", a.join, b.join);
  check("mesh.join_token", a.join_token, b.join_token);
  check("mesh.control_cert_sha256", a.control_cert_sha256, b.control_cert_sha256);
  check("mesh.relay_cert_sha256", a.relay_cert_sha256, b.relay_cert_sha256);
  check("mesh.identity_key_path", a.identity_key_path, b.identity_key_path);
  check("mesh.domain", a.domain, b.domain);
  check("mesh.address_pool", a.address_pool, b.address_pool);
  check("mesh.auto_route", a.auto_route, b.auto_route);
  check("mesh.advertise_routes", a.advertise_routes, b.advertise_routes);
  check("mesh.exclude_routes", a.exclude_routes, b.exclude_routes);
  check("mesh.acl", a.acl, b.acl);
  check("mesh.groups", a.groups, b.groups);
  check("mesh.bridge_relay_endpoint", a.bridge_relay_endpoint, b.bridge_relay_endpoint);
  check("mesh.relay_udp_sidecar_enabled", a.relay_udp_sidecar_enabled, b.relay_udp_sidecar_enabled);
  check("mesh.relay_udp_sidecar_pacing", a.relay_udp_sidecar_pacing, b.relay_udp_sidecar_pacing);

  if (a.control.has_value() != b.control.has_value()) {
    keys.emplace_back("mesh.control.listen");
  } else if (a.control) {
    check("mesh.control.listen", a.control->listen, b.control->listen);
    check("mesh.control.state_path", a.control->state_path, b.control->state_path);
    check("mesh.control.join_tokens", a.control->join_tokens, b.control->join_tokens);
    diff_tls(keys, "mesh.control.tls.cert_path", "mesh.control.tls.key_path", a.control->tls, b.control->tls);
  }

  if (a.relay.has_value() != b.relay.has_value()) {
    keys.emplace_back("mesh.relay.listen");
  } else if (a.relay) {
    check("mesh.relay.listen", a.relay->listen, b.relay->listen);
    check("mesh.relay.id", a.relay->id, b.relay->id);
    check("mesh.relay.public_endpoint", a.relay->public_endpoint, b.relay->public_endpoint);
    check("mesh.relay.max_conns_per_node", a.relay->max_conns_per_node, b.relay->max_conns_per_node);
    check("mesh.relay.data_queue_capacity", a.relay->data_queue_capacity, b.relay->data_queue_capacity);
    check("mesh.relay.data_queue_overflow_policy", a.relay->data_queue_overflow_policy,
          b.relay->data_queue_overflow_policy);
    check("mesh.relay.idle_timeout_secs", a.relay->idle_timeout_secs, b.relay->idle_timeout_secs);
    diff_tls(keys, "mesh.relay.tls.cert_path", "mesh.relay.tls.key_path", a.relay->tls, b.relay->tls);
  }

  check("mesh.wireguard.mtu", a.wireguard.mtu, b.wireguard.mtu);
  check("mesh.wireguard.max_peer_tunnels", a.wireguard.max_peer_tunnels, b.wireguard.max_peer_tunnels);
  check("mesh.direct.keep_discovery_warm", a.direct.keep_discovery_warm, b.direct.keep_discovery_warm);
  check("mesh.direct.stun.enabled", a.direct.stun.enabled, b.direct.stun.enabled);
  check("mesh.direct.stun.listen", a.direct.stun.listen, b.direct.stun.listen);
  check("mesh.direct.stun.public_endpoint", a.direct.stun.public_endpoint, b.direct.stun.public_endpoint);
}

void diff_tun(std::vector<std::string>& keys, const config::TunConfig& a, const config::TunConfig& b) {
  auto check = [&keys](const char* key, const auto& x, const auto& y) {
    if (!(x == y)) keys.emplace_back(key);
  };
  check("tun.enabled", a.enabled, b.enabled);
  check("tun.name", a.name, b.name);
  check("tun.ipv4_address", a.ipv4_address, b.ipv4_address);
  check("tun.ipv4_prefix", a.ipv4_prefix, b.ipv4_prefix);
  check("tun.ipv6_address", a.ipv6_address, b.ipv6_address);
  check("tun.ipv6_prefix", a.ipv6_prefix, b.ipv6_prefix);
  check("tun.mtu", a.mtu, b.mtu);
  check("tun.routes", a.routes, b.routes);
  check("tun.exclude_routes", a.exclude_routes, b.exclude_routes);
  check("tun.dns", a.dns, b.dns);
  check("tun.driver", a.driver, b.driver);
  check("tun.netstack", a.netstack, b.netstack);
  check("tun.tcp_concurrent_limit", a.tcp_concurrent_limit, b.tcp_concurrent_limit);
  check("tun.udp_session_limit", a.udp_session_limit, b.udp_session_limit);
  check("tun.tcp_idle_timeout_secs", a.tcp_idle_timeout_secs, b.tcp_idle_timeout_secs);
  check("tun.udp_idle_timeout_secs", a.udp_idle_timeout_secs, b.udp_idle_timeout_secs);
  check("tun.udp_socket_pool_size", a.udp_socket_pool_size, b.udp_socket_pool_size);
  check("tun.udp_force_ephemeral_ports", a.udp_force_ephemeral_ports, b.udp_force_ephemeral_ports);
  check("tun.udp_quic_sniff", a.udp_quic_sniff, b.udp_quic_sniff);
  check("tun.udp_route_by_ip", a.udp_route_by_ip, b.udp_route_by_ip);
  check("tun.dns_hijack", a.dns_hijack, b.dns_hijack);
  check("tun.sniff", std::tie(a.sniff.enabled, a.sniff.timeout_ms, a.sniff.ports),
        std::tie(b.sniff.enabled, b.sniff.timeout_ms, b.sniff.ports));
  check("tun.dns_worker_count", a.dns_worker_count, b.dns_worker_count);
  check("tun.dns_queue_size", a.dns_queue_size, b.dns_queue_size);
  check("tun.udp_worker_count", a.udp_worker_count, b.udp_worker_count);
  check("tun.udp_queue_size", a.udp_queue_size, b.udp_queue_size);
  check("tun.ffi_input_queue_size", a.ffi_input_queue_size, b.ffi_input_queue_size);
  check("tun.ffi_output_backlog_hwm", a.ffi_output_backlog_hwm, b.ffi_output_backlog_hwm);
  check("tun.ffi_output_backlog_lwm", a.ffi_output_backlog_lwm, b.ffi_output_backlog_lwm);
}

void add_tag(std::set<std::string>& set, const std::optional<std::string>& tag) {
  if (!tag) return;
  std::string folded = commons::unicode_lower(commons::unicode_trim(*tag));
  if (!folded.empty()) set.insert(std::move(folded));
}

struct ReferencedTags {
  std::set<std::string> geosite;
  std::set<std::string> geoip;
  friend bool operator==(const ReferencedTags&, const ReferencedTags&) = default;
};

ReferencedTags referenced_dataset_tags(const Config& c) {
  ReferencedTags tags;
  if (c.proxy.routing.mode == config::ProxyRoutingMode::Rules) {
    auto [geosite, geoip] = collect_rule_dataset_tags(c.proxy.rules);
    tags.geosite = std::move(geosite);
    tags.geoip = std::move(geoip);
  }
  tags.geosite.merge(collect_dns_dataset_tags(c.dns));
  return tags;
}

}  // namespace

std::pair<std::set<std::string>, std::set<std::string>> collect_rule_dataset_tags(
    const std::vector<config::ProxyRule>& rules) {
  std::set<std::string> geosite;
  std::set<std::string> geoip;
  for (const auto& rule : rules) {
    if (!rule.when) continue;
    const auto& when = *rule.when;
    if (when.domain) {
      if (auto reference = config::parse_dataset_reference(*when.domain)) {
        add_tag(reference->kind == config::DatasetKind::Geosite ? geosite : geoip, std::string(reference->tag));
      }
    }
    if (when.ip_cidr) {
      auto reference = config::parse_dataset_reference(*when.ip_cidr);
      if (reference && reference->kind == config::DatasetKind::Geoip) add_tag(geoip, std::string(reference->tag));
    }
    if (when.geosite) add_tag(geosite, config::collect_dataset_references(*when.geosite, config::DatasetKind::Geosite));
    if (when.geoip) add_tag(geoip, config::collect_dataset_references(*when.geoip, config::DatasetKind::Geoip));
  }
  return {std::move(geosite), std::move(geoip)};
}

std::set<std::string> collect_dns_dataset_tags(const config::DnsConfig& dns) {
  std::set<std::string> geosite;
  for (const auto& rule : dns.rules.entries) add_tag(geosite, config::collect_dns_rule_dataset_references(rule.name));
  for (const auto& pattern : dns.fake_ip.rules) add_tag(geosite, config::collect_dns_rule_dataset_references(pattern));
  return geosite;
}

std::vector<std::string> diff_restart_required_keys(const Config& a, const Config& b) {
  std::vector<std::string> keys;
  auto check = [&keys](const char* key, const auto& x, const auto& y) {
    if (!(x == y)) keys.emplace_back(key);
  };

  auto admin_a = admin_listener_view(a);
  auto admin_b = admin_listener_view(b);
  if (admin_a.has_value() != admin_b.has_value()) {
    keys.emplace_back("listeners.admin.enabled");
  } else if (admin_a && *admin_a != *admin_b) {
    keys.emplace_back("listeners.admin.bind_addr");
  }
  bool auth_a = a.admin && a.admin->auth;
  bool auth_b = b.admin && b.admin->auth;
  if (auth_a != auth_b) keys.emplace_back("admin.auth.mode");
  check("admin.metrics_live.interval_ms", metrics_live_interval(a), metrics_live_interval(b));

  if (mesh_enabled(a) != mesh_enabled(b)) {
    keys.emplace_back("mesh.enabled");
  } else if (mesh_enabled(a)) {
    diff_mesh(keys, *a.mesh, *b.mesh);
  }

  if (!(std::tie(a.dataset.geosite, a.dataset.geoip) == std::tie(b.dataset.geosite, b.dataset.geoip)) ||
      referenced_dataset_tags(a) != referenced_dataset_tags(b)) {
    keys.emplace_back("dataset.*");
  }

  if (a.tun.has_value() != b.tun.has_value()) {
    keys.emplace_back("tun.enabled");
  } else if (a.tun) {
    diff_tun(keys, *a.tun, *b.tun);
  }

  check("proxy.upstreams", a.proxy.upstreams, b.proxy.upstreams);
  check("proxy.pools", a.proxy.pools, b.proxy.pools);
  check("proxy.upstream_health", a.proxy.upstream_health, b.proxy.upstream_health);

  check("listeners.proxy.auth", proxy_auth_view(a), proxy_auth_view(b));
  const std::pair<const char*, const char*> proxy_keys[] = {
      {"listeners.proxy.http.bind_addr", "listeners.proxy.http.concurrent_limit"},
      {"listeners.proxy.socks.bind_addr", "listeners.proxy.socks.concurrent_limit"},
      {"listeners.proxy.mixed.bind_addr", "listeners.proxy.mixed.concurrent_limit"},
  };
  const std::optional<config::ProxyTcpListenerConfig>* listeners_a[] = {
      &a.listeners.proxy.http, &a.listeners.proxy.socks, &a.listeners.proxy.mixed};
  const std::optional<config::ProxyTcpListenerConfig>* listeners_b[] = {
      &b.listeners.proxy.http, &b.listeners.proxy.socks, &b.listeners.proxy.mixed};
  for (int i = 0; i < 3; ++i) {
    auto va = proxy_listener_view(*listeners_a[i]);
    auto vb = proxy_listener_view(*listeners_b[i]);
    if (va.has_value() != vb.has_value() || (va && va->first != vb->first)) keys.emplace_back(proxy_keys[i].first);
    if (va && vb && va->second != vb->second) keys.emplace_back(proxy_keys[i].second);
  }

  check("proxy.outbound.tls.allow_invalid_certs", a.proxy.outbound.tls.allow_invalid_certs,
        b.proxy.outbound.tls.allow_invalid_certs);
  check("proxy.outbound.http_pool", a.proxy.outbound.http_pool, b.proxy.outbound.http_pool);
  check("proxy.routing.mode", a.proxy.routing.mode, b.proxy.routing.mode);
  check("proxy.routing.upstream", a.proxy.routing.upstream, b.proxy.routing.upstream);
  check("proxy.routing.resolve_for_ip_rules", a.proxy.routing.resolve_for_ip_rules, b.proxy.routing.resolve_for_ip_rules);
  check("proxy.routing.rule_match_cache_size", a.proxy.routing.rule_match_cache_size,
        b.proxy.routing.rule_match_cache_size);

  check("underlay.*", std::tie(a.underlay.mode, a.underlay.interface_name, a.underlay.interface_index),
        std::tie(b.underlay.mode, b.underlay.interface_name, b.underlay.interface_index));

  const auto& dns_a = a.listeners.dns;
  const auto& dns_b = b.listeners.dns;
  if (dns_a.enabled != dns_b.enabled) {
    keys.emplace_back("listeners.dns.enabled");
  } else if (dns_a.enabled) {
    check("listeners.dns.bind_addr", dns_a.bind_addr, dns_b.bind_addr);
    check("listeners.dns.concurrent_limit", dns_a.concurrent_limit, dns_b.concurrent_limit);
    check("listeners.dns.rate_limit", dns_a.rate_limit, dns_b.rate_limit);
    check("listeners.dns.dot", dot_view(dns_a), dot_view(dns_b));
    check("listeners.dns.doh", doh_view(dns_a), doh_view(dns_b));
  }

  check("dns.cache_size", std::max<std::size_t>(a.dns.cache_size, 1), std::max<std::size_t>(b.dns.cache_size, 1));
  check("dns.reverse_cache", a.dns.reverse_cache, b.dns.reverse_cache);
  check("dns.hosts_file", a.dns.hosts_file, b.dns.hosts_file);

  check("general.ip_version", a.general.ip_version, b.general.ip_version);
  check("general.log_level", a.general.log_level, b.general.log_level);
  check("general.log_file", a.general.log_file.value_or("trovane.log"), b.general.log_file.value_or("trovane.log"));
  check("timeouts.connect_ms", a.timeouts.connect_ms, b.timeouts.connect_ms);
  check("timeouts.tunnel_idle_secs", a.timeouts.tunnel_idle_secs, b.timeouts.tunnel_idle_secs);
  check("tracing.capacity", a.tracing.capacity, b.tracing.capacity);
  check("tracing.history_capacity", a.tracing.history_capacity, b.tracing.history_capacity);
  check("tracing.websocket.flush_interval_ms", a.tracing.websocket.flush_interval_ms,
        b.tracing.websocket.flush_interval_ms);
  check("tracing.websocket.max_batch_size", a.tracing.websocket.max_batch_size, b.tracing.websocket.max_batch_size);
  check("memory_pressure.warning_bytes", a.memory_pressure.warning_bytes, b.memory_pressure.warning_bytes);
  check("memory_pressure.critical_bytes", a.memory_pressure.critical_bytes, b.memory_pressure.critical_bytes);
  check("memory_pressure.emergency_bytes", a.memory_pressure.emergency_bytes, b.memory_pressure.emergency_bytes);
  check("memory_pressure.check_interval_ms", a.memory_pressure.check_interval_ms, b.memory_pressure.check_interval_ms);
  return keys;
}

void apply_hot_settings(const Config&) {}

}  // namespace trovane::app
