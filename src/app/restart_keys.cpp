/*
 * Compares two configurations and lists the dotted keys whose change requires a restart; it also
 * gathers the dataset tags that proxy and DNS rules reference. Small view functions reduce a
 * section to what the service actually takes from it, so changes inside a disabled listener or an
 * unused auth block are not reported. KeyDiff builds each key from config::key_of for a member
 * pointer plus a prefix that grows through nested section() calls, and appends it to one shared
 * vector. Keys come out in the order diff_restart_required_keys makes its checks. Dataset and
 * underlay changes are reported as a single wildcard key.
 */
#include "app/restart_keys.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>

#include "commons/unicode.hpp"
#include "config/dataset_reference.hpp"
#include "config/key_names.hpp"

namespace trovane::app {

namespace {

using config::Config;

// A disabled admin listener yields nothing, so a bind address changed while the listener is
// disabled is not reported.
std::optional<std::string> admin_listener_view(const Config& c) {
  if (!c.listeners.admin.enabled) return std::nullopt;
  return c.listeners.admin.bind_addr;
}

using ProxyListenerView = std::optional<std::pair<std::string, std::size_t>>;

// Only the bind address and the concurrency limit of an enabled listener count; all its other
// fields are ignored here.
ProxyListenerView proxy_listener_view(const std::optional<config::ProxyTcpListenerConfig>& l) {
  if (!l || !l->enabled) return std::nullopt;
  return std::make_pair(l->bind_addr, l->concurrent_limit);
}

bool any_proxy_listener(const Config& c) {
  const auto& p = c.listeners.proxy;
  return proxy_listener_view(p.http) || proxy_listener_view(p.socks) || proxy_listener_view(p.mixed);
}

// Credentials count only while at least one proxy listener is enabled. Changing the password with
// every proxy listener disabled adds no key.
std::optional<std::pair<std::string, std::string>> proxy_auth_view(const Config& c) {
  if (!c.listeners.proxy.auth || !any_proxy_listener(c)) return std::nullopt;
  return std::make_pair(c.listeners.proxy.auth->username, c.listeners.proxy.auth->password);
}

// An enabled DoT listener is compared as a whole; a disabled or absent one compares equal to any
// other disabled one.
std::optional<config::DnsTlsListenerConfig> dot_view(const config::DnsListenersConfig& d) {
  if (!d.dot || !d.dot->enabled) return std::nullopt;
  return d.dot;
}

std::optional<config::DnsDohListenerConfig> doh_view(const config::DnsListenersConfig& d) {
  if (!d.doh || !d.doh->enabled) return std::nullopt;
  return d.doh;
}

bool mesh_enabled(const Config& c) { return c.mesh && c.mesh->enabled; }

// Nothing when the admin section is absent, so adding or removing that section registers here only
// if it changes the interval seen.
std::optional<std::uint64_t> metrics_live_interval(const Config& c) {
  if (!c.admin) return std::nullopt;
  return c.admin->metrics_live.interval_ms;
}

// Collects the dotted keys of one section whose values differ. Every name comes from the
// configuration's record tables through the member it is about.
class KeyDiff {
 public:
  // Keeps a reference to `keys`, so the vector must outlive every KeyDiff derived from it. The
  // root uses an empty prefix.
  KeyDiff(std::vector<std::string>& keys, std::string prefix) : keys_(keys), prefix_(std::move(prefix)) {}

  // The child's prefix is this prefix, the member's key and a dot, so nested calls build keys such
  // as "<parent>.<child>.<leaf>".
  template <auto Member>
  KeyDiff section() const {
    return KeyDiff(keys_, key<Member>() + '.');
  }
  template <auto Member>
  void add() const {
    keys_.push_back(key<Member>());
  }
  // The member itself differs.
  template <auto Member, class Section>
  void member(const Section& a, const Section& b) const {
    // Written as !(==), so a member type needs only operator==.
    if (!(a.*Member == b.*Member)) add<Member>();
  }
  // What the service takes from the member (a view of it) differs.
  template <auto Member, class View>
  void view(const View& a, const View& b) const {
    if (!(a == b)) add<Member>();
  }

