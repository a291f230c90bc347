#include "app/config_migration/legacy_layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trovane::app::config_migration {
namespace {

constexpr std::string_view kFlatWireguard = R"(# pre-release layout
version = 1

[[proxy.upstreams]]
name = "wg-home"
type = "WireGuard"

[proxy.upstreams.config]
# key from the router
private_key = "cHJpdmF0ZQ=="
address = ["10.8.0.2/32"]

# resolver comes from the host
dns = "  "   # left empty
mtu = 1420 # jumbo-safe
allowed_ips = [
  "0.0.0.0/0", # everything
  "::/0",
] # both families
public_key = "cHVibGlj"
  endpoint   =   "vpn.example.net:51820"
persistent_keepalive = 25

[[proxy.upstreams]]
name = "plain"
type = "socks5"
)";

constexpr std::string_view kFlatWireguardMigrated = R"(# pre-release layout
version = 1

[[proxy.upstreams]]
name = "wg-home"
type = "WireGuard"

[proxy.upstreams.config]
persistent_keepalive = 25

[proxy.upstreams.config.interface]
# key from the router
private_key = "cHJpdmF0ZQ=="
address = ["10.8.0.2/32"]
# resolver comes from the host
# left empty
mtu = 1420 # jumbo-safe

[proxy.upstreams.config.peer]
allowed_ips = [
  "0.0.0.0/0", # everything
  "::/0",
] # both families
public_key = "cHVibGlj"
endpoint = "vpn.example.net:51820"

[[proxy.upstreams]]
name = "plain"
type = "socks5"
)";

TEST(LegacyLayout, MovesFlatWireguardFieldsKeepingCommentsAndOrder) {
  auto outcome = migrate_config_document(kFlatWireguard);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->text, kFlatWireguardMigrated);
  EXPECT_EQ(outcome->moved_wireguard_upstreams, std::vector<std::string>{"wg-home"});
  EXPECT_FALSE(outcome->routing_rewrite);
  EXPECT_TRUE(outcome->removed_resolve_ip_rules.empty());
}

// Several upstreams and rules, each followed by other tables: every one is rewritten where it
// stands and the tables between them keep their bytes.
TEST(LegacyLayout, RewritesEveryUpstreamAndRuleWhereItStands) {
  constexpr std::string_view text = R"(version = 1

[[proxy.upstreams]]
name = "a"
type = "wireguard"
[proxy.upstreams.config]
private_key = "k1"
address = ["10.0.0.1/32"]
public_key = "p1" # first
endpoint = "a.example:1"
allowed_ips = ["0.0.0.0/0"]
[proxy.upstreams.config.extra]
x = 1

# logging
[general]
log_level = "info"

[[proxy.upstreams]]
name = "b"
type = "wireguard"

[proxy.upstreams.config]
  # indented
  dns = ""
  public_key = "p2"
  private_key = "k2"
  endpoint = "b.example:2"
  allowed_ips = ["::/0"]
  address = ["10.0.0.2/32"]

[[proxy.rules]]
when = { geosite = "ads" }
resolve_ip = true # gone
reject = true

[[proxy.rules]]
when = { geosite = "media" }
to = "b"
# also gone
resolve_ip = true

[dns.rules]
default = "reject"
)";
  auto outcome = migrate_config_document(text);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->text, R"(version = 1

[[proxy.upstreams]]
name = "a"
type = "wireguard"
[proxy.upstreams.config]
[proxy.upstreams.config.extra]
x = 1

[proxy.upstreams.config.interface]
private_key = "k1"
address = ["10.0.0.1/32"]

[proxy.upstreams.config.peer]
public_key = "p1" # first
endpoint = "a.example:1"
allowed_ips = ["0.0.0.0/0"]

# logging
[general]
log_level = "info"

[[proxy.upstreams]]
name = "b"
type = "wireguard"

[proxy.upstreams.config]

[proxy.upstreams.config.interface]
# indented
private_key = "k2"
address = ["10.0.0.2/32"]

[proxy.upstreams.config.peer]
public_key = "p2"
endpoint = "b.example:2"
allowed_ips = ["::/0"]

[[proxy.rules]]
when = { geosite = "ads" }
# gone
reject = true

# also gone
[[proxy.rules]]
when = { geosite = "media" }
to = "b"

