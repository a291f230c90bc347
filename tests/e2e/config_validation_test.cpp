// Configuration fragments run through `trovane test`: each refused document reports the first
// failing rule, capability downgrades are listed as warnings, and no message ever carries the
// credentials, tokens or fragments an operator may have pasted into a value.

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "support/binary.hpp"

namespace trovane::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHead = R"(version = 1
[general]
log_level = "info"
[dns.rules.default]
to = ["1.1.1.1:53"]
)";

constexpr std::string_view kServer = R"([mesh]
enabled = true
node_name = "hub"
roles = ["control", "relay"]
[mesh.control]
listen = "0.0.0.0:7443"
tls = { cert_path = "c.pem", key_path = "k.pem" }
[mesh.relay]
listen = "0.0.0.0:7444"
public_endpoint = "relay.example.com:7444"
tls = { cert_path = "c.pem", key_path = "k.pem" }
)";

// A document of the head, `dns` lines right after the default rule, the proxy section and `rest`.
std::string document(std::string_view rest, std::string_view dns = "", std::string_view proxy = "[proxy]\n") {
  return std::string(kHead) + std::string(dns) + std::string(proxy) + std::string(rest);
}

std::string server(std::string_view mesh_keys, std::string_view relay_keys = "") {
  std::string text(kServer);
  text.insert(text.find("[mesh.control]"), mesh_keys);
  text.insert(text.find("tls", text.find("[mesh.relay]")), relay_keys);
  return text;
}

std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

std::string edge(std::string_view mesh_keys) {
  return "[mesh]\nenabled = true\nnode_name = \"e1\"\njoin = [\"https://hub.example:7443\"]\n" + std::string(mesh_keys);
}