 private:
  template <auto Member>
  std::string key() const {
    return prefix_ + std::string(config::key_of<Member>());
  }
  std::vector<std::string>& keys_;
  std::string prefix_;
};

// Adding or removing the TLS block reports both paths; when both are absent nothing is reported.
void diff_tls(const KeyDiff& d, const std::optional<config::MeshTlsConfig>& a,
              const std::optional<config::MeshTlsConfig>& b) {
  using T = config::MeshTlsConfig;
  if (a.has_value() != b.has_value()) {
    d.add<&T::cert_path>();
    d.add<&T::key_path>();
    return;
  }
  if (!a) return;
  d.member<&T::cert_path>(*a, *b);
  d.member<&T::key_path>(*a, *b);
}

// For control and relay, adding or removing the block reports only its listen key. The wireguard
// and direct sections are not optional, so they are always compared field by field.
void diff_mesh(const KeyDiff& d, const config::MeshConfig& a, const config::MeshConfig& b) {
  using M = config::MeshConfig;
  d.member<&M::node_name>(a, b);
  d.member<&M::roles>(a, b);
  d.member<&M::join>(a, b);
  d.member<&M::join_token>(a, b);
  d.member<&M::control_cert_sha256>(a, b);
  d.member<&M::relay_cert_sha256>(a, b);
  d.member<&M::identity_key_path>(a, b);
  d.member<&M::domain>(a, b);
  d.member<&M::address_pool>(a, b);
  d.member<&M::auto_route>(a, b);
  d.member<&M::advertise_routes>(a, b);
  d.member<&M::exclude_routes>(a, b);
  d.member<&M::acl>(a, b);
  d.member<&M::groups>(a, b);
  d.member<&M::bridge_relay_endpoint>(a, b);
  d.member<&M::relay_udp_sidecar_enabled>(a, b);
  d.member<&M::relay_udp_sidecar_pacing>(a, b);

  using C = config::MeshControlConfig;
  const KeyDiff control = d.section<&M::control>();
  if (a.control.has_value() != b.control.has_value()) {
    control.add<&C::listen>();
  } else if (a.control) {
    control.member<&C::listen>(*a.control, *b.control);
    control.member<&C::state_path>(*a.control, *b.control);
    control.member<&C::join_tokens>(*a.control, *b.control);
    diff_tls(control.section<&C::tls>(), a.control->tls, b.control->tls);
  }

  using R = config::MeshRelayConfig;
  const KeyDiff relay = d.section<&M::relay>();
  if (a.relay.has_value() != b.relay.has_value()) {
    relay.add<&R::listen>();
  } else if (a.relay) {
    relay.member<&R::listen>(*a.relay, *b.relay);
    relay.member<&R::id>(*a.relay, *b.relay);
    relay.member<&R::public_endpoint>(*a.relay, *b.relay);
    relay.member<&R::max_conns_per_node>(*a.relay, *b.relay);
    relay.member<&R::data_queue_capacity>(*a.relay, *b.relay);
    relay.member<&R::data_queue_overflow_policy>(*a.relay, *b.relay);
    relay.member<&R::idle_timeout_secs>(*a.relay, *b.relay);
    diff_tls(relay.section<&R::tls>(), a.relay->tls, b.relay->tls);
  }

  using W = config::MeshWireGuardConfig;
  const KeyDiff wireguard = d.section<&M::wireguard>();
  wireguard.member<&W::mtu>(a.wireguard, b.wireguard);
  wireguard.member<&W::max_peer_tunnels>(a.wireguard, b.wireguard);
  using D = config::MeshDirectConfig;
  using S = config::MeshDirectStunConfig;
  const KeyDiff direct = d.section<&M::direct>();
  direct.member<&D::keep_discovery_warm>(a.direct, b.direct);
  const KeyDiff stun = direct.section<&D::stun>();
  stun.member<&S::enabled>(a.direct.stun, b.direct.stun);
  stun.member<&S::listen>(a.direct.stun, b.direct.stun);
  stun.member<&S::public_endpoint>(a.direct.stun, b.direct.stun);
}

// Sniffing is compared on enabled, timeout and ports only, through tuples of references, so any
// other sniff field may change freely.
void diff_tun(const KeyDiff& d, const config::TunConfig& a, const config::TunConfig& b) {
  using T = config::TunConfig;
  d.member<&T::enabled>(a, b);
  d.member<&T::name>(a, b);
  d.member<&T::ipv4_address>(a, b);
  d.member<&T::ipv4_prefix>(a, b);
  d.member<&T::ipv6_address>(a, b);
  d.member<&T::ipv6_prefix>(a, b);
  d.member<&T::mtu>(a, b);
  d.member<&T::routes>(a, b);
  d.member<&T::exclude_routes>(a, b);
  d.member<&T::dns>(a, b);
  d.member<&T::driver>(a, b);
  d.member<&T::netstack>(a, b);
  d.member<&T::tcp_concurrent_limit>(a, b);
  d.member<&T::udp_session_limit>(a, b);
  d.member<&T::tcp_idle_timeout_secs>(a, b);
  d.member<&T::udp_idle_timeout_secs>(a, b);
  d.member<&T::udp_socket_pool_size>(a, b);
  d.member<&T::udp_force_ephemeral_ports>(a, b);
  d.member<&T::udp_quic_sniff>(a, b);
  d.member<&T::udp_route_by_ip>(a, b);
  d.member<&T::dns_hijack>(a, b);
  d.view<&T::sniff>(std::tie(a.sniff.enabled, a.sniff.timeout_ms, a.sniff.ports),
                    std::tie(b.sniff.enabled, b.sniff.timeout_ms, b.sniff.ports));
  d.member<&T::dns_worker_count>(a, b);
  d.member<&T::dns_queue_size>(a, b);
  d.member<&T::udp_worker_count>(a, b);
  d.member<&T::udp_queue_size>(a, b);
  d.member<&T::ffi_input_queue_size>(a, b);
  d.member<&T::ffi_output_backlog_hwm>(a, b);
  d.member<&T::ffi_output_backlog_lwm>(a, b);
}

// Tags are trimmed and lower-cased before insertion, so " CN " and "cn" collapse into one entry; a
// tag that trims to nothing is dropped, as is an absent one.
void add_tag(std::set<std::string>& set, const std::optional<std::string>& tag) {
  if (!tag) return;
  std::string folded = commons::unicode_lower(commons::unicode_trim(*tag));
  if (!folded.empty()) set.insert(std::move(folded));
}

// The defaulted equality compares both sets, so any tag added to or removed from either kind
// counts as a change.
struct ReferencedTags {
  std::set<std::string> geosite;
  std::set<std::string> geoip;
  friend bool operator==(const ReferencedTags&, const ReferencedTags&) = default;
};

// Rule tags count only in Rules mode; DNS tags are merged into geosite whatever the routing mode.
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

// Rules with no condition are skipped. A domain reference is filed under its own kind, either
// geosite or geoip; an ip_cidr reference counts only when it is geoip. The explicit geosite and
// geoip fields are read for their own kind only.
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

// Both DNS rule names and fake-IP patterns feed the geosite set only; DNS never contributes geoip
// tags.
std::set<std::string> collect_dns_dataset_tags(const config::DnsConfig& dns) {
  std::set<std::string> geosite;
  for (const auto& rule : dns.rules.entries) add_tag(geosite, config::collect_dns_rule_dataset_references(rule.name));
  for (const auto& pattern : dns.fake_ip.rules) add_tag(geosite, config::collect_dns_rule_dataset_references(pattern));
  return geosite;
}

std::vector<std::string> diff_restart_required_keys(const Config& a, const Config& b) {
  std::vector<std::string> keys;
  const KeyDiff root(keys, {});

  const KeyDiff listeners = root.section<&Config::listeners>();
  const KeyDiff admin_listener = listeners.section<&config::ListenersConfig::admin>();
  auto admin_a = admin_listener_view(a);
  auto admin_b = admin_listener_view(b);
  // Turning the listener on or off reports "enabled"; the bind address is compared only when both
  // sides are enabled.
  if (admin_a.has_value() != admin_b.has_value()) {
    admin_listener.add<&config::AdminListenerConfig::enabled>();
  } else if (admin_a && *admin_a != *admin_b) {
    admin_listener.add<&config::AdminListenerConfig::bind_addr>();
  }
  const KeyDiff admin = root.section<&Config::admin>();
  // Only the presence of an auth block counts; a change inside an existing auth block is not
  // reported here.
  bool auth_a = a.admin && a.admin->auth;
  bool auth_b = b.admin && b.admin->auth;
  if (auth_a != auth_b) admin.section<&config::AdminConfig::auth>().add<&config::AdminAuthConfig::mode>();
  admin.section<&config::AdminConfig::metrics_live>().view<&config::AdminMetricsLiveConfig::interval_ms>(
      metrics_live_interval(a), metrics_live_interval(b));

  if (mesh_enabled(a) != mesh_enabled(b)) {
    root.section<&Config::mesh>().add<&config::MeshConfig::enabled>();
  } else if (mesh_enabled(a)) {
    diff_mesh(root.section<&Config::mesh>(), *a.mesh, *b.mesh);
  }

  // A changed geosite or geoip setting, or a different set of referenced tags, reports the dataset
  // wildcard once. Example: in Rules mode, adding a rule that references a new geosite tag
  // triggers it.
  if (!(std::tie(a.dataset.geosite, a.dataset.geoip) == std::tie(b.dataset.geosite, b.dataset.geoip)) ||
      referenced_dataset_tags(a) != referenced_dataset_tags(b)) {
    keys.push_back(config::key_name<&Config::dataset>() + ".*");
  }

  const KeyDiff tun = root.section<&Config::tun>();
  // Adding or removing the TUN section reports only "enabled"; otherwise every listed field is
  // compared.
  if (a.tun.has_value() != b.tun.has_value()) {
    tun.add<&config::TunConfig::enabled>();
  } else if (a.tun) {
    diff_tun(tun, *a.tun, *b.tun);
  }

  using P = config::ProxyConfig;
  const KeyDiff proxy = root.section<&Config::proxy>();
  proxy.member<&P::upstreams>(a.proxy, b.proxy);
  proxy.member<&P::pools>(a.proxy, b.proxy);
  proxy.member<&P::upstream_health>(a.proxy, b.proxy);

  using L = config::ProxyListenersConfig;
  using TcpListener = config::ProxyTcpListenerConfig;
  const KeyDiff proxy_listeners = listeners.section<&config::ListenersConfig::proxy>();
  // Auth is compared through its view, so it reports only while a proxy listener is enabled on
  // each side where auth is taken.
  proxy_listeners.view<&L::auth>(proxy_auth_view(a), proxy_auth_view(b));
  const KeyDiff proxy_listener_keys[] = {proxy_listeners.section<&L::http>(), proxy_listeners.section<&L::socks>(),
                                         proxy_listeners.section<&L::mixed>()};
  const std::optional<TcpListener>* listeners_a[] = {&a.listeners.proxy.http, &a.listeners.proxy.socks,
                                                     &a.listeners.proxy.mixed};
  const std::optional<TcpListener>* listeners_b[] = {&b.listeners.proxy.http, &b.listeners.proxy.socks,
                                                     &b.listeners.proxy.mixed};
  // Index 0 is http, 1 is socks, 2 is mixed in all three arrays. Enabling, disabling or moving a
  // listener reports bind_addr; the limit is compared only when both sides are enabled.
  for (int i = 0; i < 3; ++i) {
    auto va = proxy_listener_view(*listeners_a[i]);
    auto vb = proxy_listener_view(*listeners_b[i]);
    if (va.has_value() != vb.has_value() || (va && va->first != vb->first)) {
      proxy_listener_keys[i].add<&TcpListener::bind_addr>();
    }
    if (va && vb && va->second != vb->second) proxy_listener_keys[i].add<&TcpListener::concurrent_limit>();
  }

  const KeyDiff outbound = proxy.section<&P::outbound>();
  outbound.section<&config::ProxyOutboundConfig::tls>().member<&config::ProxyTlsConfig::allow_invalid_certs>(
      a.proxy.outbound.tls, b.proxy.outbound.tls);
  outbound.member<&config::ProxyOutboundConfig::http_pool>(a.proxy.outbound, b.proxy.outbound);
  using Routing = config::ProxyRoutingConfig;
  const KeyDiff routing = proxy.section<&P::routing>();
  routing.member<&Routing::mode>(a.proxy.routing, b.proxy.routing);
  routing.member<&Routing::upstream>(a.proxy.routing, b.proxy.routing);
  routing.member<&Routing::resolve_for_ip_rules>(a.proxy.routing, b.proxy.routing);
  routing.member<&Routing::rule_match_cache_size>(a.proxy.routing, b.proxy.routing);

  // Only mode, interface name and interface index count for the underlay; any difference reports
  // the underlay wildcard.
  if (!(std::tie(a.underlay.mode, a.underlay.interface_name, a.underlay.interface_index) ==
        std::tie(b.underlay.mode, b.underlay.interface_name, b.underlay.interface_index))) {
    keys.push_back(config::key_name<&Config::underlay>() + ".*");
  }

  using DnsL = config::DnsListenersConfig;
  const KeyDiff dns_listener = listeners.section<&config::ListenersConfig::dns>();
  const auto& dns_a = a.listeners.dns;
  const auto& dns_b = b.listeners.dns;
  // A toggle reports "enabled"; the fields are compared only while both sides are enabled.
  if (dns_a.enabled != dns_b.enabled) {
    dns_listener.add<&DnsL::enabled>();
  } else if (dns_a.enabled) {
    dns_listener.member<&DnsL::bind_addr>(dns_a, dns_b);
    dns_listener.member<&DnsL::concurrent_limit>(dns_a, dns_b);
    dns_listener.member<&DnsL::rate_limit>(dns_a, dns_b);
    dns_listener.view<&DnsL::dot>(dot_view(dns_a), dot_view(dns_b));
    dns_listener.view<&DnsL::doh>(doh_view(dns_a), doh_view(dns_b));
  }

  using Dns = config::DnsConfig;
  const KeyDiff dns = root.section<&Config::dns>();
  // Both sizes are raised to at least 1, so a change between 0 and 1 is not reported.
  dns.view<&Dns::cache_size>(std::max<std::size_t>(a.dns.cache_size, 1), std::max<std::size_t>(b.dns.cache_size, 1));
  dns.member<&Dns::reverse_cache>(a.dns, b.dns);
  dns.member<&Dns::hosts_file>(a.dns, b.dns);

  using G = config::GeneralConfig;
  const KeyDiff general = root.section<&Config::general>();
  general.member<&G::ip_version>(a.general, b.general);
  general.member<&G::log_level>(a.general, b.general);
  // An absent log file is treated as "trovane.log", so setting that exact name explicitly is no
  // change.
  general.view<&G::log_file>(a.general.log_file.value_or("trovane.log"), b.general.log_file.value_or("trovane.log"));
  const KeyDiff timeouts = root.section<&Config::timeouts>();
  timeouts.member<&config::TimeoutConfig::connect_ms>(a.timeouts, b.timeouts);
  timeouts.member<&config::TimeoutConfig::tunnel_idle_secs>(a.timeouts, b.timeouts);
  using Tr = config::TracingConfig;
  using Ws = config::TracingWebSocketConfig;
  const KeyDiff tracing = root.section<&Config::tracing>();
  tracing.member<&Tr::capacity>(a.tracing, b.tracing);
  tracing.member<&Tr::history_capacity>(a.tracing, b.tracing);
  const KeyDiff websocket = tracing.section<&Tr::websocket>();
  websocket.member<&Ws::flush_interval_ms>(a.tracing.websocket, b.tracing.websocket);
  websocket.member<&Ws::max_batch_size>(a.tracing.websocket, b.tracing.websocket);
  using Mp = config::MemoryPressureConfig;
  // Every memory pressure threshold and the check interval are compared directly.
  const KeyDiff memory = root.section<&Config::memory_pressure>();
  memory.member<&Mp::warning_bytes>(a.memory_pressure, b.memory_pressure);
  memory.member<&Mp::critical_bytes>(a.memory_pressure, b.memory_pressure);
  memory.member<&Mp::emergency_bytes>(a.memory_pressure, b.memory_pressure);
  memory.member<&Mp::check_interval_ms>(a.memory_pressure, b.memory_pressure);
  return keys;
}

void apply_hot_settings(const Config&) {}

}  // namespace trovane::app
