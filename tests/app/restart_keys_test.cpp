/*
 * Tests diff_restart_required_keys, which compares two configs and returns the dotted keys whose
 * change needs a restart. Configs come from the minimal fixture text plus an extra fragment, read
 * without validation, and some tests then edit the parsed structs directly. The cases cover hot
 * settings that yield no keys, a disabled mesh or listener hiding its changes, values that compare
 * equal after normalisation, dataset tags compared as sets, and the exact order of the reported
 * keys.
 */
#include <gtest/gtest.h>

#include "app/restart_keys.hpp"
#include "config/load.hpp"
#include "config_fixture_support.hpp"

namespace trovane::app {
namespace {

// Read without validation: the comparison must report any two records, including a mesh whose
// control table was removed while the role stayed.
config::Config load(std::string_view extra) {
  auto loaded = config::parse_config_document(testing::minimal_config_text(extra));
  if (!loaded) throw std::runtime_error(loaded.error().message());
  return std::move(loaded->config);
}

// A mesh with the control and relay roles and both listen tables; each case derives its variant
// from this text by replacing one piece of it.
constexpr std::string_view kMesh = R"(
[mesh]
enabled = true
node_name = "hub"
roles = ["control", "relay"]

[mesh.control]
listen = "0.0.0.0:7443"

[mesh.relay]
listen = "0.0.0.0:7444"
public_endpoint = "relay.example.net:7444"
)";

TEST(RestartRequiredKeys, ReportsExactlyTheChangesThatNeedARestart) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    std::vector<std::string> keys;
  };
  std::string mesh(kMesh);
  // Replaces the first occurrence of `from`. Each `from` must appear in the mesh text, since a
  // find that returns npos makes replace throw out_of_range.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = mesh;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const Case cases[] = {
      {"identical", mesh, mesh, {}},
      {"relay listen", mesh, with("0.0.0.0:7444\"\npublic", "0.0.0.0:7555\"\npublic"), {"mesh.relay.listen"}},
      {"roles reordered", mesh, with("[\"control\", \"relay\"]", "[\"relay\", \"control\"]"), {"mesh.roles"}},
      {"mesh turned off hides every other mesh change", mesh,
       with("enabled = true\nnode_name = \"hub\"", "enabled = false\nnode_name = \"other\""), {"mesh.enabled"}},
      {"control table removed", mesh, with("[mesh.control]\nlisten = \"0.0.0.0:7443\"\n", ""), {"mesh.control.listen"}},
      {"admin token hash alone is hot",
       "[admin.auth]\nmode = \"bearer\"\ntoken_hash = \"blake3:" + std::string(64, 'a') + "\"\n",
       "[admin.auth]\nmode = \"bearer\"\ntoken_hash = \"blake3:" + std::string(64, 'b') + "\"\n",
       {}},
      {"admin body limit is hot", "[admin]\nrequest_body_limit_bytes = 1000\n",
       "[admin]\nrequest_body_limit_bytes = 2000\n", {}},
      {"adding the admin section moves the metrics interval", "", "[admin]\n", {"admin.metrics_live.interval_ms"}},
      {"underlay", "", "[underlay]\nmode = \"host\"\n", {"underlay.*"}},
      {"memory thresholds", "", "[memory_pressure]\nwarning_bytes = 1024\n", {"memory_pressure.warning_bytes"}},
      {"tun section added", "", "[tun]\nenabled = false\n", {"tun.enabled"}},
      {"mtu of a disabled tun", "[tun]\nenabled = false\n", "[tun]\nenabled = false\nmtu = 1400\n", {"tun.mtu"}},
  };
  // SCOPED_TRACE adds the case name to any failure inside the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = load(c.before);
    auto b = load(c.after);
    EXPECT_EQ(diff_restart_required_keys(a, b), c.keys);
  }
}

TEST(RestartRequiredKeys, GeneralSettingsCompareTheConfiguredText) {
  auto a = load("");
  auto b = a;
  // An unset log file counts as trovane.log, but ./trovane.log is reported: the configured text is
  // compared, not the path it resolves to.
  b.general.log_file = "trovane.log";
  EXPECT_TRUE(diff_restart_required_keys(a, b).empty()) << "unset means trovane.log";
  b.general.log_file = "./trovane.log";
  EXPECT_EQ(diff_restart_required_keys(a, b), std::vector<std::string>{"general.log_file"});
  b = a;
  b.general.log_level = "debug";
  b.listeners.admin.enabled = true;
  // Both keys are expected in this order, listeners before general, and EXPECT_EQ on the vector
  // checks that order.
  EXPECT_EQ(diff_restart_required_keys(a, b), (std::vector<std::string>{"listeners.admin.enabled", "general.log_level"}));
}