RunResult run_test(const std::string& text) {
  TempDir tmp;
  const fs::path config = tmp.path() / "trovane.toml";
  std::ofstream(config, std::ios::binary) << text;
  return run_trovane({"--state-dir", (tmp.path() / "state").string(), "test", "-c", config.string()});
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(ConfigValidation, RefusesWithTheFirstFailingRule) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // after "Config validation failed: "
  };
  const std::string combination =
      " is not a v1-allowed combination. Allowed: [edge] / [edge,gateway] / [control,relay] / [control,relay,edge] / "
      "[control,relay,edge,gateway]. Rejected combinations and reasons see mesh-design §6.6.2.";
  const std::vector<Case> cases = {
      // Mesh roles matrix.
      {"no roles", document(edge("roles = []\n")), "mesh.roles must contain at least one role (mesh-design §11.5)"},
      {"gateway alone", document(edge("roles = [\"gateway\"]\n")), "mesh.roles [\"gateway\"]" + combination},
      {"control relay gateway", document(edge("roles = [\"control\", \"relay\", \"gateway\"]\n")),
       "mesh.roles [\"control\", \"relay\", \"gateway\"]" + combination},
      {"unknown role", document(edge("roles = [\"Edge\"]\n")),
       "mesh.roles contains unknown role 'Edge'; allowed: edge / control / relay / gateway (mesh-design §6.6)"},
      {"exit node", document(edge("roles = [\"exit_node\"]\n")),
       "mesh.roles 'exit_node' is not supported in v1 (exit-node capability is not implemented; mesh-design §6.6.2)"},
      {"duplicate role", document(edge("roles = [\"edge\", \"edge\"]\n")),
       "mesh.roles contains duplicate role 'edge' (must be unique set)"},
      // Labels.
      {"node name hyphen", document("[mesh]\nenabled = true\nnode_name = \"-a\"\n"),
       "mesh.node_name '-a' must not start or end with '-'"},
      {"node name capital", document("[mesh]\nenabled = true\nnode_name = \"A\"\n"),
       "mesh.node_name 'A' must contain only [a-z0-9-] (DNS-safe label)"},
      {"relay id", document(server("", "id = \"r_1\"\n")), "mesh.relay.id 'r_1' must contain only [a-z0-9-] (DNS-safe label)"},
      // CIDR hints.
      {"pool host bits", document(server("address_pool = \"100.64.0.1/10\"\n")),
       "mesh.address_pool '100.64.0.1/10' is not a canonical IPv4 CIDR (host bits are set); use '100.64.0.0/10'"},
      {"pool too small", document(server("address_pool = \"100.64.0.0/31\"\n")),
       "mesh.address_pool '100.64.0.0/31' prefix /31 too small (must be /30 or larger; /31 and /32 cannot hold network "
       "+ control reserved + edge slots, mesh-design §6.4)"},
      {"pool in fake ip", document(server("address_pool = \"198.0.0.0/8\"\n")),
       "AddressPoolConflict: mesh.address_pool 198.0.0.0/8 overlaps Fake-IP reserved range 198.18.0.0/15. The Fake-IP "
       "range is globally reserved by Trovane DNS/TUN and cannot be used for mesh peer addresses."},
      {"overlapping routes",
       document(edge("roles = [\"edge\", \"gateway\"]\nadvertise_routes = [\"10.0.0.0/8\", \"10.1.0.0/16\"]\n")),
       "mesh.advertise_routes contains overlapping CIDRs 10.0.0.0/8 and 10.1.0.0/16"},
      // Endpoints.
      {"bridge port 0", document(server("bridge_relay_endpoint = \"relay.example:0\"\n")),
       "mesh.bridge_relay_endpoint 'relay.example:0' port must be in 1..=65535"},
      {"bridge without port", document(server("bridge_relay_endpoint = \"relay.example\"\n")),
       "mesh.bridge_relay_endpoint 'relay.example' must be in host:port form"},
      {"bridge leading space", document(server("bridge_relay_endpoint = \" relay.example:443\"\n")),
       "mesh.bridge_relay_endpoint must not contain leading or trailing whitespace"},
      {"public endpoint with credentials",
       document(replace_first(std::string(kServer), "relay.example.com:7444", "https://join:s3cret@r.example:443/x")),
       "mesh.relay.public_endpoint 'r.example:443 (redacted)' must not include URL scheme (expected host:port)"},
      {"relay on edge", document(edge("roles = [\"edge\"]\n[mesh.relay]\nlisten = \"0.0.0.0:1\"\npublic_endpoint = \"r:1\"\n")),
       "[mesh.relay] is configured but mesh.roles does not contain 'relay'"},
      // Queue bounds.
      {"relay queue 16385", document(server("", "data_queue_capacity = 16385\n")),
       "mesh.relay.data_queue_capacity must be in 1..=16384"},
      {"relay queue 0", document(server("", "data_queue_capacity = 0\n")), "mesh.relay.data_queue_capacity must be in 1..=16384"},
      // Pacing.
      {"burst 2047", document(server("relay_udp_sidecar_pacing = { mode = \"unlimited\", burst_bytes = 2047 }\n")),
       "mesh.relay_udp_sidecar_pacing.burst_bytes must be in 2048..=16777216"},
      {"bandwidth without target", document(server("relay_udp_sidecar_pacing = { mode = \"bandwidth\" }\n")),
       "mesh.relay_udp_sidecar_pacing.target_bps must be > 0 when mode = 'bandwidth'"},
      {"wireguard mtu", document(server("wireguard = { mtu = 1421 }\n")),
       "mesh.wireguard.mtu = 1421 out of allowed range 1200..=1420 (mesh-design §7.5)"},
      // TUN bounds.
      {"tun mtu", document("[tun]\nenabled = true\nmtu = 9001\n"), "tun.mtu out of range: 9001"},
      {"tun idle", document("[tun]\nenabled = true\ntcp_idle_timeout_secs = 86401\n"),
       "tun.tcp_idle_timeout_secs must be at most 86400, got 86401"},
      {"tun backlog", document("[tun]\nenabled = true\nffi_output_backlog_lwm = 10\nffi_output_backlog_hwm = 10\n"),
       "tun.ffi_output_backlog_lwm (10) must be less than ffi_output_backlog_hwm (10)"},
      {"tun hijack", document("[tun]\nenabled = true\ndns_hijack = [\"10.0.0.1\"]\n"),
       "tun.dns_hijack: invalid format: 10.0.0.1"},
      {"sniff timeout", document("[tun]\nenabled = true\n[tun.sniff]\ntimeout_ms = 30001\n"),
       "sniff.timeout_ms must not exceed 30 seconds"},
      {"sniff ports", document("[tun]\nenabled = true\n[tun.sniff]\nports = [\"90-80\"]\n"),
       "Port range start exceeds end: 90-80"},
      {"sniff port with protocol", document("[tun]\nenabled = true\n[tun.sniff]\nports = [\"443/udp\"]\n"),
       "Invalid port: 443/udp"},
      // Rule references.
      {"default shorthand", "version = 1\n[general]\nlog_level = \"info\"\n[dns.rules]\ndefault = \"system\"\n[proxy]\n",
       "dns.rules[\"default\"]: shorthand only supports \"reject\" or IP address (hosts mapping); for DNS upstream use full "
       "form { to = [\"<address>\"] }"},
      {"default via unknown", document("", "via = \"user:pw@nowhere\"\n"),
       "dns.rules[\"default\"] references non-existent upstream or pool: \"nowhere (redacted)\""},
      {"proxy rule to unknown", document("", "", "[proxy]\n[[proxy.rules]]\nto = \"https://u:token@x.example/p\"\n"),
       "proxy.rules[0].to references unknown upstream or pool `x.example (redacted)`"},
      {"proxy rule port", document("", "", "[proxy]\n[[proxy.rules]]\nwhen = { port = \"80,\" }\ndirect = true\n"),
       "proxy.rules[0].when: port: contains empty port entry (check for extra commas or missing port values)"},
      // Dataset references.
      {"via to an upstream", document("", "[dns.rules.\"@geosite:cn\"]\nto = [\"1.1.1.1\"]\nvia = \"up\"\n",
                                      "[proxy]\n[[proxy.upstreams]]\nname = \"up\"\ntype = \"socks5\"\nconfig = {}\n"),
       "DnsViaRequiresProxy: dns.rules[*].via requires the proxy build capability"},
      // Capabilities.
      {"dns listener", document("[listeners.dns]\nenabled = true\n"),
       "DnsFeatureDisabled: Trovane DNS runtime was requested, but this binary was built without the dns capability"},
      {"proxy listener first", document("[listeners.dns]\nenabled = true\n[listeners.proxy.socks]\nenabled = true\nbind_addr = \"127.0.0.1:1080\"\n"),
       "ProxyFeatureDisabled: proxy listener or Proxy TUN runtime was requested, but this binary was built without the "
       "proxy capability"},
      {"tun without mesh", document("[tun]\nenabled = true\n"),
       "ProxyFeatureDisabled: proxy listener or Proxy TUN runtime was requested, but this binary was built without the "
       "proxy capability"},
      {"edge role", document(edge("roles = [\"edge\"]\n")),
       "EdgeRoleNotCompiled: mesh.roles requests the edge/gateway role, but this binary was built without the "
       "`mesh-client` capability. Recompile with `mesh-client` (or `mesh`), or remove edge/gateway from mesh.roles."},
      {"fake ip", document("[tun]\nenabled = true\ndns_hijack = [\"*:53\"]\n", "[dns.fake_ip]\nenabled = true\n"),
       "FakeIpRequiresProxy: dns.fake_ip.enabled requires the proxy build capability to intercept issued addresses"},
      {"server with tun", document("[tun]\nenabled = true\n" + std::string(kServer)),
       "ProxyFeatureDisabled: tun.enabled requests the Proxy TUN runtime (mesh.roles has no edge/gateway role that "
       "could own the TUN), but this binary was built without the proxy capability. Set tun.enabled = false or rebuild "
       "with `proxy`."},
      // Host network settings.
      {"mixed proxy port 0", document("[system.network]\nmixed_proxy = \"127.0.0.1:0\"\n"),
       "InvalidPlan: mixed_proxy port must not be 0"},
      {"exception with no-break space",
       document("[system.network]\nmixed_proxy = \"127.0.0.1:7890\"\nproxy_exceptions = [\"a\u00a0b\"]\n"),
       "InvalidPlan: proxy_exceptions entry `a\u00a0b` must be a non-empty host, domain or address pattern without "
       "whitespace"},
      {"apply without addresses", document("[system.network]\napply_on_start = true\n"),
       "InvalidPlan: apply_on_start = true requires dns_server or mixed_proxy"},
      {"exception of two prefixes",
       document("[system.network]\nmixed_proxy = \"127.0.0.1:7890\"\nproxy_exceptions = [\"10.0.0.0/8 192.168.0.0/16\"]\n"),
       "InvalidPlan: proxy_exceptions entry `10.0.0.0/8 192.168.0.0/16` must be a non-empty host, domain or address "
       "pattern without whitespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_test(c.text);
    EXPECT_EQ(r.exit_status, 1) << r.out;
    EXPECT_EQ(first_line(r.err), "Config validation failed: " + c.error) << c.text;
  }
}

