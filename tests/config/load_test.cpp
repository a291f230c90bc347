#include "config/load.hpp"

#include <gtest/gtest.h>

namespace trovane::config {
namespace {

// The smallest document the readers and the core rules accept; a case appends its own tables.
constexpr std::string_view kBase = R"(version = 1
[general]
log_level = "info"
[dns.rules]
default = "reject"
)";

std::string doc(std::string_view extra, std::string_view proxy = "[proxy]\n") {
  return std::string(kBase) + std::string(proxy) + std::string(extra);
}

// A DNS listener and a host resolver address, with the fallback to the host resolver on.
std::string dns_fallback(std::string_view enabled, std::string_view bind, std::string_view server) {
  return "version = 1\n[system.network]\ndns_server = \"" + std::string(server) + "\"\n" +
         doc("[listeners.dns]\nenabled = " + std::string(enabled) + "\nbind_addr = \"" + std::string(bind) + "\"\n")
             .substr(12) +
         "[dns]\nfallback_to_system_dns = true\n";
}

TEST(ParseAndValidateConfig, AcceptsTheMinimalDocumentWithDefaults) {
  auto loaded = parse_and_validate_config(doc(""));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->config.general.log_level, "info");
  EXPECT_EQ(loaded->config.listeners.admin.bind_addr, "127.0.0.1:9898");
}

TEST(ParseAndValidateConfig, ReadsTheSystemTableSeparately) {
  auto loaded = parse_and_validate_config(
      "version = 1\nsystem = { network = { dns_server = \"10.0.0.1\" } }\n" + doc("").substr(12));
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(loaded->system.network.dns_server);
  EXPECT_EQ(loaded->system.network.dns_server->to_string(), "10.0.0.1");
}

