/*
 * Measures a configuration against the capabilities this executable lacks.
 * check_build_capabilities first runs validate_config. In Full mode, downgrade then rewrites the
 * settings that can be replaced, each with a warning. salvage_rules drops failing DNS, fake-IP and
 * targeted proxy rules with a warning each, and in Full mode refusal returns the first message for
 * a setting that needs a missing capability. The pass works on a by-value copy of Config, so the
 * caller's configuration is untouched and the outcome carries the rewritten copy with its
 * warnings. check_tun_required is a separate check that only reads the configuration.
 */
#include "config/capability_checks.hpp"

#include <fmt/format.h>

#include "commons/net/ip_address.hpp"
#include "commons/unicode.hpp"
#include "config/load_validate.hpp"
#include "config/rule_checks.hpp"

namespace trovane::config {

namespace {

using commons::unicode_trim;

// Each refusal message starts with its error name and a colon; refusal returns these as views, and
// check_build_capabilities copies the chosen one into its error string.
constexpr std::string_view kDnsViaRequiresProxy =
    "DnsViaRequiresProxy: dns.rules[*].via requires the proxy build capability";
constexpr std::string_view kFakeIpRequiresProxy =
    "FakeIpRequiresProxy: dns.fake_ip.enabled requires the proxy build capability to intercept issued addresses";
constexpr std::string_view kDnsHijackRequiresDns =
    "DnsHijackRequiresDns: tun.dns_hijack requires the dns build capability";
constexpr std::string_view kProxyListenerDisabled =
    "ProxyFeatureDisabled: proxy listener or Proxy TUN runtime was requested, but this binary was built without the "
    "proxy capability";
constexpr std::string_view kDnsFeatureDisabled =
    "DnsFeatureDisabled: Trovane DNS runtime was requested, but this binary was built without the dns capability";
constexpr std::string_view kEdgeRoleNotCompiled =
    "EdgeRoleNotCompiled: mesh.roles requests the edge/gateway role, but this binary was built without the "
    "`mesh-client` capability. Recompile with `mesh-client` (or `mesh`), or remove edge/gateway from mesh.roles.";
constexpr std::string_view kProxyTunDisabled =
    "ProxyFeatureDisabled: tun.enabled requests the Proxy TUN runtime (mesh.roles has no edge/gateway role that could "
    "own the TUN), but this binary was built without the proxy capability. Set tun.enabled = false or rebuild with "
    "`proxy`.";
constexpr std::string_view kTunRequired =
    "TunRequired: mesh roles contain 'edge' or 'gateway' which require a TUN/VPN packet path. CLI mode requires [tun] "
    "enabled = true (mesh-design §11.5). For FFI external TUN, use the host-provided TUN entry point.";

// An absent listener counts as not requested; only a present and enabled http, socks or mixed
// listener makes this true.
bool proxy_listener_requested(const Config& c) {
  const auto& p = c.listeners.proxy;
  return (p.http && p.http->enabled) || (p.socks && p.socks->enabled) || (p.mixed && p.mixed->enabled);
}

// The DNS listener counts as well, so downgrade skips an edge/gateway mesh when either kind of
// local listener is asked for.
bool local_listener_requested(const Config& c) { return c.listeners.dns.enabled || proxy_listener_requested(c); }

// An absent tun section counts as off.
bool tun_on(const Config& c) { return c.tun && c.tun->enabled; }

// An absent mesh section counts as off.
bool mesh_on(const Config& c) { return c.mesh && c.mesh->enabled; }

// Roles are compared exactly as written, so only the strings "edge" and "gateway" match.
bool edge_or_gateway_listed(const Config& c) {
  if (!c.mesh) return false;
  for (const auto& role : c.mesh->roles) {
    if (role == "edge" || role == "gateway") return true;
  }
  return false;
}

// Runs only in Full mode and before refusal, so settings rewritten here never reach refusal.
// Example: mesh enabled with roles [edge], DNS listener on and tun on gives mesh and tun both
// false with two warnings; refusal then stops at DnsFeatureDisabled for the listener.
void downgrade(Config& c, std::vector<std::string>& warnings) {
  if (mesh_on(c) && edge_or_gateway_listed(c) && local_listener_requested(c)) {
    c.mesh->enabled = false;
    warnings.push_back(
        "mesh.enabled: true -> false; this build has no Mesh edge/gateway implementation; the configured Mesh "
        "deployment is skipped");
    if (tun_on(c)) {
      c.tun->enabled = false;
      warnings.push_back("tun.enabled: true -> false; the skipped Mesh deployment was the only packet-path owner");
    }
  }
  // InterfaceIndex is always replaced, Host only while TUN is still on after the mesh step above;
  // name and index are cleared so no selector is left beside AutoDetect.
  UnderlayConfig& underlay = c.underlay;
  if (underlay.mode == UnderlayMode::InterfaceIndex || (underlay.mode == UnderlayMode::Host && tun_on(c))) {
    warnings.push_back(fmt::format("underlay.mode: {} -> {}; the requested selector is unavailable for this runtime host",
                                   underlay_mode_name(underlay.mode), underlay_mode_name(UnderlayMode::AutoDetect)));
    underlay.mode = UnderlayMode::AutoDetect;
    underlay.interface_name.reset();
    underlay.interface_index.reset();
  }
  // The built-in driver is always written; a warning appears only when a different driver was
  // named. A given netstack is dropped with a warning.
  if (tun_on(c)) {
    TunConfig& tun = *c.tun;
    if (tun.driver && *tun.driver != kBuiltinTunDriver) {
      warnings.push_back(fmt::format("tun.driver: requested implementation is unavailable; using {}", kBuiltinTunDriver));
    }
    tun.driver = std::string(kBuiltinTunDriver);
    if (tun.netstack) {
      warnings.push_back("tun.netstack: ignored; this build uses the Mesh raw packet path without a Proxy netstack");
    }
    tun.netstack.reset();
  }
}

// A via target is valid when any upstream or pool has exactly that name.
bool names_upstream_or_pool(const ProxyConfig& proxy, std::string_view name) {
  for (const auto& upstream : proxy.upstreams) {
    if (upstream.name == name) return true;
  }
  for (const auto& pool : proxy.pools) {
    if (pool.name == name) return true;
  }
  return false;
}

// Returns the first problem of one DNS rule: its name as a domain-only pattern, then its value,
// then each expanded body's via target. Bodies without a via pass, and the via is redacted before
// it enters the message.
std::optional<std::string> dns_rule_message(const Config& c, const DnsRule& rule) {
  const std::string label = dns_rule_label(rule.name);
  if (auto e = check_domain_only_pattern(rule.name)) return fmt::format("{}: {}", label, *e);
  if (auto e = validate_dns_rule_value(rule.value, rule.name)) return e;
  for (const auto& body : expand_dns_rule_value(rule.value)) {
    if (!body.via || names_upstream_or_pool(c.proxy, *body.via)) continue;
    return fmt::format("{} references non-existent upstream or pool: \"{}\"", label, redact_rule_value(*body.via));
  }
  return std::nullopt;
}

// Failing rules leave the configuration with a warning each; only a failing `default` DNS rule,
// which every lookup falls back to, ends the pass.
std::optional<std::string> salvage_rules(Config& c, std::vector<std::string>& warnings) {
  // Passing rules are moved into kept; when the default rule fails, the early return leaves
  // entries partly moved-from, but the caller then returns only the error and drops this copy.
  std::vector<DnsRule> kept;
  for (auto& rule : c.dns.rules.entries) {
    auto message = dns_rule_message(c, rule);
    if (!message) {
      kept.push_back(std::move(rule));
      continue;
    }
    if (rule.name == "default") return message;
    warnings.push_back(std::move(*message));
  }
  c.dns.rules.entries = std::move(kept);

  // Fake-IP patterns have no default exception; the index in each warning is the position in the
  // original list, before removals.
  std::vector<std::string> fake_ip_kept;
  const auto& fake_ip_rules = c.dns.fake_ip.rules;
  for (std::size_t i = 0; i < fake_ip_rules.size(); ++i) {
    if (auto e = check_domain_only_pattern(fake_ip_rules[i])) {
      warnings.push_back(fmt::format("dns.fake_ip.rules[{}]: {}", i, *e));
    } else {
      fake_ip_kept.push_back(fake_ip_rules[i]);
    }
  }
  c.dns.fake_ip.rules = std::move(fake_ip_kept);

  // Only rules with a domain, ip_cidr, geosite or geoip condition are validated; all others are
  // kept unchecked. The index passed on is the original position.
  std::vector<ProxyRule> proxy_kept;
  for (std::size_t i = 0; i < c.proxy.rules.size(); ++i) {
    const ProxyRule& rule = c.proxy.rules[i];
    const bool targeted = rule.when && (rule.when->domain || rule.when->ip_cidr || rule.when->geosite || rule.when->geoip);
    if (targeted) {
      if (auto e = validate_proxy_rule(c.proxy, rule, i)) {
        warnings.push_back(std::move(*e));
        continue;
      }
    }
    proxy_kept.push_back(rule);
  }
  c.proxy.rules = std::move(proxy_kept);
  return std::nullopt;
}

// Checks run in a fixed order and the first hit is the only message. A via of only white space
// does not refuse.
std::optional<std::string_view> refusal(const Config& c) {
  for (const auto& rule : c.dns.rules.entries) {
    for (const auto& body : expand_dns_rule_value(rule.value)) {
      if (body.via && !unicode_trim(*body.via).empty()) return kDnsViaRequiresProxy;
    }
  }
  if (c.dns.fake_ip.enabled) return kFakeIpRequiresProxy;
  if (tun_on(c) && !c.tun->dns_hijack.empty()) return kDnsHijackRequiresDns;
  // TUN on without mesh means the Proxy TUN runtime; with mesh on, the later checks decide.
  if (proxy_listener_requested(c) || (tun_on(c) && !mesh_on(c))) return kProxyListenerDisabled;
  if (c.listeners.dns.enabled) return kDnsFeatureDisabled;
  if (mesh_on(c) && edge_or_gateway_listed(c)) return kEdgeRoleNotCompiled;
  // Reached only for a mesh without an edge/gateway role, since the line above returns for those.
  if (mesh_on(c) && tun_on(c)) return kProxyTunDisabled;
  return std::nullopt;
}

}  // namespace

// Checks run on the trimmed text and the first failure wins. Example: ".example.com" gets the
// deprecated-syntax message, while "..example.com" passes that check and falls through to the
// domain parse. The dataset branch passes the untrimmed pattern; both helpers trim it themselves.
std::optional<std::string> check_domain_only_pattern(std::string_view pattern) {
  const std::string_view text = unicode_trim(pattern);
  if (text == "*") return "'*' bare wildcard domain matching has been removed";
  if (text == "." || (text.starts_with('.') && !text.starts_with(".."))) {
    return "'.domain' syntax is deprecated; use '+.domain' instead";
  }
  if (text.empty()) return "Empty pattern";
  if (auto reference = parse_dataset_reference(pattern)) {
    if (reference->kind == DatasetKind::Geoip) return "@geoip matches by destination IP, which domain rules never have";
    // Only exactly one '@' passes: "@@geosite:x" parses as a reference above but fails here.
    if (collect_dns_rule_dataset_references(pattern)) return std::nullopt;
    return "@geosite reference requires a single '@'; its tag must not be empty or contain ',', '@' or whitespace";
  }
  // Text such as "@foo" or "@geosite" without a colon is not a reference and lands here.
  if (text.starts_with('@')) return "expected a single '@geosite:' prefix and a non-empty tag";
  if (text.find('/') != std::string_view::npos) return "'/' is not supported in domain-only rules";
  if (commons::net::parse_ip_address(normalize_host(text))) return "IP literals are not supported in domain-only rules";
  if (!parse_domain_pattern(text)) return "Invalid domain";
  return std::nullopt;
}

// Full gives one body and FullList its bodies. Shorthand gives one body only for "reject" or an IP
// literal; any other shorthand expands to nothing, so callers looking for a via find none.
std::vector<DnsRuleConfig> expand_dns_rule_value(const DnsRuleValueNew& value) {
  switch (value.form()) {
    case DnsRuleValueNew::Form::Full:
      return {std::get<DnsRuleConfig>(value.value)};
    case DnsRuleValueNew::Form::FullList:
      return std::get<std::vector<DnsRuleConfig>>(value.value);
    case DnsRuleValueNew::Form::Shorthand: {
      const std::string_view text = unicode_trim(std::get<std::string>(value.value));
      DnsRuleConfig rule;
      std::string lowered(text);
      // Lowers ASCII letters only, so "REJECT" and "Reject" both match.
      for (char& ch : lowered) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
      if (lowered == "reject") {
        rule.reject = true;
        return {rule};
      }
      if (auto ip = commons::net::parse_ip_address(text)) {
        rule.host = *ip;
        return {rule};
      }
      return {};
    }
  }
  return {};
}

// Modes other than Full only validate and salvage rules, with no downgrade or refusal. A
// validation error, a failing default DNS rule or a refusal comes back as the error string;
// otherwise the rewritten config with its warnings in order.
std::expected<CapabilityOutcome, std::string> check_build_capabilities(Config config, const CapabilityOptions& options) {
  if (auto e = validate_config(config)) return std::unexpected(std::move(*e));
  std::vector<std::string> warnings;
  const bool full = options.mode == CapabilityMode::Full;
  if (full) downgrade(config, warnings);
  if (auto e = salvage_rules(config, warnings)) return std::unexpected(std::move(*e));
  if (full) {
    if (auto refused = refusal(config)) return std::unexpected(std::string(*refused));
  }
  return CapabilityOutcome{std::move(config), std::move(warnings)};
}

// An absent or disabled mesh never fails here; an enabled one listing edge or gateway needs an
// enabled TUN.
std::optional<std::string> check_tun_required(const Config& config) {
  if (mesh_on(config) && edge_or_gateway_listed(config) && !tun_on(config)) return std::string(kTunRequired);
  return std::nullopt;
}

}  // namespace trovane::config