TEST(ConfigValidation, AcceptsTheBoundaries) {
  const std::string cases[] = {
      document(server("", "data_queue_capacity = 16384\n")),
      document(server("wireguard = { mtu = 1200 }\nrelay_udp_sidecar_pacing = { mode = \"unlimited\", target_bps = 0 }\n")),
      document(server("bridge_relay_endpoint = \"[::1]:443\"\ncontrol_cert_sha256 = \"" + std::string(64, 'A') + "\"\n")),
      document("[tun]\nenabled = false\nmtu = 0\n"),
      document("[system.network]\nmixed_proxy = \"127.0.0.1:7890\"\nproxy_exceptions = [\"*.LAN\", \"*.lan\"]\n"),
      document("[system.network]\ntargets = [\"x\", \"x\"]\n"),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto r = run_test(text);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\nConfig validation passed\n")) << r.out;
  }
}

TEST(ConfigValidation, DowngradesAndRemovedRulesAreListedAsWarnings) {
  auto r = run_test(document("[underlay]\nmode = \"interface_index\"\ninterface_index = 2\n"));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(
      "  warning: underlay.mode: interface_index -> auto_detect; the requested selector is unavailable for this runtime "
      "host\n\nConfig validation passed with 1 warning(s)\n"))
      << r.out;

  r = run_test(document("", "[dns.rules]\n\".old\" = \"reject\"\n\"cdn.example\" = \"REJECT\"\n",
                        "[proxy]\n[[proxy.rules]]\nwhen = { domain = \"@geosite:a b\" }\ndirect = true\n"));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("  warning: dns.rules[\".old\"]: '.domain' syntax is deprecated; use '+.domain' instead\n"
                              "  warning: proxy.rules[0].when.domain: dataset reference tag must not be empty or contain "
                              "',', '@' or whitespace: @geosite:a b\n\nConfig validation passed with 2 warning(s)\n"))
      << r.out;
}

