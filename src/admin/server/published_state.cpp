/*
 * Turns the configuration into the two values the Admin API publishes: its runtime settings and a
 * summary of the running configuration. Each is built whole and then stored into its snapshot.
 * Creating the state and reloading the settings both go through admin_runtime_settings_from, so
 * the same input always yields the same settings.
 */
#include "admin/server/published_state.hpp"

namespace trovane::admin::server {

namespace {

// An address is reported only for a listener that is configured and enabled. A disabled one reads
// as no address at all.
std::optional<std::string> enabled_bind(const std::optional<config::ProxyTcpListenerConfig>& listener) {
  if (listener && listener->enabled) return listener->bind_addr;
  return std::nullopt;
}

}  // namespace

AdminRuntimeSettings admin_runtime_settings_from(bool admin_enabled, const std::optional<config::AdminConfig>& admin) {
  AdminRuntimeSettings s;
  // A disabled listener or a missing section returns the defaults with `enabled` false. Even when
  // configured, the token hash stays empty unless an `auth` subsection exists.
  if (!admin_enabled || !admin) return s;
  s.request_body_limit_bytes = admin->request_body_limit_bytes;
  s.max_join_code_ttl_secs = admin->max_join_code_ttl_secs;
  s.rate_limit_per_minute = admin->rate_limit_per_minute;
  if (admin->auth) s.token_hash = admin->auth->token_hash;
  s.public_livez = admin->probes.public_livez;
  s.public_readyz = admin->probes.public_readyz;
  s.enabled = true;
  return s;
}

std::shared_ptr<AdminPublishedState> build_admin_runtime_settings(bool admin_enabled,
                                                                  const std::optional<config::AdminConfig>& admin) {
  auto state = std::make_shared<AdminPublishedState>();
  // Only the settings are stored here; the configuration summary is stored by
  // publish_runtime_config_snapshot.
  state->settings.store(admin_runtime_settings_from(admin_enabled, admin));
  return state;
}

void reload_admin_runtime_settings(AdminPublishedState& state, bool admin_enabled,
                                   const std::optional<config::AdminConfig>& admin) {
  state.settings.store(admin_runtime_settings_from(admin_enabled, admin));
}

RuntimeConfigSnapshot build_runtime_config_snapshot(const config::Config& config,
                                                    const std::vector<std::string>& warnings) {
  RuntimeConfigSnapshot s;
  const auto& listeners = config.listeners;
  s.dns.server_enabled = listeners.dns.enabled;
  if (listeners.dns.enabled) s.dns.bind_addr = listeners.dns.bind_addr;
  s.proxy.http_bind_addr = enabled_bind(listeners.proxy.http);
  s.proxy.socks_bind_addr = enabled_bind(listeners.proxy.socks);
  s.proxy.mixed_bind_addr = enabled_bind(listeners.proxy.mixed);
  s.proxy.inbound_auth_configured = listeners.proxy.auth.has_value();
  const auto& routing = config.proxy.routing;
  s.proxy.routing_mode = std::string(config::proxy_routing_mode_name(routing.mode));
  s.proxy.routing_upstream = routing.upstream;
  s.proxy.resolve_for_ip_rules = std::string(config::resolve_for_ip_rules_name(routing.resolve_for_ip_rules));
  s.proxy.rules_effective = routing.mode == config::ProxyRoutingMode::Rules;
  // Rules apply only in rules mode. In any other mode every configured rule counts as ignored, so
  // five rules under another mode report five.
  s.proxy.ignored_rule_count = s.proxy.rules_effective ? 0 : config.proxy.rules.size();
  // The tun fields are filled only when a `tun` section exists; without one they keep the record's
  // defaults.
  if (config.tun) {
    s.tun.configured = true;
    s.tun.enabled = config.tun->enabled;
    s.tun.name = config.tun->name;
    s.tun.mtu = config.tun->mtu;
  }
  s.admin.enabled = listeners.admin.enabled;
  // As with DNS above, the endpoint is reported only when the admin listener is enabled.
  if (listeners.admin.enabled) s.admin.endpoint = listeners.admin.bind_addr;
  s.warnings = warnings;
  return s;
}

void publish_runtime_config_snapshot(AdminPublishedState& state, const config::Config& config,
                                     const std::vector<std::string>& warnings) {
  state.snapshot.store(build_runtime_config_snapshot(config, warnings));
}

}  // namespace trovane::admin::server
