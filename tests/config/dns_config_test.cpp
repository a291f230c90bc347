#include <gtest/gtest.h>

#include "config/dns_config.hpp"
#include "config/traffic_fixture.hpp"

namespace trovane::config {
namespace {

using testing::read_section;

template <class Edit>
DnsConfig dns_with(Edit edit) {
  DnsConfig config;
  edit(config);
  return config;
}

TEST(DnsSection, DefaultsApplyKeyByKeyInEveryForm) {
  struct Case {
    std::string_view toml;
    DnsConfig expected;
  };
  const Case cases[] = {
      {"[dns]\n", DnsConfig{}},
      {"dns = []\n", DnsConfig{}},
      {"dns = [500]\n", dns_with([](DnsConfig& c) { c.cache_size = 500; })},
      {"[dns]\ncache_size = 0\n", dns_with([](DnsConfig& c) { c.cache_size = 0; })},
      {"[dns]\nfallback_to_system_dns = true\nhosts_file = \"\"\n", dns_with([](DnsConfig& c) {
         c.fallback_to_system_dns = true;
         c.hosts_file = "";
       })},
      {"[dns.local_network]\nbypass_suffixes = []\n",
       dns_with([](DnsConfig& c) { c.local_network.bypass_suffixes.clear(); })},
      {"[dns.local_network]\nbypass_private_ptr = false\n",
       dns_with([](DnsConfig& c) { c.local_network.bypass_private_ptr = false; })},
      {"[dns]\nreverse_cache = { global_max = 5 }\nbootstrap = [[\"1.1.1.1\", \"not an address\"]]\n",
       dns_with([](DnsConfig& c) {
         c.reverse_cache.global_max = 5;
         c.bootstrap.servers = {"1.1.1.1", "not an address"};
       })},
      {"[dns.reverse_cache]\nper_ip_max = 1\nglobal_max = 2\n", dns_with([](DnsConfig& c) {
         c.reverse_cache = {1, 2};
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    auto read = read_section(c.toml, "dns", &deserialize_dns_config);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
  const DnsConfig defaults;
  EXPECT_EQ(defaults.cache_size, 1000u);
  EXPECT_EQ(defaults.reverse_cache, (DnsReverseCacheConfig{16, 10000}));
  EXPECT_EQ(defaults.hosts_file, "/etc/hosts");
  EXPECT_EQ(defaults.local_network.bypass_suffixes, (std::vector<std::string>{".loc", "._dns-sd."}));
  EXPECT_TRUE(defaults.local_network.bypass_private_ptr);
  EXPECT_TRUE(defaults.rules.empty());
  EXPECT_EQ(defaults.fake_ip, default_fake_ip_config());
}

TEST(DnsSection, RefusesWrongKeysAndKinds) {
  struct Case {
    std::string_view toml;
    std::string_view error;
  };
  const Case cases[] = {
      {"[dns]\ncache = 1\n",
       "dns: unknown field `cache`, expected one of `cache_size`, `reverse_cache`, `fallback_to_system_dns`, "
       "`hosts_file`, `local_network`, `bootstrap`, `rules`, `fake_ip`"},
      {"[dns]\ncache_size = -1\n", "dns.cache_size: invalid value: integer `-1`, expected usize"},
      {"[dns]\ncache_size = \"1000\"\n", "dns.cache_size: invalid type: string \"1000\", expected usize"},
      {"dns = \"x\"\n", "dns: invalid type: string \"x\", expected struct DnsConfig"},
      {"dns = 1979-05-27\n",
       "dns: unknown field `$__toml_private_datetime`, expected one of `cache_size`, `reverse_cache`, "
       "`fallback_to_system_dns`, `hosts_file`, `local_network`, `bootstrap`, `rules`, `fake_ip`"},
      {"[dns.reverse_cache]\nper_ip_max = -2\n",
       "dns.reverse_cache.per_ip_max: invalid value: integer `-2`, expected usize"},
      {"[dns]\nreverse_cache = 3\n",
       "dns.reverse_cache: invalid type: integer `3`, expected struct DnsReverseCacheConfig"},
      {"[dns]\nlocal_network = true\n",
       "dns.local_network: invalid type: boolean `true`, expected struct DnsLocalNetworkConfig"},
      {"[dns.local_network]\nbypass_suffixes = [\".loc\", 1]\n",
       "dns.local_network.bypass_suffixes: invalid type: integer `1`, expected a string"},
      {"[dns.bootstrap]\nservers = \"1.1.1.1\"\n",
       "dns.bootstrap.servers: invalid type: string \"1.1.1.1\", expected a sequence"},
      {"[dns.bootstrap]\nserver = []\n", "dns.bootstrap: unknown field `server`, expected `servers`"},
      {"[dns]\nbootstrap = \"1.1.1.1\"\n",
       "dns.bootstrap: invalid type: string \"1.1.1.1\", expected struct BootstrapDnsConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    auto read = read_section(c.toml, "dns", &deserialize_dns_config);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(DnsSection, UnknownKeyCarriesItsPosition) {
  constexpr std::string_view text = "[dns]\ncache_size = 10\n  cache = 1\n";
  const formats::Value document = testing::parse_toml(text);
  auto read = deserialize_dns_config(*document.find("dns"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(testing::position_of(read.error(), text), "line 3, column 3");
}

TEST(FakeIpSettings, ReadsDefaultsModesAndBounds) {
  struct Case {
    std::string_view toml;
    FakeIpConfig expected;
  };
  auto fake_ip = [](auto edit) {
    FakeIpConfig config;
    edit(config);
    return config;
  };
  const Case cases[] = {
      {"[dns.fake_ip]\n", FakeIpConfig{}},
      {"[dns]\n", FakeIpConfig{}},
      {"[dns]\nfake_ip = [true]\n", fake_ip([](FakeIpConfig& c) { c.enabled = true; })},
      {"[dns.fake_ip]\nmode = \"whitelist\"\n", fake_ip([](FakeIpConfig& c) { c.mode = FakeIpMode::Whitelist; })},
      {"[dns.fake_ip]\nmode = { whitelist = {} }\n",
       fake_ip([](FakeIpConfig& c) { c.mode = FakeIpMode::Whitelist; })},
      {"[dns.fake_ip]\nexpire_days = 4294967295\nmax_entries = 0\nsave_interval_secs = 0\nstore_path = \"\"\n",
       fake_ip([](FakeIpConfig& c) {
         c.expire_days = 4294967295u;
         c.max_entries = 0;
         c.save_interval_secs = 0;
         c.store_path = "";
       })},
      {"[dns.fake_ip]\nrules = [\"*.example\", \"not a pattern\"]\naccess_update_interval = 9223372036854775807\n",
       fake_ip([](FakeIpConfig& c) {
         c.rules = {"*.example", "not a pattern"};
         c.access_update_interval = 9223372036854775807u;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    auto read = read_section(c.toml, "dns", &deserialize_dns_config);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->fake_ip, c.expected);
  }
  const FakeIpConfig defaults = default_fake_ip_config();
  EXPECT_FALSE(defaults.enabled);
  EXPECT_EQ(defaults.store_path, "fake-ip.lmdb");
  EXPECT_EQ(defaults.save_interval_secs, 60u);
  EXPECT_EQ(defaults.max_entries, 100000u);
  EXPECT_EQ(defaults.expire_days, 15u);
  EXPECT_EQ(defaults.access_update_interval, 3600u);
  EXPECT_EQ(defaults.mode, FakeIpMode::Blacklist);
  EXPECT_TRUE(defaults.rules.empty());
}

TEST(FakeIpSettings, RefusesBadValues) {
  struct Case {
    std::string_view toml;
    std::string_view error;
  };
  const Case cases[] = {
      {"[dns.fake_ip]\nexpire_days = 4294967296\n",
       "dns.fake_ip.expire_days: invalid value: integer `4294967296`, expected u32"},
      {"[dns.fake_ip]\nsave_interval_secs = -1\n",
       "dns.fake_ip.save_interval_secs: invalid value: integer `-1`, expected u64"},
      {"[dns.fake_ip]\nmode = \"Whitelist\"\n",
       "dns.fake_ip.mode: unknown variant `Whitelist`, expected `blacklist` or `whitelist`"},
      {"[dns.fake_ip]\nmode = {}\n", "dns.fake_ip.mode: wanted exactly 1 element, found 0 elements"},
      {"[dns.fake_ip]\nmode = { whitelist = {}, blacklist = {} }\n",
       "dns.fake_ip.mode: wanted exactly 1 element, more than 1 element"},
      {"[dns.fake_ip]\nmode = { whitelist = 1 }\n", "dns.fake_ip.mode: expected table, found integer"},
      {"[dns.fake_ip]\nmode = 1\n", "dns.fake_ip.mode: wanted string or table"},
      {"[dns.fake_ip]\nrules = \"*.example\"\n",
       "dns.fake_ip.rules: invalid type: string \"*.example\", expected a sequence"},
      {"[dns.fake_ip]\nenabled = \"true\"\n",
       "dns.fake_ip.enabled: invalid type: string \"true\", expected a boolean"},
      {"[dns]\nfake_ip = \"on\"\n", "dns.fake_ip: invalid type: string \"on\", expected struct FakeIpConfig"},
      {"[dns.fake_ip]\nttl = 1\n",
       "dns.fake_ip: unknown field `ttl`, expected one of `enabled`, `store_path`, `save_interval_secs`, "
       "`max_entries`, `expire_days`, `access_update_interval`, `mode`, `rules`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    auto read = read_section(c.toml, "dns", &deserialize_dns_config);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace trovane::config