// Whatever an operator pastes into an endpoint or a rule, no error text carries its password,
// token or fragment.
TEST(ConfigValidation, ErrorsNeverCarryCredentialsTokensOrFragments) {
  std::mt19937 rng(611);
  const std::vector<std::string> secrets = {"user:pw@", "?token=s3cr3t", "#fragment"};
  const std::vector<std::string> around = {"relay.example", ":443", "https://", "[::1]", "/p", "", "10.0.0.1", ":0"};
  auto value = [&] {
    std::string v = around[rng() % around.size()];
    v.insert(rng() % (v.size() + 1), secrets[rng() % secrets.size()]);
    return v + around[rng() % around.size()];
  };
  for (int i = 0; i < 24; ++i) {
    const std::string v = value();
    const std::string placements[] = {
        document(server("bridge_relay_endpoint = \"" + v + "\"\n")),
        document(server("", "public_endpoint = \"" + v + "\"\n")),
        document(server("direct = { stun = { enabled = true, listen = \"" + v + "\" } }\n")),
        document("", "[dns.rules.\"" + v + "\"]\nto = [\"1.1.1.1\"]\nvia = \"" + v + "\"\n"),
        document("", "", "[proxy]\n[[proxy.rules]]\nwhen = { ip_cidr = \"" + v + "\" }\nto = \"" + v + "\"\n"),
    };
    const std::string& text = placements[static_cast<std::size_t>(i) % std::size(placements)];
    SCOPED_TRACE(text);
    auto r = run_test(text);
    // The first line of the report names the configuration file, whose temporary name is random.
    const std::string report = r.out.substr(r.out.find('\n') + 1);
    for (const std::string& shown : {r.err, report}) {
      EXPECT_EQ(shown.find("pw"), std::string::npos) << shown;
      EXPECT_EQ(shown.find("s3cr3t"), std::string::npos) << shown;
      EXPECT_EQ(shown.find("fragment"), std::string::npos) << shown;
    }
  }
}

}  // namespace
}  // namespace trovane::testing
