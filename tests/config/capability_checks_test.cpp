/*
 * Tests check_build_capabilities for a binary built, as the expected messages show, without the
 * proxy, dns and mesh-client capabilities. The function returns either the adjusted configuration
 * plus warnings, or the first refusal as text. config_of builds every input by concatenating a
 * fixed head, the default DNS rule, optional DNS lines, a proxy table and the rest, then parsing
 * the result. Other tests cover check_tun_required, check_domain_only_pattern and
 * expand_dns_rule_value directly.
 */
#include "config/capability_checks.hpp"

#include <gtest/gtest.h>

#include "config/load.hpp"

namespace trovane::config {
namespace {

// The smallest version and general header the parser accepts.
constexpr std::string_view kHead = R"(version = 1
[general]
log_level = "info"
)";
// Every document gets this rule. The salvage tests rely on it staying first, and a failure of this
// one rule cannot be salvaged.
constexpr std::string_view kDefaultRule = "[dns.rules.default]\nto = [\"1.1.1.1:53\"]\n";

// `dns` holds the lines of the dns tables after the default rule; `rest` every other table.
Config config_of(std::string_view rest, std::string_view dns = "", std::string_view proxy = "[proxy]\n") {
  // The dns text comes straight after the default rule, so bare keys in it, such as `via =
  // "missing"`, land inside [dns.rules.default].
  const std::string text = std::string(kHead) + std::string(kDefaultRule) + std::string(dns) + std::string(proxy) +
                           std::string(rest);
  auto loaded = parse_config_document(text);
  // On a parse failure the test is marked failed and the whole document is printed. An empty
  // Config is returned so that the caller can keep going.
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message()) << "\n" << text;
  return loaded ? loaded->config : Config{};
}

// A server mesh with only the control and relay roles, so no role could own a TUN.
constexpr std::string_view kServerMesh = R"([mesh]
enabled = true
node_name = "hub"
roles = ["control", "relay"]
[mesh.control]
listen = "0.0.0.0:7443"
tls = { cert_path = "c", key_path = "k" }
[mesh.relay]
listen = "0.0.0.0:7444"
public_endpoint = "relay.example:7444"
tls = { cert_path = "c", key_path = "k" }
)";

std::string server_mesh_with_roles(std::string_view roles) {
  std::string text(kServerMesh);
  // Swaps in another roles array so that cases can add the edge role without repeating the whole
  // mesh text.
  text.replace(text.find("[\"control\", \"relay\"]"), std::string_view("[\"control\", \"relay\"]").size(), roles);
  return text;
}

// The interface_index selector is unavailable on this host. The mode falls back to auto_detect
// with exactly one warning and both selector fields cleared. interface_name, by contrast, is kept
// unchanged and raises no warning.
TEST(Capabilities, UnderlayIndexDowngradesWithOneWarning) {
  auto r = check_build_capabilities(config_of("[underlay]\nmode = \"interface_index\"\ninterface_index = 3\n"), {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->warnings,
            std::vector<std::string>{"underlay.mode: interface_index -> auto_detect; the requested selector is "
                                     "unavailable for this runtime host"});
  EXPECT_EQ(r->config.underlay.mode, UnderlayMode::AutoDetect);
  EXPECT_FALSE(r->config.underlay.interface_index);
  EXPECT_FALSE(r->config.underlay.interface_name);

  auto named = check_build_capabilities(config_of("[underlay]\nmode = \"interface_name\"\ninterface_name = \"eth0\"\n"), {});
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->warnings.empty());
  EXPECT_EQ(named->config.underlay.mode, UnderlayMode::InterfaceName);
  EXPECT_EQ(named->config.underlay.interface_name, "eth0");
}