TEST(ParseAndValidateConfig, OnlyTheVersionFailsInTheRootReader) {
  auto r = parse_and_validate_config("version = 1\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConfigFileError::Kind::Toml);
  EXPECT_EQ(r.error().message(), "Failed to parse config: TOML parse error: missing field `general`");
}

TEST(ValidateConfig, CoreRulesInOrder) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // the validation message
  };
  const std::vector<Case> cases = {
      {"dns bind", doc("[listeners.dns]\nbind_addr = \"nonsense\"\n"),
       "listeners.dns.bind_addr 'nonsense' is not a valid socket address: invalid socket address syntax"},
      {"dns message size low", doc("[listeners.dns]\nmax_stream_message_size = 511\n"),
       "listeners.dns.max_stream_message_size must be in 512..=65535, got 511"},
      {"dns message size high", doc("[listeners.dns]\nmax_stream_message_size = 65536\n"),
       "listeners.dns.max_stream_message_size must be in 512..=65535, got 65536"},
      {"disabled dot still checked",
       doc("[listeners.dns.dot]\nbind_addr = \"x\"\ncert_path = \"c\"\nkey_path = \"k\"\n"),
       "listeners.dns.dot.bind_addr 'x' is not a valid socket address: invalid socket address syntax"},
      {"doh path blank",
       doc("[listeners.dns.doh]\nbind_addr = \"127.0.0.1:443\"\ncert_path = \"c\"\nkey_path = \"k\"\npath = \" \"\n"),
       "listeners.dns.doh.path must not be empty"},
      {"doh path spaces",
       doc("[listeners.dns.doh]\nbind_addr = \"127.0.0.1:443\"\ncert_path = \"c\"\nkey_path = \"k\"\npath = \" /dns-query\"\n"),
       "listeners.dns.doh.path must not have leading/trailing whitespace, got \" /dns-query\""},
      {"doh path relative",
       doc("[listeners.dns.doh]\nbind_addr = \"127.0.0.1:443\"\ncert_path = \"c\"\nkey_path = \"k\"\npath = \"q\"\n"),
       "listeners.dns.doh.path must start with '/', got \"q\""},
      {"dot needs dns",
       doc("[listeners.dns.dot]\nenabled = true\nbind_addr = \"127.0.0.1:853\"\ncert_path = \"c\"\nkey_path = \"k\"\n"),
       "listeners.dns.dot.enabled = true requires listeners.dns.enabled = true"},
      {"proxy auth", doc("[listeners.proxy.auth]\nusername = \" \"\npassword = \"p\"\n"),
       "listeners.proxy.auth.username must not be empty"},
      {"socks limit", doc("[listeners.proxy.socks]\nbind_addr = \"127.0.0.1:1080\"\nconcurrent_limit = 0\n"),
       "listeners.proxy.socks.concurrent_limit must not be 0"},
      {"admin port 0 while disabled", doc("[listeners.admin]\nbind_addr = \"127.0.0.1:0\"\n"),
       "listeners.admin.bind_addr port must be in 1..=65535; port 0 is not allowed"},
      {"admin not loopback", doc("[listeners.admin]\nenabled = true\nbind_addr = \"10.0.0.1:9898\"\n"),
       "listeners.admin.bind_addr must be loopback-only"},
      {"admin mapped loopback", doc("[listeners.admin]\nenabled = true\nbind_addr = \"[::ffff:127.0.0.1]:9898\"\n"),
       "listeners.admin.bind_addr must be loopback-only"},
      {"admin without auth", doc("[listeners.admin]\nenabled = true\nbind_addr = \"127.1.2.3:9898\"\n"),
       "listeners.admin.enabled = true requires [admin.auth] with bearer token_hash"},
      {"bootstrap", doc("[dns.bootstrap]\nservers = [\"1.1.1.1\", \"[::1]:53\", \"1.1.1.1:\"]\n"),
       "Bootstrap DNS server '1.1.1.1:' is invalid: it must be an IP or IP:Port"},
      {"no default rule", "version = 1\n[general]\nlog_level = \"info\"\n[dns.rules]\nother = \"system\"\n[proxy]\n",
       "Default DNS upstream is required: dns.rules.default"},
      {"duplicate upstream",
       doc("", "[[proxy.upstreams]]\nname = \"a\"\ntype = \"socks5\"\nconfig = {}\n[[proxy.upstreams]]\nname = \"a\"\ntype = \"socks5\"\nconfig = {}\n"),
       "duplicate proxy.upstreams[*].name `a` is not allowed"},
      // Names are shown exactly as configured, "/" included.
      {"duplicate upstream with a slash",
       doc("", "[[proxy.upstreams]]\nname = \"hk/01\"\ntype = \"socks5\"\nconfig = {}\n[[proxy.upstreams]]\nname = \"hk/01\"\ntype = \"socks5\"\nconfig = {}\n"),
       "duplicate proxy.upstreams[*].name `hk/01` is not allowed"},
      {"pool member with a slash", doc("", "[[proxy.pools]]\nname = \"asia/all\"\nmembers = [\"hk/01\"]\n"),
       "proxy.pools[0] (`asia/all`): member `hk/01` does not match any proxy.upstreams[*].name"},
      {"upstream spaces", doc("", "[[proxy.upstreams]]\nname = \" a\"\ntype = \"socks5\"\nconfig = {}\n"),
       "proxy.upstreams[0].name must not contain leading or trailing whitespace"},
      {"upstream of ideographic spaces", doc("", "[[proxy.upstreams]]\nname = \"\u3000\u3000\"\ntype = \"socks5\"\nconfig = {}\n"),
       "proxy.upstreams[0].name must not be empty"},
      {"upstream ending in a no-break space", doc("", "[[proxy.upstreams]]\nname = \"a\u00A0\"\ntype = \"socks5\"\nconfig = {}\n"),
       "proxy.upstreams[0].name must not contain leading or trailing whitespace"},
      {"health interval", doc("", "[proxy.upstream_health]\ninterval_secs = 86401\n"),
       "proxy.upstream_health.interval_secs must be at most 86400, got 86401"},
      {"pool named like upstream",
       doc("", "[[proxy.upstreams]]\nname = \"a\"\ntype = \"socks5\"\nconfig = {}\n[[proxy.pools]]\nname = \"a\"\nmembers = [\"a\"]\n"),
       "proxy.pools[0].name `a` conflicts with an upstream of the same name (pools and upstreams share one namespace)"},
      {"nested pool",
       doc("", "[[proxy.upstreams]]\nname = \"u\"\ntype = \"socks5\"\nconfig = {}\n[[proxy.pools]]\nname = \"p\"\nmembers = [\"q\"]\n"
               "[[proxy.pools]]\nname = \"q\"\nmembers = [\"u\"]\n"),
       "proxy.pools[0] (`p`): member `q` does not match any proxy.upstreams[*].name (nested pools are not supported; "
       "members must be upstream names)"},
      {"mixed pool",
       doc("", "[[proxy.upstreams]]\nname = \"a\"\ntype = \"socks5\"\nconfig = {}\n[[proxy.upstreams]]\nname = \"b\"\ntype = \"http\"\nconfig = {}\n"
               "[[proxy.pools]]\nname = \"p\"\nmembers = [\"a\", \"b\"]\n"),
       "proxy.pools[0] (`p`): members must share one protocol type, found both `socks5` and `http` (member `b`)"},
      {"routing upstream missing", doc("", "[proxy.routing]\nmode = \"upstream\"\n"),
       "proxy.routing.upstream is required when proxy.routing.mode = \"upstream\""},
      {"routing upstream unknown", doc("", "[proxy.routing]\nmode = \"upstream\"\nupstream = \"nope\"\n"),
       "proxy.routing.upstream references non-existent upstream or pool `nope`"},
      {"routing upstream with direct",
       doc("", "[[proxy.upstreams]]\nname = \"a\"\ntype = \"socks5\"\nconfig = {}\n[proxy.routing]\nmode = \"direct\"\nupstream = \"a\"\n"),
       "proxy.routing.upstream is only valid when proxy.routing.mode = \"upstream\""},
      {"underlay", doc("[underlay]\nmode = \"host\"\ninterface_name = \"eth0\"\n"),
       "underlay.interface_name is only valid when underlay.mode = \"interface_name\""},
      {"underlay index", doc("[underlay]\nmode = \"interface_index\"\n"),
       "underlay.interface_index is required when underlay.mode = \"interface_index\""},
      {"admin rate", doc("[admin]\nrate_limit_per_minute = 0\n"), "admin.rate_limit_per_minute must be greater than 0"},
      {"tracing", doc("[tracing]\ncapacity = 20001\n"),
       "tracing.capacity must not exceed 20000 (lower the value; rationale in docs/adr/request-tracing-v1.md D-7)"},
      {"memory equal", doc("[memory_pressure]\nwarning_bytes = 100\ncritical_bytes = 100\n"),
       "memory_pressure: warning_bytes (100) must be less than critical_bytes (100)"},
      {"memory skipping critical", doc("[memory_pressure]\nwarning_bytes = 200\nemergency_bytes = 100\n"),
       "memory_pressure: warning_bytes (200) must be less than emergency_bytes (100)"},
      {"memory interval", doc("[memory_pressure]\ncritical_bytes = 1\ncheck_interval_ms = 0\n"),
       "memory_pressure.check_interval_ms must not be 0"},
      {"tunnel idle", doc("[timeouts]\ntunnel_idle_secs = 86401\n"), "timeouts.tunnel_idle_secs must be at most 86400, got 86401"},
      {"mesh upstream", doc("", "[[proxy.upstreams]]\nname = \"m\"\ntype = \"mesh\"\nconfig = {}\n"),
       "proxy.upstreams[0].type = \"mesh\" is not allowed. Enable the top-level [mesh] subsystem and [tun]; "
       "HTTP/SOCKS/Mixed traffic to mesh domains or mesh-owned CIDRs must route through Direct and the OS TUN route "
       "into the mesh packet plane. Do not configure mesh as a proxy upstream, and do not send mesh domains to an "
       "external DNS upstream (mesh-design §17 red line #1-2)."},
      {"dns fallback recursion", dns_fallback("true", "0.0.0.0:53", "10.0.0.1"),
       "system.network.dns_server points to Trovane while dns.fallback_to_system_dns = true; the fallback would "
       "recurse through the host resolver"},
      {"dns fallback recursion, same address", dns_fallback("true", "10.0.0.1:53", "10.0.0.1"),
       "system.network.dns_server points to Trovane while dns.fallback_to_system_dns = true; the fallback would "
       "recurse through the host resolver"},
      {"dns fallback recursion, IPv6 wildcard", dns_fallback("true", "[::]:53", "fd00::1"),
       "system.network.dns_server points to Trovane while dns.fallback_to_system_dns = true; the fallback would "
       "recurse through the host resolver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_and_validate_config(c.text);
    ASSERT_FALSE(r) << "accepted:\n" << c.text;
    EXPECT_EQ(r.error().kind(), ConfigFileError::Kind::Validation) << r.error().message();
    EXPECT_EQ(r.error().message(), "Config validation failed: " + c.message);
  }
}

