/*
 * Tests how the proxy section of a TOML document is read into ProxyConfig, covering routing,
 * upstreams, pools, health checks and outbound settings. Each test builds a table of cases and
 * hands it to expect_reads or expect_refusals. Both helpers run every text through read_section
 * with deserialize_proxy_config. They then compare either the whole resulting ProxyConfig or the
 * exact error text. Expected configs come from proxy_with, so each case names only the fields it
 * moves away from the defaults, and errors are matched word for word, including the dotted path of
 * the offending key.
 */
#include <gtest/gtest.h>

#include "config/proxy_config.hpp"
#include "config/traffic_fixture.hpp"

namespace trovane::config {
namespace {

using testing::read_section;

// Builds an expected ProxyConfig by default-constructing one and letting edit change only the
// fields a case is about. Every other field keeps the default that EmptySectionHoldsEveryDefault
// pins down, so a changed default shows up in every case at once.
template <class Edit>
ProxyConfig proxy_with(Edit edit) {
  ProxyConfig config;
  edit(config);
  return config;
}

// One TOML text that must fail to read, paired with the exact error message the reader has to
// return.
struct RefusalCase {
  std::string_view toml;
  std::string_view error;
};

// SCOPED_TRACE attaches the TOML text to any failure so the failing table row can be found.
// ASSERT_FALSE returns from this helper at the first text that reads successfully, so the rest of
// the table is skipped rather than calling error() on a result that holds a config.
void expect_refusals(std::span<const RefusalCase> cases) {
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.toml);
    auto read = read_section(c.toml, "proxy", &deserialize_proxy_config);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

// One TOML text that must read successfully and the full ProxyConfig it must produce.
struct ReadCase {
  std::string_view toml;
  ProxyConfig expected;
};

// The whole ProxyConfig is compared with operator==, so a stray change to any field fails the
// case, not only a change to the field the case sets. The reader's error is printed when a read
// fails, and as in expect_refusals the first failed ASSERT ends the loop.
void expect_reads(std::span<const ReadCase> cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.toml);
    auto read = read_section(c.toml, "proxy", &deserialize_proxy_config);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

// Every empty spelling of the section must give the defaults. The last text is a positional array:
// its six empty elements fill the six ProxyConfig keys named in the unknown-field message below
// and keep their defaults, and the seventh element is ignored.
TEST(ProxySection, EmptySectionHoldsEveryDefault) {
  const ReadCase cases[] = {
      {"[proxy]\n", ProxyConfig{}},
      {"proxy = {}\n", ProxyConfig{}},
      {"proxy = []\n", ProxyConfig{}},
      {"[proxy.routing]\n[proxy.outbound]\n[proxy.upstream_health]\n", ProxyConfig{}},
      {"proxy = [[], [], [], [], [], [], \"seventh\"]\n", ProxyConfig{}},
  };
  expect_reads(cases);
  // The default values themselves are pinned here, so editing a default in ProxyConfig is caught
  // directly and not only as a mismatch in other tests.
  const ProxyConfig defaults;
  EXPECT_EQ(defaults.routing.mode, ProxyRoutingMode::Rules);
  EXPECT_FALSE(defaults.routing.upstream.has_value());
  EXPECT_EQ(defaults.routing.resolve_for_ip_rules, ResolveForIpRules::Always);
  EXPECT_EQ(defaults.routing.rule_match_cache_size, 10000u);
  EXPECT_FALSE(defaults.outbound.tls.allow_invalid_certs);
  // Positional order is max_idle_per_upstream, idle_timeout_secs, max_hosts, as the positional
  // reads in ProxyOutbound show. The defaults are therefore 32 idle connections per upstream, a 30
  // second idle timeout and 1024 hosts.
  EXPECT_EQ(defaults.outbound.http_pool, (HttpPoolConfig{32, 30, 1024}));
  // Order follows the field list in the unknown-field message: enabled, interval_secs, url,
  // timeout_secs. Global health checks are therefore off by default, with a 120 second interval
  // and a 5 second timeout.
  EXPECT_EQ(defaults.upstream_health,
            (GlobalHealthCheckConfig{false, 120, "http://www.gstatic.com/generate_204", 5}));
  // Pins the default URL's length at 35 characters as a second check on its text.
  EXPECT_EQ(defaults.upstream_health.url.size(), 35u);
}

// Mode reads either as a plain string or as a single-key table whose key names the variant. A
// cache size of zero is accepted, and routing may also be an array, with an empty one giving the
// defaults.
TEST(ProxyRouting, ReadsModesAndKeepsUpstreamAsWritten) {
  const ReadCase cases[] = {
      {"[proxy.routing]\nmode = { reject = {} }\n",
       proxy_with([](ProxyConfig& c) { c.routing.mode = ProxyRoutingMode::Reject; })},
      {"[proxy.routing]\nmode = \"upstream\"\n",
       proxy_with([](ProxyConfig& c) { c.routing.mode = ProxyRoutingMode::Upstream; })},
      {"[proxy.routing]\nupstream = \" pool \"\nresolve_for_ip_rules = \"on_demand\"\nrule_match_cache_size = 0\n",
       proxy_with([](ProxyConfig& c) {
         // The spaces are part of the expected value, because the reader stores upstream without
         // trimming.
         c.routing.upstream = " pool ";
         c.routing.resolve_for_ip_rules = ResolveForIpRules::OnDemand;
         c.routing.rule_match_cache_size = 0;
       })},
      {"[proxy]\nrouting = [\"upstream\", \"pool-a\"]\n", proxy_with([](ProxyConfig& c) {
         // In the positional form of routing the first element is mode and the second is upstream.
         c.routing.mode = ProxyRoutingMode::Upstream;
         c.routing.upstream = "pool-a";
       })},
      {"[proxy]\nrouting = []\n", ProxyConfig{}},
  };
  expect_reads(cases);
}

// Variant names are case sensitive and untrimmed, a table-form mode needs exactly one key, and u64
// fields refuse negatives, floats and numeric strings. The first case shows that a routing key
// written directly under [proxy] is an unknown field there, not moved into routing.
TEST(ProxyRouting, RefusesUnknownKeysSpellingsAndKinds) {
  const RefusalCase cases[] = {
      {"[proxy]\nupstream = \"x\"\n",
       "proxy: unknown field `upstream`, expected one of `upstreams`, `pools`, `rules`, `routing`, `outbound`, "
       "`upstream_health`"},
      {"[proxy.routing]\nresolve_domain_for_ip_rules = true\n",
       "proxy.routing: unknown field `resolve_domain_for_ip_rules`, expected one of `mode`, `upstream`, "
       "`resolve_for_ip_rules`, `rule_match_cache_size`"},
      {"[proxy.routing]\nmode = \"Rules\"\n",
       "proxy.routing.mode: unknown variant `Rules`, expected one of `rules`, `direct`, `reject`, `upstream`"},
      {"[proxy.routing]\nmode = \" rules\"\n",
       "proxy.routing.mode: unknown variant ` rules`, expected one of `rules`, `direct`, `reject`, `upstream`"},
      {"[proxy.routing]\nmode = {}\n", "proxy.routing.mode: wanted exactly 1 element, found 0 elements"},
      {"[proxy.routing]\nmode = { rules = [], direct = [] }\n",
       "proxy.routing.mode: wanted exactly 1 element, more than 1 element"},
      {"[proxy.routing]\nmode = 1\n", "proxy.routing.mode: wanted string or table"},
      {"[proxy.routing]\nresolve_for_ip_rules = \"on-demand\"\n",
       "proxy.routing.resolve_for_ip_rules: unknown variant `on-demand`, expected one of `always`, `on_demand`, "
       "`never`"},
      {"[proxy.routing]\nrule_match_cache_size = -1\n",
       "proxy.routing.rule_match_cache_size: invalid value: integer `-1`, expected u64"},
      {"[proxy.routing]\nrule_match_cache_size = 1.5\n",
       "proxy.routing.rule_match_cache_size: invalid type: floating point `1.5`, expected u64"},
      {"[proxy.routing]\nrule_match_cache_size = \"10\"\n",
       "proxy.routing.rule_match_cache_size: invalid type: string \"10\", expected u64"},
      {"proxy = \"on\"\n", "proxy: invalid type: string \"on\", expected struct ProxyConfig"},
      {"[proxy]\nrouting = 5\n", "proxy.routing: invalid type: integer `5`, expected struct ProxyRoutingConfig"},
      {"[proxy]\nupstreams = \"a\"\n", "proxy.upstreams: invalid type: string \"a\", expected a sequence"},
  };
  expect_refusals(cases);
}

// health_check is left default-constructed, which is what the reader stores when the key is absent
// or given as an empty table, as the third read case below shows.
UpstreamConfig upstream(std::string type, std::string name, formats::Value config) {
  return UpstreamConfig{std::move(type), std::move(name), std::move(config), {}};
}

// Parses a one-line text of the form v = ... and returns the value stored under v, so an expected
// config value can be written as TOML. The result of find is dereferenced without a check, so the
// text must define v.
formats::Value toml_value(std::string_view text) { return *testing::parse_toml(text).find("v"); }

// type is lower-cased while name keeps its spaces. config is kept as whatever TOML value was
// written (table, integer, array, string or date-time), and upstreams and pools each read from
// arrays of tables, inline arrays of tables or positional arrays.
TEST(Upstreams, ReadsListsWithLowerCasedTypes) {
  // Stands for the second upstream in the first text. Its health_check is built positionally as
  // url, timeout_secs, disabled, the order of that table's keys.
  UpstreamConfig checked = upstream("socks5", "b", toml_value("v = 1"));
  checked.health_check = UpstreamHealthCheckConfig{"http://probe.example/", 9, true};
  const ReadCase cases[] = {
      {"[[proxy.upstreams]]\ntype = \"WireGuard\"\nname = \" a \"\n[proxy.upstreams.config]\n"
       "interface = { address = \"10.0.0.2/32\" }\n"
       "[[proxy.upstreams]]\ntype = \"socks5\"\nname = \"b\"\nconfig = 1\n"
       "health_check = { url = \"http://probe.example/\", timeout_secs = 9, disabled = true }\n",
       proxy_with([&](ProxyConfig& c) {
         // The first entry's config came from a sub-table header, so its expected value is written
         // as the equivalent inline table.
         c.upstreams = {upstream("wireguard", " a ", toml_value("v = { interface = { address = \"10.0.0.2/32\" } }")),
                        checked};
       })},
      // Full lower-casing by the Unicode tables, a final capital sigma included.
      {"[proxy]\nupstreams = [{ type = \"MESH\", name = \"m\", config = [] }, [\"ΟΔΟΣ\", \"g\", \"x\"]]\n",
       proxy_with([](ProxyConfig& c) {
         // The positional upstream gives type, name and config and omits the fourth element,
         // health_check, which then keeps its default.
         c.upstreams = {upstream("mesh", "m", toml_value("v = []")), upstream("οδος", "g", toml_value("v = \"x\""))};
       })},
      {"[[proxy.upstreams]]\ntype = \"http\"\nname = \"h\"\nconfig = 1979-05-27T07:32:00Z\nhealth_check = {}\n",
       proxy_with([](ProxyConfig& c) {
         c.upstreams = {upstream("http", "h", toml_value("v = 1979-05-27T07:32:00Z"))};
       })},
      {"[[proxy.pools]]\nname = \"p\"\nmembers = [\"a\", \"B\"]\n[[proxy.pools]]\nname = \"q\"\nmembers = []\n"
       "strategy = \"round_robin\"\n",
       proxy_with([](ProxyConfig& c) {
         // A pool without strategy gets Hash and round_robin selects RoundRobin. Member names keep
         // their case, and an empty member list is accepted.
         c.pools = {PoolConfig{"p", {"a", "B"}, PoolStrategy::Hash}, PoolConfig{"q", {}, PoolStrategy::RoundRobin}};
       })},
      {"[proxy]\npools = [[\"p\", [\"a\"]], { name = \"q\", members = [\"b\"], strategy = { hash = [] } }]\n",
       proxy_with([](ProxyConfig& c) {
         // A two-element positional pool also falls back to Hash, and strategy may be written as a
         // single-key table, like routing mode.
         c.pools = {PoolConfig{"p", {"a"}, PoolStrategy::Hash}, PoolConfig{"q", {"b"}, PoolStrategy::Hash}};
       })},
  };
  expect_reads(cases);
}

// Equality of UpstreamConfig compares config by parsed content. Whitespace, key order at any
// depth, string quoting, integer base, trailing float zeros, the T or space separator and letter
// case in date-times do not matter. Array order, key case, integer versus float, and Z versus
// +00:00 or a missing offset do matter, and fractional seconds compare by value. Each pair is
// checked in both directions, so an operator== that depends on argument order fails.
TEST(Upstreams, ConfigComparesByContentNotSpelling) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  const Case cases[] = {
      {"v = { port = 1, tls = [true] }", "\n\nv   =   {port=1,tls=[ true ]}", true},
      // Reordering the keys of a table is no change of its content.
      {"v = { port = 1, tls = [true] }", "v = { tls = [true], port = 1 }", true},
      {"v = { a = { x = 1, y = 2 } }", "v = { a = { y = 2, x = 1 } }", true},
      {"v = { port = 1, tls = [true] }", "v = { port = 2, tls = [true] }", false},
      {"v = { port = 1 }", "v = { port = 1, tls = [true] }", false},
      {"v = { port = 1 }", "v = { Port = 1 }", false},
      {"v = [1, 2]", "v = [2, 1]", false},
      {"v = 'text'", "v = \"text\"", true},
      {"v = 0x10", "v = 16", true},
      {"v = 1.0", "v = 1.00", true},
      {"v = 1", "v = 1.0", false},
      {"v = 1979-05-27T07:32:00Z", "v = 1979-05-27 07:32:00z", true},
      {"v = 1979-05-27T07:32:00.500Z", "v = 1979-05-27t07:32:00.5Z", true},
      {"v = 1979-05-27T07:32:00.000Z", "v = 1979-05-27T07:32:00Z", true},
      {"v = 1979-05-27T07:32:00Z", "v = 1979-05-27T07:32:00+00:00", false},
      {"v = 1979-05-27T07:32:00", "v = 1979-05-27T07:32:00Z", false},
      {"v = 07:32:00.25", "v = 07:32:00.250000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    const UpstreamConfig a = upstream("http", "h", toml_value(c.a));
    const UpstreamConfig b = upstream("http", "h", toml_value(c.b));
    EXPECT_EQ(a == b, c.same);
    EXPECT_EQ(b == a, c.same);
  }
}

// type, name and config are required and health_check is optional. A two-element positional
// upstream is refused even though three elements read, and the message counts all four fields.
// Pools need name and members; strategy is optional and its variants are case sensitive.
TEST(Upstreams, RefusesMissingUnknownAndShortEntries) {
  const RefusalCase cases[] = {
      {"[[proxy.upstreams]]\nconfig = 1\n", "proxy.upstreams: missing field `type`"},
      {"[[proxy.upstreams]]\ntype = \"http\"\nconfig = 1\n", "proxy.upstreams: missing field `name`"},
      {"[[proxy.upstreams]]\ntype = \"http\"\nname = \"h\"\n", "proxy.upstreams: missing field `config`"},
      {"[[proxy.upstreams]]\ntype = \"http\"\nname = \"h\"\nconfig = 1\nweight = 2\n",
       "proxy.upstreams: unknown field `weight`, expected one of `type`, `name`, `config`, `health_check`"},
      {"[proxy]\nupstreams = [[\"http\", \"h\"]]\n",
       "proxy.upstreams: invalid length 2, expected struct UpstreamConfig with 4 elements"},
      {"[proxy]\nupstreams = [\"http\"]\n",
       "proxy.upstreams: invalid type: string \"http\", expected struct UpstreamConfig"},
      {"[[proxy.upstreams]]\ntype = 1\nname = \"h\"\nconfig = 1\n",
       "proxy.upstreams.type: invalid type: integer `1`, expected a string"},
      {"[[proxy.upstreams]]\ntype = \"h\"\nname = \"h\"\nconfig = 1\nhealth_check = { interval_secs = 5 }\n",
       "proxy.upstreams.health_check: unknown field `interval_secs`, expected one of `url`, `timeout_secs`, `disabled`"},
      {"[[proxy.upstreams]]\ntype = \"h\"\nname = \"h\"\nconfig = 1\nhealth_check = true\n",
       "proxy.upstreams.health_check: invalid type: boolean `true`, expected struct UpstreamHealthCheckConfig"},
      {"[[proxy.pools]]\nmembers = []\n", "proxy.pools: missing field `name`"},
      {"[[proxy.pools]]\nname = \"p\"\n", "proxy.pools: missing field `members`"},
      {"[[proxy.pools]]\nname = \"p\"\nmembers = [\"a\", 1]\n",
       "proxy.pools.members: invalid type: integer `1`, expected a string"},
      {"[[proxy.pools]]\nname = \"p\"\nmembers = [\"a\"]\nstrategy = \"Hash\"\n",
       "proxy.pools.strategy: unknown variant `Hash`, expected `hash` or `round_robin`"},
      {"[[proxy.pools]]\nname = \"p\"\nmembers = [\"a\"]\nstrategy = \"round-robin\"\n",
       "proxy.pools.strategy: unknown variant `round-robin`, expected `hash` or `round_robin`"},
      {"[proxy]\npools = [[\"p\"]]\n", "proxy.pools: invalid length 1, expected struct PoolConfig with 3 elements"},
      {"[proxy]\npools = [5]\n", "proxy.pools: invalid type: integer `5`, expected struct PoolConfig"},
      {"[proxy]\npools = \"p\"\n", "proxy.pools: invalid type: string \"p\", expected a sequence"},
  };
  expect_refusals(cases);
}

// Each key can be set alone with the rest keeping their defaults. The global positional form fills
// enabled and then interval_secs, and a per-upstream health_check array fills url first.
TEST(UpstreamHealthChecks, ReadsDefaultsKeyByKey) {
  const ReadCase cases[] = {
      {"[proxy.upstream_health]\nenabled = true\n",
       proxy_with([](ProxyConfig& c) { c.upstream_health.enabled = true; })},
      {"[proxy]\nupstream_health = [true, 30]\n", proxy_with([](ProxyConfig& c) {
         c.upstream_health.enabled = true;
         c.upstream_health.interval_secs = 30;
       })},
      // Bounds are the loader's; the reader takes any unsigned value and any URL text.
      {"[proxy.upstream_health]\ninterval_secs = 0\ntimeout_secs = 86401\nurl = \"not a url\"\n",
       proxy_with([](ProxyConfig& c) {
         c.upstream_health.interval_secs = 0;
         c.upstream_health.timeout_secs = 86401;
         c.upstream_health.url = "not a url";
       })},
      {"[[proxy.upstreams]]\ntype = \"h\"\nname = \"h\"\nconfig = 1\nhealth_check = [\"u\"]\n",
       proxy_with([](ProxyConfig& c) {
         c.upstreams = {upstream("h", "h", toml_value("v = 1"))};
         // Only url changes here; timeout_secs and disabled keep the UpstreamHealthCheckConfig
         // defaults.
         c.upstreams[0].health_check.url = "u";
       })},
  };
  expect_reads(cases);
}

// The global section switches checks with enabled, while per-upstream checks use disabled, so
// disabled is an unknown field here.
TEST(UpstreamHealthChecks, RefusesBadValues) {
  const RefusalCase cases[] = {
      {"[proxy.upstream_health]\ninterval_secs = -5\n",
       "proxy.upstream_health.interval_secs: invalid value: integer `-5`, expected u64"},
      {"[proxy.upstream_health]\ninterval_secs = 1.0\n",
       "proxy.upstream_health.interval_secs: invalid type: floating point `1.0`, expected u64"},
      {"[proxy.upstream_health]\nurl = 204\n", "proxy.upstream_health.url: invalid type: integer `204`, expected a string"},
      {"[proxy.upstream_health]\ndisabled = true\n",
       "proxy.upstream_health: unknown field `disabled`, expected one of `enabled`, `interval_secs`, `url`, "
       "`timeout_secs`"},
      {"[proxy]\nupstream_health = \"on\"\n",
       "proxy.upstream_health: invalid type: string \"on\", expected struct GlobalHealthCheckConfig"},
  };
  expect_refusals(cases);
}

// max_hosts may be zero, and the positional http_pool fills max_idle_per_upstream and then
// idle_timeout_secs. outbound itself may be positional, tls then http_pool, and a fourth http_pool
// element is ignored, so [1, 2, 3, 4] gives {1, 2, 3}.
TEST(ProxyOutbound, ReadsDefaultsKeyByKey) {
  const ReadCase cases[] = {
      {"[proxy.outbound.http_pool]\nmax_hosts = 0\n",
       proxy_with([](ProxyConfig& c) { c.outbound.http_pool.max_hosts = 0; })},
      {"[proxy.outbound]\nhttp_pool = [8, 60]\n", proxy_with([](ProxyConfig& c) {
         c.outbound.http_pool.max_idle_per_upstream = 8;
         c.outbound.http_pool.idle_timeout_secs = 60;
       })},
      {"[proxy.outbound]\ntls = [true]\nhttp_pool = { idle_timeout_secs = 9223372036854775807 }\n",
       proxy_with([](ProxyConfig& c) {
         c.outbound.tls.allow_invalid_certs = true;
         // 9223372036854775807 is 2^63-1, the largest integer TOML can express, so it is the
         // longest idle timeout a document can set, and it is kept unchanged.
         c.outbound.http_pool.idle_timeout_secs = 9223372036854775807u;
       })},
      {"[proxy]\noutbound = [{ allow_invalid_certs = true }, [1, 2, 3, 4]]\n", proxy_with([](ProxyConfig& c) {
         c.outbound.tls.allow_invalid_certs = true;
         c.outbound.http_pool = {1, 2, 3};
       })},
  };
  expect_reads(cases);
}

// Type errors name usize for max_hosts and u64 for idle_timeout_secs. A sub-table given as a
// scalar is refused with the name of the struct that was expected.
TEST(ProxyOutbound, RefusesBadValues) {
  const RefusalCase cases[] = {
      {"[proxy.outbound.http_pool]\nidle_timeout_secs = -1\n",
       "proxy.outbound.http_pool.idle_timeout_secs: invalid value: integer `-1`, expected u64"},
      {"[proxy.outbound.http_pool]\nmax_hosts = \"5\"\n",
       "proxy.outbound.http_pool.max_hosts: invalid type: string \"5\", expected usize"},
      {"[proxy.outbound.tls]\nallow_invalid_certs = \"true\"\n",
       "proxy.outbound.tls.allow_invalid_certs: invalid type: string \"true\", expected a boolean"},
      {"[proxy.outbound.tls]\nverify = false\n",
       "proxy.outbound.tls: unknown field `verify`, expected `allow_invalid_certs`"},
      {"[proxy.outbound]\npool = {}\n", "proxy.outbound: unknown field `pool`, expected `tls` or `http_pool`"},
      {"[proxy]\noutbound = 1\n", "proxy.outbound: invalid type: integer `1`, expected struct ProxyOutboundConfig"},
      {"[proxy.outbound]\ntls = false\n",
       "proxy.outbound.tls: invalid type: boolean `false`, expected struct ProxyTlsConfig"},
      {"[proxy.outbound]\nhttp_pool = 32\n",
       "proxy.outbound.http_pool: invalid type: integer `32`, expected struct HttpPoolConfig"},
  };
  expect_refusals(cases);
}

}  // namespace
}  // namespace trovane::config