[dns.rules]
default = "reject"
)");
  EXPECT_EQ(outcome->moved_wireguard_upstreams, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(outcome->removed_resolve_ip_rules, (std::vector<std::size_t>{0, 1}));
}

TEST(LegacyLayout, DroppedEmptyDnsAsLastFieldLeavesItsCommentsAboveTheNewTable) {
  constexpr std::string_view text =
      "version = 1\n[[proxy.upstreams]]\ntype = \"wireguard\"\n[proxy.upstreams.config]\nprivate_key = \"k\"\n"
      "address = \"10.0.0.1/32\"\npublic_key = \"p\"\nendpoint = \"e:1\"\nallowed_ips = []\n# none\ndns = \"\" # off\n";
  auto outcome = migrate_config_document(text);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->text,
            "version = 1\n[[proxy.upstreams]]\ntype = \"wireguard\"\n[proxy.upstreams.config]\n\n# none\n# off\n"
            "[proxy.upstreams.config.interface]\nprivate_key = \"k\"\naddress = \"10.0.0.1/32\"\n\n"
            "[proxy.upstreams.config.peer]\npublic_key = \"p\"\nendpoint = \"e:1\"\nallowed_ips = []\n");
  EXPECT_EQ(outcome->moved_wireguard_upstreams, std::vector<std::string>{"<unnamed>"});
}

TEST(LegacyLayout, RewritesLegacyRoutingKeyInPlace) {
  constexpr std::string_view text =
      "version = 1\n[proxy.routing]\nmode = \"rules\"\n# old name\n\"resolve_domain_for_ip_rules\"  =  true # kept\n"
      "rule_match_cache_size = 5\n";
  auto outcome = migrate_config_document(text);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->text,
            "version = 1\n[proxy.routing]\nmode = \"rules\"\n# old name\nresolve_for_ip_rules  =  \"always\" # kept\n"
            "rule_match_cache_size = 5\n");
  EXPECT_EQ(outcome->routing_rewrite, config::ResolveForIpRules::Always);
}

TEST(LegacyLayout, RemovesResolveIpOnlyWhereItHadNoEffect) {
  constexpr std::string_view text = R"(version = 1

[[proxy.rules]]
when = { geosite = "ads" }
# ask first
resolve_ip = true # pointless
reject = true

[[proxy.rules]]
when = { ip_cidr = "10.0.0.0/8" }
resolve_ip = false

[[proxy.rules]]
when = { domain = " @@GeoIP:cn" }
resolve_ip = true

[[proxy.rules]]
to = "wg-home"
resolve_ip = true # last

[proxy.rules.when]
geosite = "media"
)";
  auto outcome = migrate_config_document(text);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->text, R"(version = 1

[[proxy.rules]]
when = { geosite = "ads" }
# ask first
# pointless
reject = true

[[proxy.rules]]
when = { ip_cidr = "10.0.0.0/8" }
resolve_ip = false

[[proxy.rules]]
when = { domain = " @@GeoIP:cn" }
resolve_ip = true

# last
[[proxy.rules]]
to = "wg-home"

[proxy.rules.when]
geosite = "media"
)");
  EXPECT_EQ(outcome->removed_resolve_ip_rules, (std::vector<std::size_t>{0, 3}));
}

TEST(LegacyLayout, CurrentRoutingKeyLeavesRulesAlone) {
  constexpr std::string_view text =
      "version = 1\n[proxy.routing]\nresolve_for_ip_rules = \"never\"\n[[proxy.rules]]\nresolve_ip = true\n";
  auto outcome = migrate_config_document(text);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->text, text);
  EXPECT_TRUE(outcome->removed_resolve_ip_rules.empty());
}