// Each row mixes several offending settings, so the reported error shows which check runs first.
// DNS via comes before fake IP, fake IP before hijack, hijack before proxy listeners, and proxy
// before the DNS listener. The DNS listener refusal also wins over the edge role. A TUN without a
// mesh gets the short proxy text, while a TUN with a control/relay mesh gets the longer text
// naming mesh.roles.
TEST(Capabilities, RefusalsInPrecedenceOrder) {
  const std::string tun_on = "[tun]\nenabled = true\n";
  const std::string hijack = "[tun]\nenabled = true\ndns_hijack = [\"*:53\"]\n";
  const std::string dns_listener = "[listeners.dns]\nenabled = true\n";
  const std::string socks = "[listeners.proxy.socks]\nenabled = true\nbind_addr = \"127.0.0.1:1080\"\n";
  const std::string fake_ip = "[dns.fake_ip]\nenabled = true\n";
  // Gives the via rows an upstream named "up" to point at.
  const std::string upstream = "[proxy]\n[[proxy.upstreams]]\nname = \"up\"\ntype = \"socks5\"\nconfig = {}\n";
  struct Case {
    std::string name;
    Config config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"via to an upstream", config_of("", "[dns.rules.\"a.com\"]\nto = [\"1.1.1.1\"]\nvia = \"up\"\n" + fake_ip, upstream),
       "DnsViaRequiresProxy: dns.rules[*].via requires the proxy build capability"},
      {"fake ip before hijack", config_of(hijack, fake_ip),
       "FakeIpRequiresProxy: dns.fake_ip.enabled requires the proxy build capability to intercept issued addresses"},
      {"hijack", config_of(hijack + socks), "DnsHijackRequiresDns: tun.dns_hijack requires the dns build capability"},
      {"socks before dns", config_of(dns_listener + socks),
       "ProxyFeatureDisabled: proxy listener or Proxy TUN runtime was requested, but this binary was built without the "
       "proxy capability"},
      {"tun without mesh", config_of(tun_on),
       "ProxyFeatureDisabled: proxy listener or Proxy TUN runtime was requested, but this binary was built without the "
       "proxy capability"},
      {"dns listener", config_of(dns_listener),
       "DnsFeatureDisabled: Trovane DNS runtime was requested, but this binary was built without the dns capability"},
      {"edge mesh with dns listener is skipped, then dns refused",
       config_of(dns_listener + server_mesh_with_roles("[\"control\", \"relay\", \"edge\"]")),
       "DnsFeatureDisabled: Trovane DNS runtime was requested, but this binary was built without the dns capability"},
      {"edge mesh", config_of(server_mesh_with_roles("[\"control\", \"relay\", \"edge\"]")),
       "EdgeRoleNotCompiled: mesh.roles requests the edge/gateway role, but this binary was built without the "
       "`mesh-client` capability. Recompile with `mesh-client` (or `mesh`), or remove edge/gateway from mesh.roles."},
      {"server mesh with tun", config_of(tun_on + std::string(kServerMesh)),
       "ProxyFeatureDisabled: tun.enabled requests the Proxy TUN runtime (mesh.roles has no edge/gateway role that "
       "could own the TUN), but this binary was built without the proxy capability. Set tun.enabled = false or rebuild "
       "with `proxy`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_build_capabilities(c.config, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// The version is changed on the parsed record, and core validation reports it before any
// capability check runs.
TEST(Capabilities, CoreValidationComesFirst) {
  Config config = config_of("");
  config.version = 2;
  auto r = check_build_capabilities(config, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unsupported config version 2 (supported version: 1)");
}

// RulesOnly applies no capability refusals or downgrades: the DNS listener stays enabled and the
// interface_index selector is kept. DNS rule warnings are still collected.
TEST(Capabilities, RulesOnlyModeKeepsListenersAndReportsRuleWarnings) {
  Config config = config_of("[listeners.dns]\nenabled = true\n[underlay]\nmode = \"interface_index\"\ninterface_index = 1\n",
                            "[dns.rules]\n\".bad\" = \"reject\"\n");
  auto r = check_build_capabilities(config, CapabilityOptions{CapabilityMode::RulesOnly});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->warnings,
            std::vector<std::string>{"dns.rules[\".bad\"]: '.domain' syntax is deprecated; use '+.domain' instead"});
  EXPECT_EQ(r->config.underlay.mode, UnderlayMode::InterfaceIndex);
  EXPECT_TRUE(r->config.listeners.dns.enabled);
}

// Each failing DNS rule, fake_ip rule and proxy rule is removed and reported, and the survivors
// keep their order. "@GeoSite:cn" survives, so the prefix is not matched case-sensitively. The
// shorthand "system" is refused.
TEST(Capabilities, SalvageRemovesFailingRulesWithWarnings) {
  const std::string dns =
      "[dns.rules]\n"
      "\"+.ok.example\" = \"reject\"\n"
      "\".bad\" = \"reject\"\n"
      "\"*\" = \"reject\"\n"
      "\"@geoip:cn\" = \"reject\"\n"
      "\"@@geosite:cn\" = \"reject\"\n"
      "\"@GeoSite:cn\" = \"reject\"\n"
      "\"1.2.3.4\" = \"reject\"\n"
      "\"a/b\" = \"reject\"\n"
      "\"@foo\" = \"reject\"\n"
      "\"x.example\" = \"system\"\n"
      "\"y.example\" = { to = [\"1.1.1.1\"], via = \"nowhere\" }\n"
      "\"z.example?k=v\" = { to = [\"1.1.1.1\"], via = \"user:pw@nowhere\" }\n"
      "[dns.fake_ip]\n"
      "rules = [\"+.ok.example\", \"10.0.0.1\", \"@geoip:cn\", \" \"]\n";
  const std::string proxy =
      "[proxy]\n"
      "[[proxy.rules]]\nwhen = { domain = \"+.\" }\ndirect = true\n"
      "[[proxy.rules]]\nwhen = { geoip = \"cn\" }\ndirect = true\n"
      "[[proxy.rules]]\nwhen = { ip_cidr = \"10.0.0.1/8\" }\nreject = true\n";
  auto r = check_build_capabilities(config_of("", dns, proxy), {});
  ASSERT_TRUE(r) << r.error();
  // Warnings follow the document's order. Keys or via values containing "/", a query or "user:pw@"
  // are printed cut short with "(redacted)". fake_ip indices count from zero. A blank pattern
  // reports Empty pattern. A geoip proxy rule at index 1 is valid and stays.
  const std::vector<std::string> expected = {
      "dns.rules[\".bad\"]: '.domain' syntax is deprecated; use '+.domain' instead",
      "dns.rules[\"*\"]: '*' bare wildcard domain matching has been removed",
      "dns.rules[\"@geoip:cn\"]: @geoip matches by destination IP, which domain rules never have",
      "dns.rules[\"@@geosite:cn\"]: @geosite reference requires a single '@'; its tag must not be empty or contain ',', "
      "'@' or whitespace",
      "dns.rules[\"1.2.3.4\"]: IP literals are not supported in domain-only rules",
      "dns.rules[\"a (redacted)\"]: '/' is not supported in domain-only rules",
      "dns.rules[\"@foo\"]: expected a single '@geosite:' prefix and a non-empty tag",
      "dns.rules[\"x.example\"]: shorthand only supports \"reject\" or IP address (hosts mapping); for DNS upstream use "
      "full form { to = [\"<address>\"] }",
      "dns.rules[\"y.example\"] references non-existent upstream or pool: \"nowhere\"",
      "dns.rules[\"z.example (redacted)\"] references non-existent upstream or pool: \"nowhere (redacted)\"",
      "dns.fake_ip.rules[1]: IP literals are not supported in domain-only rules",
      "dns.fake_ip.rules[2]: @geoip matches by destination IP, which domain rules never have",
      "dns.fake_ip.rules[3]: Empty pattern",
      "proxy.rules[0].when.domain: invalid domain pattern: +.",
      "proxy.rules[2].when.ip_cidr: CIDR must use its network address: 10.0.0.1/8 (expected 10.0.0.0/8)",
  };
  EXPECT_EQ(r->warnings, expected);
  std::vector<std::string> names;
  for (const auto& rule : r->config.dns.rules.entries) names.push_back(rule.name);
  // "default" comes first because its table opens the dns rules in every document built by
  // config_of.
  EXPECT_EQ(names, (std::vector<std::string>{"default", "+.ok.example", "@GeoSite:cn"}));
  EXPECT_EQ(r->config.dns.fake_ip.rules, std::vector<std::string>{"+.ok.example"});
  ASSERT_EQ(r->config.proxy.rules.size(), 1u);
  EXPECT_EQ(r->config.proxy.rules[0].when->geoip, "cn");
}

// The default rule cannot be dropped, so an unknown via on it is an error in both modes instead of
// a warning.
TEST(Capabilities, FailingDefaultRuleEndsThePassInEveryMode) {
  Config config = config_of("", "via = \"missing\"\n");
  for (auto mode : {CapabilityMode::Full, CapabilityMode::RulesOnly}) {
    auto r = check_build_capabilities(config, CapabilityOptions{mode});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "dns.rules[\"default\"] references non-existent upstream or pool: \"missing\"");
  }
}

// An unknown driver and netstack would each be downgraded with a warning. The TUN refusal still
// ends the pass, so no warnings are returned.
TEST(Capabilities, TunDriverAndNetstackDowngradesNeverLeaveAPass) {
  // TUN stays on with a control/relay mesh, so the TUN refusal ends the pass after the downgrades.
  auto r = check_build_capabilities(
      config_of("[tun]\nenabled = true\ndriver = \"other\"\nnetstack = \"x\"\n" + std::string(kServerMesh)), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("ProxyFeatureDisabled: tun.enabled requests"));
}

// Text is returned only when a mesh role of edge or gateway appears without an enabled TUN.
// Enabling TUN, or having only control and relay roles, gives nullopt.
TEST(Capabilities, TunRequiredForEdgeRolesWithoutTun) {
  Config config = config_of(server_mesh_with_roles("[\"control\", \"relay\", \"edge\"]"));
  EXPECT_EQ(check_tun_required(config),
            "TunRequired: mesh roles contain 'edge' or 'gateway' which require a TUN/VPN packet path. CLI mode requires "
            "[tun] enabled = true (mesh-design §11.5). For FFI external TUN, use the host-provided TUN entry point.");
  config.tun = TunConfig{};
  config.tun->enabled = true;
  EXPECT_EQ(check_tun_required(config), std::nullopt);
  EXPECT_EQ(check_tun_required(config_of(std::string(kServerMesh))), std::nullopt);
}

// The pattern is trimmed first, which is why " * " is reported as the bare wildcard. "..a" is
// accepted while ".." is invalid. Bracketed IP literals are refused, and non-ASCII domain names
// are accepted.
TEST(DomainOnlyPattern, Texts) {
  struct Case {
    std::string_view pattern;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"example.com", std::nullopt},
      {"+.example.com", std::nullopt},
      {"@geosite:cn", std::nullopt},
      {" * ", "'*' bare wildcard domain matching has been removed"},
      {".", "'.domain' syntax is deprecated; use '+.domain' instead"},
      {"..a", std::nullopt},
      {"..", "Invalid domain"},
      {"", "Empty pattern"},
      {"@geosite:", "@geosite reference requires a single '@'; its tag must not be empty or contain ',', '@' or whitespace"},
      {"[::1]", "IP literals are not supported in domain-only rules"},
      {"bücher.de", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(check_domain_only_pattern(c.pattern), c.error);
  }
}

// A string shorthand is trimmed and matched without case for reject. An IP address becomes a host
// mapping. "system" expands to no rule, and a list passes through with its length kept.
TEST(ExpandDnsRuleValue, ShorthandsBecomeRules) {
  EXPECT_TRUE(expand_dns_rule_value(DnsRuleValueNew{std::string(" ReJeCt ")}).at(0).reject);
  EXPECT_TRUE(expand_dns_rule_value(DnsRuleValueNew{std::string("10.0.0.1")}).at(0).host);
  EXPECT_TRUE(expand_dns_rule_value(DnsRuleValueNew{std::string("system")}).empty());
  EXPECT_EQ(expand_dns_rule_value(DnsRuleValueNew{std::vector<DnsRuleConfig>(2)}).size(), 2u);
}

}  // namespace
}  // namespace trovane::config