// Listener addresses, bootstrap servers, upstream and pool names and routing targets are echoed in
// their messages; an operator who pastes a URL with credentials, a token or a fragment into one of
// them must not find the secret in the error.
TEST(ValidateConfig, EchoedValuesNeverCarrySecrets) {
  struct Field {
    std::string key;
    std::string text;      // VALUE stands for the configured value
    std::string message;   // with the URL below as the value
  };
  const std::string upstream = "[[proxy.upstreams]]\nname = \"VALUE\"\ntype = \"socks5\"\nconfig = {}\n";
  const std::string u = "[[proxy.upstreams]]\nname = \"u\"\ntype = \"socks5\"\nconfig = {}\n";
  const std::string doh = "[listeners.dns.doh]\nbind_addr = \"127.0.0.1:443\"\ncert_path = \"c\"\nkey_path = \"k\"\n";
  const std::string shown = "h.example:8443 (redacted)";
  const std::vector<Field> fields = {
      {"dns bind", doc("[listeners.dns]\nbind_addr = \"VALUE\"\n"),
       "listeners.dns.bind_addr '" + shown + "' is not a valid socket address: invalid socket address syntax"},
      {"dot bind", doc("[listeners.dns.dot]\nbind_addr = \"VALUE\"\ncert_path = \"c\"\nkey_path = \"k\"\n"),
       "listeners.dns.dot.bind_addr '" + shown + "' is not a valid socket address: invalid socket address syntax"},
      {"doh path", doc(doh + "path = \"VALUE\"\n"), "listeners.dns.doh.path must start with '/', got \"" + shown + "\""},
      {"doh path spaces", doc(doh + "path = \" VALUE\"\n"),
       "listeners.dns.doh.path must not have leading/trailing whitespace, got \"" + shown + "\""},
      {"http bind", doc("[listeners.proxy.http]\nbind_addr = \"VALUE\"\n"),
       "listeners.proxy.http.bind_addr '" + shown + "' is not a valid socket address: invalid socket address syntax"},
      {"admin bind", doc("[listeners.admin]\nbind_addr = \"VALUE\"\n"),
       "listeners.admin.bind_addr '" + shown + "' is not a valid socket address: invalid socket address syntax"},
      {"bootstrap", doc("[dns.bootstrap]\nservers = [\"1.1.1.1\", \"VALUE\"]\n"),
       "Bootstrap DNS server '" + shown + "' is invalid: it must be an IP or IP:Port"},
      {"duplicate upstream", doc("", upstream + upstream),
       "duplicate proxy.upstreams[*].name `" + shown + "` is not allowed"},
      {"health check", doc("", upstream + "health_check = { timeout_secs = 0 }\n"),
       "proxy.upstreams `" + shown + "`: health_check.timeout_secs must be at least 1"},
      {"pool named like upstream", doc("", upstream + "[[proxy.pools]]\nname = \"VALUE\"\nmembers = [\"VALUE\"]\n"),
       "proxy.pools[0].name `" + shown +
           "` conflicts with an upstream of the same name (pools and upstreams share one namespace)"},
      {"duplicate pool", doc("", u + "[[proxy.pools]]\nname = \"VALUE\"\nmembers = [\"u\"]\n"
                                     "[[proxy.pools]]\nname = \"VALUE\"\nmembers = [\"u\"]\n"),
       "duplicate proxy.pools[*].name `" + shown + "` is not allowed"},
      {"empty pool", doc("", "[[proxy.pools]]\nname = \"VALUE\"\nmembers = []\n"),
       "proxy.pools[0] (`" + shown + "`): members must not be empty"},
      {"duplicate member", doc("", upstream + "[[proxy.pools]]\nname = \"p\"\nmembers = [\"VALUE\", \"VALUE\"]\n"),
       "proxy.pools[0] (`p`): duplicate member `" + shown + "`"},
      {"unknown member", doc("", "[[proxy.pools]]\nname = \"p\"\nmembers = [\"VALUE\"]\n"),
       "proxy.pools[0] (`p`): member `" + shown + "` does not match any proxy.upstreams[*].name"},
      {"member type", doc("", u + "[[proxy.upstreams]]\nname = \"b\"\ntype = \"VALUE\"\nconfig = {}\n"
                                  "[[proxy.pools]]\nname = \"p\"\nmembers = [\"u\", \"b\"]\n"),
       "proxy.pools[0] (`p`): members must share one protocol type, found both `socks5` and `" + shown +
           "` (member `b`)"},
      {"routing upstream", doc("", "[proxy.routing]\nmode = \"upstream\"\nupstream = \"VALUE\"\n"),
       "proxy.routing.upstream references non-existent upstream or pool `" + shown + "`"},
  };
  const auto with_value = [](std::string text, std::string_view value) {
    for (std::size_t at = text.find("VALUE"); at != std::string::npos; at = text.find("VALUE", at + value.size())) {
      text.replace(at, 5, value);
    }
    return text;
  };
  const std::vector<std::string_view> secrets = {
      "user:s3cr3t@10.0.0.1:53", "10.0.0.1:53?token=s3cr3t", "10.0.0.1:53#s3cr3t",     "udp://user:s3cr3t@10.0.0.1:53",
      "s3cr3t@h.example",        "h.example/dns?token=s3cr3t", "[user:s3cr3t@::1]:53", "@geosite:cn?token=s3cr3t",
      "a,b://s3cr3t",            "tls://h/x@s3cr3t"};
  for (const auto& f : fields) {
    SCOPED_TRACE(f.key);
    auto r = parse_and_validate_config(with_value(f.text, "https://user:s3cr3t@h.example:8443/p?token=s3cr3t#s3cr3t"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Config validation failed: " + f.message);
    for (std::string_view secret : secrets) {
      SCOPED_TRACE(secret);
      auto other = parse_and_validate_config(with_value(f.text, secret));
      ASSERT_FALSE(other);
      EXPECT_EQ(other.error().kind(), ConfigFileError::Kind::Validation) << other.error().message();
      EXPECT_EQ(other.error().message().find("s3cr3t"), std::string::npos) << other.error().message();
    }
  }
}

TEST(ValidateConfig, AcceptsTheBoundaries) {
  const std::vector<std::string> accepted = {
      doc("[listeners.dns]\nmax_stream_message_size = 512\n"),
      doc("[listeners.dns]\nmax_stream_message_size = 65535\n"),
      doc("[listeners.admin]\nbind_addr = \"10.0.0.1:9898\"\n"),
      doc("[dns.bootstrap]\nservers = [\"1.1.1.1\", \"1.1.1.1:53\", \"::1\", \"[::1]:53\"]\n"),
      doc("[tracing]\ncapacity = 20000\nhistory_capacity = 0\n"),
      doc("[memory_pressure]\ncritical_bytes = 5\n"),
      doc("[memory_pressure]\ncheck_interval_ms = 0\n"),
      doc("[listeners.dns]\nenabled = true\nbind_addr = \"0.0.0.0:5353\"\n[system.network]\ndns_server = \"10.0.0.1\"\n"),
      // The fallback cannot reach a listener that is off, on another port, another address or
      // another address family.
      dns_fallback("false", "0.0.0.0:53", "10.0.0.1"),
      dns_fallback("true", "0.0.0.0:5353", "10.0.0.1"),
      dns_fallback("true", "10.0.0.2:53", "10.0.0.1"),
      dns_fallback("true", "[::]:53", "10.0.0.1"),
      dns_fallback("true", "0.0.0.0:53", "fd00::1"),
  };
  for (const auto& text : accepted) {
    SCOPED_TRACE(text);
    auto r = parse_and_validate_config(text);
    EXPECT_TRUE(r) << r.error().message();
  }
}

}  // namespace
}  // namespace trovane::config