TEST(LegacyLayout, DocumentsWithoutLegacyFormsComeBackUnchanged) {
  const std::string_view cases[] = {
      "version = 1\n",
      "version = 1\r\n# no proxy\r\n[general]\r\nlog_level = 'warn'\r\n",
      "version = 1\nproxy = 5\n",
      "version = 1\n[proxy]\nupstreams = []\nrules = [{ when = { geosite = 'x' } }]\n",
      "version = 1\n[[proxy.upstreams]]\ntype = 'wireguard'\n[proxy.upstreams.config]\nreserved = 1\n"
      "[proxy.upstreams.config.interface]\naddress = 'a'\n",
      "version = 1\n[[proxy.upstreams]]\nname = 'x'\n[[proxy.upstreams]]\ntype = 'socks5'\nconfig = { a = 1 }\n",
      "version = 1\n[[proxy.upstreams]]\ntype = 'wireguard'\nconfig.interface.address = 'a'\nconfig.peer.endpoint = 'e'\n",
  };
  for (auto text : cases) {
    SCOPED_TRACE(text);
    auto outcome = migrate_config_document(text);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(outcome->text, text);
    EXPECT_TRUE(outcome->moved_wireguard_upstreams.empty());
    EXPECT_FALSE(outcome->routing_rewrite);
    EXPECT_TRUE(outcome->removed_resolve_ip_rules.empty());
  }
}

TEST(LegacyLayout, KeepsCrlfLineBreaksInMovedComments) {
  constexpr std::string_view text =
      "version = 1\r\n[[proxy.rules]]\r\n# why\r\nresolve_ip = true\r\ndirect = true\r\n";
  auto outcome = migrate_config_document(text);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->text, "version = 1\r\n[[proxy.rules]]\r\n# why\r\ndirect = true\r\n");
}