TEST(RestartRequiredKeys, ACacheSizeOfZeroCountsAsOne) {
  auto a = load("");
  auto b = a;
  // Zero and one compare equal, so a change from 0 to 1 needs no restart, while a change from 0 to
  // 2 does.
  a.dns.cache_size = 0;
  b.dns.cache_size = 1;
  EXPECT_TRUE(diff_restart_required_keys(a, b).empty());
  b.dns.cache_size = 2;
  EXPECT_EQ(diff_restart_required_keys(a, b), std::vector<std::string>{"dns.cache_size"});
}

TEST(RestartRequiredKeys, DisabledListenersDoNotCount) {
  auto a = load("");
  auto b = a;
  // The DNS listener is disabled in both configs, so its bind address is not compared.
  b.listeners.dns.bind_addr = "127.0.0.1:5353";
  EXPECT_TRUE(diff_restart_required_keys(a, b).empty()) << "the DNS listener is off in both";
  a.listeners.proxy.auth = config::ProxyAuthConfig{"u", "p"};
  a.listeners.proxy.http = config::ProxyTcpListenerConfig{true, "127.0.0.1:8080", 10};
  b = a;
  // Disabling the HTTP proxy listener is reported through its bind address and the proxy auth, not
  // through an enabled key.
  b.listeners.proxy.http->enabled = false;
  EXPECT_EQ(diff_restart_required_keys(a, b),
            (std::vector<std::string>{"listeners.proxy.auth", "listeners.proxy.http.bind_addr"}));
}

// Which dataset tags the rules name decides whether the datasets must be reloaded; how a tag is
// written does not.
TEST(RestartRequiredKeys, DatasetTagsNamedByRulesCountAsSets) {
  // Builds a direct rule whose condition names an optional geosite tag and an optional domain
  // pattern.
  auto rule = [](std::optional<std::string> geosite, std::optional<std::string> domain = std::nullopt) {
    config::ProxyRule r;
    r.direct = true;
    r.when = config::ProxyRuleCondition{};
    r.when->geosite = std::move(geosite);
    r.when->domain = std::move(domain);
    return r;
  };
  struct Case {
    const char* name;
    std::vector<config::ProxyRule> before;
    std::vector<config::ProxyRule> after;
    config::ProxyRoutingMode mode;
    bool reported;
  };
  // Tags compare without regard to case, surrounding spaces or the @geosite: prefix, and only as a
  // set, so repeating a tag changes nothing. Direct mode ignores the rules entirely. An @geoip:
  // domain reference counts as a tag, but a plain domain does not.
  const Case cases[] = {
      {"a new geosite tag", {rule("cn")}, {rule("cn"), rule("ads")}, config::ProxyRoutingMode::Rules, true},
      {"rules unused in direct mode", {rule("cn")}, {rule("cn"), rule("ads")}, config::ProxyRoutingMode::Direct, false},
      {"capitals and the reference prefix", {rule("cn")}, {rule("@geosite:CN")}, config::ProxyRoutingMode::Rules, false},
      {"a second rule naming the same tag", {rule("cn")}, {rule("cn"), rule(" CN ")}, config::ProxyRoutingMode::Rules,
       false},
      {"a domain reference of the other kind", {}, {rule(std::nullopt, "@geoip:private")},
       config::ProxyRoutingMode::Rules, true},
      {"a plain domain names no tag", {}, {rule(std::nullopt, "example.com")}, config::ProxyRoutingMode::Rules, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = load("");
    a.proxy.routing.mode = c.mode;
    auto b = a;
    a.proxy.rules = c.before;
    b.proxy.rules = c.after;
    auto keys = diff_restart_required_keys(a, b);
    // A reported case must yield exactly {"dataset.*"}; any extra key would also fail it.
    EXPECT_EQ(keys == std::vector<std::string>{"dataset.*"}, c.reported) << ::testing::PrintToString(keys);
  }

  auto a = load("");
  auto b = a;
  // Fake-IP patterns name tags too, and a pattern with a second '@' is not read as a reference.
  b.dns.fake_ip.rules.push_back("@geosite:streaming");
  EXPECT_EQ(diff_restart_required_keys(a, b), std::vector<std::string>{"dataset.*"}) << "fake-IP patterns count";
  b = a;
  b.dns.fake_ip.rules.push_back("@@geosite:streaming");
  EXPECT_TRUE(diff_restart_required_keys(a, b).empty()) << "a DNS reference takes exactly one '@'";
}

}  // namespace
}  // namespace trovane::app