TEST(LegacyLayout, RefusesWhatCannotBeRewrittenWithoutGuessing) {
  struct Case {
    std::string text;  // owned: some are built from flat_fields
    std::string_view refusal;
  };
  const std::string flat_fields =
      "private_key = 'k'\naddress = 'a'\npublic_key = 'p'\nendpoint = 'e'\nallowed_ips = []\n";
  const Case cases[] = {
      {"version = ", "input is not valid TOML: TOML parse error at line 1, column 11: "},
      {"a = 1\n", "missing top-level `version`"},
      {"version = '1'\n", "top-level `version` must be an integer"},
      {"version = 1.0\n", "top-level `version` must be an integer"},
      {"version = 2\n", "unsupported input version 2; this Core build accepts config v1"},
      {"version = 1\n[proxy]\nupstreams = [{ type = 'wireguard' }]\n",
       "`proxy.upstreams` must be an array of tables (`[[proxy.upstreams]]`) to be migrated safely"},
      {"version = 1\n[proxy.upstreams]\n",
       "`proxy.upstreams` must be an array of tables (`[[proxy.upstreams]]`) to be migrated safely"},
      {"version = 1\n[[proxy.upstreams]]\ntype = 'x'\n[[proxy.upstreams]]\nname = 'wg'\ntype = 'wireguard'\n",
       "proxy.upstreams[1] (`wg`): wireguard upstream has no `config` table"},
      {"version = 1\n[[proxy.upstreams]]\ntype = 'wireguard'\nconfig = { private_key = 'k' }\n",
       "proxy.upstreams[0] (`<unnamed>`): `config` must be a `[proxy.upstreams.config]` table; rewrite the inline "
       "table first so the migration can place `interface` / `peer` without guessing"},
      // Written with dotted keys, the fields have no `config` section for the new tables to follow.
      {"version = 1\n[[proxy.upstreams]]\ntype = 'wireguard'\nconfig.private_key = 'k'\nconfig.address = 'a'\n"
       "config.public_key = 'p'\nconfig.endpoint = 'e'\nconfig.allowed_ips = []\n",
       "proxy.upstreams[0] (`<unnamed>`): `config` must be a `[proxy.upstreams.config]` table; rewrite the inline "
       "table first so the migration can place `interface` / `peer` without guessing"},
      {"version = 1\n[[proxy.upstreams]]\ntype = 'wireguard'\n[proxy.upstreams.config]\nmtu = 1\npublic_key = 'p'\n"
       "[proxy.upstreams.config.interface]\naddress = 'a'\n",
       "proxy.upstreams[0] (`<unnamed>`): config mixes current `interface`/`peer` tables with legacy flat field(s) "
       "mtu, public_key; resolve the duplication by hand first"},
      {"version = 1\n[[proxy.upstreams]]\ntype = 'wireguard'\n[proxy.upstreams.config]\nprivate_key = 'k'\n",
       "proxy.upstreams[0] (`<unnamed>`): missing required legacy field `address`"},
      {"version = 1\n[[proxy.upstreams]]\ntype = 'wireguard'\n[proxy.upstreams.config]\nprivate_key = 'k'\n"
       "address = 'a'\n",
       "proxy.upstreams[0] (`<unnamed>`): missing required legacy field `public_key`"},
      {"version = 1\n[[proxy.upstreams]]\ntype = 'wireguard'\n[proxy.upstreams.config]\n" + flat_fields +
           "mtu.value = 1\n",
       "proxy.upstreams[0] (`<unnamed>`): `mtu` must be a plain value to be moved into `interface`"},
      // A field made a table further down, after another table's header, is still seen.
      {"version = 1\n[[proxy.upstreams]]\ntype = 'wireguard'\n[proxy.upstreams.config]\n" + flat_fields +
           "[proxy.other]\n[proxy.upstreams.config.mtu]\nv = 1\n",
       "proxy.upstreams[0] (`<unnamed>`): `mtu` must be a plain value to be moved into `interface`"},
      {"version = 1\n[proxy.routing]\nresolve_domain_for_ip_rules = true\nresolve_for_ip_rules = 'never'\n",
       "proxy.routing mixes legacy `resolve_domain_for_ip_rules` with current `resolve_for_ip_rules`; keep only "
       "`resolve_for_ip_rules`"},
      {"version = 1\n[proxy]\nrouting = { resolve_domain_for_ip_rules = true }\n",
       "proxy.routing must be a `[proxy.routing]` table to rewrite `resolve_domain_for_ip_rules` in place; expand "
       "the inline table first"},
      {"version = 1\nproxy = { routing.resolve_domain_for_ip_rules = true }\n",
       "proxy.routing must be a `[proxy.routing]` table to rewrite `resolve_domain_for_ip_rules` in place; expand "
       "the inline table first"},
      {"version = 1\n[proxy.routing]\nresolve_domain_for_ip_rules = 'yes'\n",
       "proxy.routing.resolve_domain_for_ip_rules must be a boolean to be rewritten as `resolve_for_ip_rules`"},
      {"version = 1\n[proxy]\nrules = [{ resolve_ip = true }]\n",
       "`proxy.rules` entries carrying `resolve_ip` must be written as `[[proxy.rules]]` tables to be normalized "
       "safely; expand the inline array first"},
      // The value found in a rule's type complaint is left out, as in every loading error.
      {"version = 1\n[[proxy.rules]]\nresolve_ip = 'yes'\n", "proxy.rules[0]: invalid type: string, expected a boolean"},
      {"version = 1\n[[proxy.rules]]\nresolve_ip = true\ndirect = 'http://user:s3cr3t@proxy.example'\n",
       "proxy.rules[0]: invalid type: string, expected a boolean"},
      {"version = 1\n[[proxy.upstreams]]\nname = 'wg://user:s3cr3t@vpn.example:51820#s3cr3t'\ntype = 'wireguard'\n",
       "proxy.upstreams[0] (`vpn.example:51820 (redacted)`): wireguard upstream has no `config` table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto outcome = migrate_config_document(c.text);
    ASSERT_FALSE(outcome.has_value()) << outcome->text;
    EXPECT_TRUE(outcome.error().starts_with(c.refusal)) << outcome.error();
    if (!c.refusal.ends_with(": ")) {
      EXPECT_EQ(outcome.error(), c.refusal);
    }
  }
}

TEST(LegacyLayout, RefusesLegacyRoutingFalseNamingBothChoices) {
  auto outcome = migrate_config_document("version = 1\n[proxy.routing]\nresolve_domain_for_ip_rules = false\n");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().starts_with("proxy.routing.resolve_domain_for_ip_rules = false has no behavior-preserving"));
  EXPECT_TRUE(outcome.error().ends_with("(only `resolve_ip = false` on ip_cidr/geoip rules is accepted) and re-run"));
}

TEST(LegacyLayout, CommentHelpers) {
  EXPECT_EQ(comment_lines(""), "");
  EXPECT_EQ(comment_lines("\n  # one \r\n\n\t#two\n  "), "# one\n#two\n");
  EXPECT_EQ(comment_lines("# wide\u3000\n"), "# wide\n");
  EXPECT_EQ(trailing_comment("   "), "");
  EXPECT_EQ(trailing_comment("  # note # more"), "# note # more\n");
}

}  // namespace
}  // namespace trovane::app::config_migration
