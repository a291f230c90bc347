/*
 * Tests the reader of the tun section in its table form and its positional array form. It covers
 * the defaults each omitted key keeps, the messages for refused values, the ways a prefix length
 * may be written, and the two caches a TunConfig carries. Every case goes through read_section, so
 * a failure message begins with "tun." followed by the reader's own key path. tun_with builds each
 * expected record by editing a default one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "commons/net/ip_address.hpp"
#include "config/traffic_fixture.hpp"
#include "config/tun_config.hpp"
#include "config/tun_prefix.hpp"

namespace trovane::config {
namespace {

using commons::net::IpAddress;
using testing::read_section;

// Starts from a default TunConfig, so each expected record names only the fields its document
// changes.
template <class Edit>
TunConfig tun_with(Edit edit) {
  TunConfig config;
  edit(config);
  return config;
}

TEST(TunSection, ReadsEveryFormWithDefaults) {
  struct Case {
    std::string_view toml;
    TunConfig expected;
  };
  // An empty table and an empty array both leave every default in place, and a positional array
  // fills fields from the first one on, so `[true, "utun9"]` sets only enabled and name. An empty
  // dns_hijack needs no edit, so its default is empty. udp_force_ephemeral_ports, mtu and
  // tcp_concurrent_limit must be edited, so an empty list or a zero is kept as written and is not
  // replaced by a default.
  const Case cases[] = {
      {"[tun]\n", TunConfig{}},
      {"tun = []\n", TunConfig{}},
      {"tun = [true, \"utun9\"]\n", tun_with([](TunConfig& c) {
         c.enabled = true;
         c.name = "utun9";
       })},
      {"[tun]\nudp_force_ephemeral_ports = []\ndns_hijack = []\nmtu = 0\ntcp_concurrent_limit = 0\n",
       tun_with([](TunConfig& c) {
         c.udp_force_ephemeral_ports.clear();
         c.mtu = 0;
         c.tcp_concurrent_limit = 0;
       })},
      {"[tun]\ndns = [\"1.1.1.1\", \"2606:4700::1111\"]\nroutes = [\"0.0.0.0/1\", \"junk\"]\n"
       "ipv6_address = \"fd00::1\"\nipv4_address = \"10.9.0.1\"\nudp_force_ephemeral_ports = [0, 65535]\n"
       "dns_hijack = [\"*:53\"]\ndriver = \"x\"\nnetstack = \"y\"\nffi_output_backlog_lwm = 9\n",
       tun_with([](TunConfig& c) {
         // Routes stay the strings written, "junk" included, since the reader does not check their
         // syntax; dns may mix IPv4 and IPv6 entries.
         c.dns = {IpAddress::v4(0x01010101), *commons::net::parse_ip_address("2606:4700::1111")};
         c.routes = {"0.0.0.0/1", "junk"};
         c.ipv6_address = *commons::net::parse_ip_address("fd00::1");
         c.ipv4_address = IpAddress::v4(0x0A090001);
         c.udp_force_ephemeral_ports = {0, 65535};
         c.dns_hijack = {"*:53"};
         c.driver = "x";
         c.netstack = "y";
         c.ffi_output_backlog_lwm = 9;
       })},
      {"[tun.sniff]\n", TunConfig{}},
      {"[tun.sniff]\nports = []\ntimeout_ms = 0\n", tun_with([](TunConfig& c) {
         // An empty sniff table keeps its defaults, but explicit empty ports and a zero timeout
         // replace them.
         c.sniff.ports.clear();
         c.sniff.timeout_ms = 0;
       })},
      {"[tun]\nsniff = [false]\n", tun_with([](TunConfig& c) { c.sniff.enabled = false; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    auto read = read_section(c.toml, "tun", &deserialize_tun_config);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }

  // A default record; the cases above rely on these values for every field they leave unedited.
  const TunConfig d;
  EXPECT_EQ(d.ipv4_address.to_string(), "198.18.0.1");
  EXPECT_EQ(d.ipv4_prefix, 24);
  EXPECT_EQ(d.ipv6_prefix, 64);
  EXPECT_EQ(d.udp_force_ephemeral_ports, std::vector<std::uint16_t>{53});
  EXPECT_EQ(d.sniff.ports, (std::vector<std::string>{"80", "443", "8080", "8443"}));
  EXPECT_EQ(d.sniff.timeout_ms, 150u);
  EXPECT_EQ(d.ffi_output_backlog_hwm, 8388608u);
  EXPECT_EQ(d.ffi_output_backlog_lwm, 4194304u);
  // Both caches start empty, and only a later set fills them.
  EXPECT_EQ(d.dns_hijack_targets.get(), nullptr);
  EXPECT_EQ(d.sniff.port_table.get(), nullptr);
}

TEST(TunSection, PositionalFormReadsTwentyNineElementsAndIgnoresMore) {
  // Elements follow the field order shown in the unknown-field message below. Element 1 is
  // enabled, 2 name, 3 ipv4_address, 4 ipv4_prefix, 5 ipv6_address, 6 ipv6_prefix and 7 mtu.
  // Elements 8 to 10 are routes, exclude_routes and dns, 11 and 12 are driver and netstack, and
  // the five 1s are elements 13 to 17. Then come udp_force_ephemeral_ports, udp_quic_sniff,
  // udp_route_by_ip, dns_hijack and sniff as elements 18 to 22.
  std::string all = "tun = [true, \"t\", \"10.0.0.1\", 16, \"fd00::1\", 48, 1400, [], [], [], \"d\", \"n\"";
  for (int i = 0; i < 5; ++i) all += ", 1";
  // The nested [true, 7, []] is sniff in its own positional form: enabled, a timeout_ms of 7 and
  // empty ports. The five integers after it fill the worker and queue sizes, 2 and 1 land on
  // ffi_output_backlog_hwm and lwm as elements 28 and 29, and the thirtieth element is dropped
  // without an error.
  all += ", [], false, true, [], [true, 7, []], 1, 1, 1, 1, 1, 2, 1, \"thirtieth\"]\n";
  auto read = read_section(all, "tun", &deserialize_tun_config);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->ipv4_prefix, 16);
  EXPECT_EQ(read->ipv6_prefix, 48);
  EXPECT_EQ(read->mtu, 1400u);
  // Element 18 was an empty list, which replaces the default {53}.
  EXPECT_TRUE(read->udp_force_ephemeral_ports.empty());
  EXPECT_FALSE(read->udp_quic_sniff);
  EXPECT_TRUE(read->udp_route_by_ip);
  EXPECT_EQ(read->sniff.timeout_ms, 7u);
  EXPECT_EQ(read->sniff.ports, std::vector<std::string>{});
  EXPECT_EQ(read->ffi_output_backlog_hwm, 2u);
  EXPECT_EQ(read->ffi_output_backlog_lwm, 1u);
}

TEST(TunSection, RefusesBadValues) {
  struct Case {
    std::string_view toml;
    std::string_view error;
  };
  // Field names match with case, so `Enabled` is unknown. Each integer field names its width in
  // the message: u16 ports refuse both 65536 and -1, and a float is refused even when it is whole.
  // Addresses must be strings, ipv4_address refuses an octet with a leading zero and an IPv6 text,
  // ipv6_address refuses an IPv4 text, and sniff may be a table or an array but not a bare
  // boolean.
  const Case cases[] = {
      {"tun = \"on\"\n", "tun: invalid type: string \"on\", expected struct TunConfig"},
      {"[tun]\nEnabled = true\n",
       "tun: unknown field `Enabled`, expected one of `enabled`, `name`, `ipv4_address`, `ipv4_prefix`, "
       "`ipv6_address`, `ipv6_prefix`, `mtu`, `routes`, `exclude_routes`, `dns`, `driver`, `netstack`, "
       "`tcp_concurrent_limit`, `udp_session_limit`, `tcp_idle_timeout_secs`, `udp_idle_timeout_secs`, "
       "`udp_socket_pool_size`, `udp_force_ephemeral_ports`, `udp_quic_sniff`, `udp_route_by_ip`, `dns_hijack`, "
       "`sniff`, `dns_worker_count`, `dns_queue_size`, `udp_worker_count`, `udp_queue_size`, "
       "`ffi_input_queue_size`, `ffi_output_backlog_hwm`, `ffi_output_backlog_lwm`"},
      {"[tun]\nudp_force_ephemeral_ports = [65536]\n",
       "tun.udp_force_ephemeral_ports: invalid value: integer `65536`, expected u16"},
      {"[tun]\nudp_force_ephemeral_ports = [-1]\n",
       "tun.udp_force_ephemeral_ports: invalid value: integer `-1`, expected u16"},
      {"[tun]\ntcp_idle_timeout_secs = -1\n", "tun.tcp_idle_timeout_secs: invalid value: integer `-1`, expected u64"},
      {"[tun]\nmtu = 1500.0\n", "tun.mtu: invalid type: floating point `1500.0`, expected u64"},
      {"[tun]\ndns = [\"1.1.1.1\", \"dns.example\"]\n", "tun.dns: invalid IP address syntax"},
      {"[tun]\ndns = [53]\n", "tun.dns: invalid type: integer `53`, expected IP address"},
      {"[tun]\nipv4_address = \"198.18.0.01\"\n", "tun.ipv4_address: invalid IPv4 address syntax"},
      {"[tun]\nipv4_address = \"::1\"\n", "tun.ipv4_address: invalid IPv4 address syntax"},
      {"[tun]\nipv4_address = 1\n", "tun.ipv4_address: invalid type: integer `1`, expected IPv4 address"},
      {"[tun]\nipv6_address = \"10.0.0.1\"\n", "tun.ipv6_address: invalid IPv6 address syntax"},
      {"[tun]\nipv6_address = true\n", "tun.ipv6_address: invalid type: boolean `true`, expected IPv6 address"},
      {"[tun]\nroutes = \"0.0.0.0/0\"\n", "tun.routes: invalid type: string \"0.0.0.0/0\", expected a sequence"},
      {"[tun.sniff]\nports = [80]\n", "tun.sniff.ports: invalid type: integer `80`, expected a string"},
      {"[tun.sniff]\ntimeout_ms = -1\n", "tun.sniff.timeout_ms: invalid value: integer `-1`, expected u64"},
      {"[tun.sniff]\nport = []\n", "tun.sniff: unknown field `port`, expected one of `enabled`, `timeout_ms`, `ports`"},
      {"[tun]\nsniff = true\n", "tun.sniff: invalid type: boolean `true`, expected struct SniffConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    auto read = read_section(c.toml, "tun", &deserialize_tun_config);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(TunPrefixes, ReadsIntegersTextsAndNetmasks) {
  struct Case {
    std::string_view toml;  // the value of the key
    std::string_view key;
    std::expected<int, std::string_view> expected;
  };
  using E = std::unexpected<std::string_view>;
  const Case cases[] = {
      {"0", "ipv4_prefix", 0},
      {"32", "ipv4_prefix", 32},
      {"33", "ipv4_prefix", E("IPv4 prefix out of range: 33")},
      {"-1", "ipv4_prefix", E("IPv4 prefix must not be negative: -1")},
      {"-24", "ipv4_prefix", E("IPv4 prefix must not be negative: -24")},
      {"\"24\"", "ipv4_prefix", 24},
      {"\"+24\"", "ipv4_prefix", 24},
      {"\"024\"", "ipv4_prefix", 24},
      {"\"33\"", "ipv4_prefix", E("IPv4 prefix out of range: 33")},
      {"\"255\"", "ipv4_prefix", E("IPv4 prefix out of range: 255")},
      {"\"256\"", "ipv4_prefix", E("Failed to parse IPv4 netmask: 256")},
      {"\"-24\"", "ipv4_prefix", E("Failed to parse IPv4 netmask: -24")},
      {"\"+\"", "ipv4_prefix", E("Failed to parse IPv4 netmask: +")},
      {"\"255.255.255.0\"", "ipv4_prefix", 24},
      {"\"255.255.255.255\"", "ipv4_prefix", 32},
      {"\"0.0.0.0\"", "ipv4_prefix", 0},
      {"\"255.255.254.0\"", "ipv4_prefix", 23},
      {"\"128.0.0.0\"", "ipv4_prefix", 1},
      {"\"255.0.255.0\"", "ipv4_prefix", E("Invalid IPv4 netmask: 255.0.255.0: invalid IP prefix length")},
      {"\"0.0.0.1\"", "ipv4_prefix", E("Invalid IPv4 netmask: 0.0.0.1: invalid IP prefix length")},
      {"\"255.255.255.00\"", "ipv4_prefix", E("Failed to parse IPv4 netmask: 255.255.255.00")},
      {"\" 255.255.255.0\"", "ipv4_prefix", E("Failed to parse IPv4 netmask:  255.255.255.0")},
      {"\"255.255.255.0000000\"", "ipv4_prefix", E("Failed to parse IPv4 netmask: 255.255.255.0000000")},
      // A control character in the text is echoed escaped, never raw.
      {"\"\\u001b[2J\"", "ipv4_prefix", E("Failed to parse IPv4 netmask: \\u{1b}[2J")},
      {"24.0", "ipv4_prefix", E("invalid type: floating point `24.0`, expected IPv4 prefix (0-32) or IPv4 netmask")},
      {"true", "ipv4_prefix", E("invalid type: boolean `true`, expected IPv4 prefix (0-32) or IPv4 netmask")},
      {"128", "ipv6_prefix", 128},
      {"129", "ipv6_prefix", E("IPv6 prefix out of range: 129")},
      {"-1", "ipv6_prefix", E("IPv6 prefix must not be negative: -1")},
      {"\"64\"", "ipv6_prefix", 64},
      {"\"+64\"", "ipv6_prefix", 64},
      {"\"128\"", "ipv6_prefix", 128},
      {"\"129\"", "ipv6_prefix", E("IPv6 prefix out of range: 129")},
      {"\"300\"", "ipv6_prefix", E("Failed to parse IPv6 prefix: 300")},
      {"\"ffff:ffff::\"", "ipv6_prefix", E("Failed to parse IPv6 prefix: ffff:ffff::")},
      {"64.0", "ipv6_prefix", E("invalid type: floating point `64.0`, expected IPv6 prefix (0-128)")},
  };
  for (const Case& c : cases) {
    // Each case becomes a one-key tun table; key ipv6_prefix with value 64 gives
    // "[tun]\nipv6_prefix = 64\n".
    const std::string toml = "[tun]\n" + std::string(c.key) + " = " + std::string(c.toml) + "\n";
    SCOPED_TRACE(toml);
    auto read = read_section(toml, "tun", &deserialize_tun_config);
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(c.key == "ipv4_prefix" ? read->ipv4_prefix : read->ipv6_prefix, *c.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      // read_section puts "tun" in front of the reader's key path, so each expected text is
      // "tun.<key>: " followed by the case's message.
      EXPECT_EQ(read.error(), "tun." + std::string(c.key) + ": " + std::string(c.expected.error()));
    }
  }
}

TEST(TunCaches, FirstStoredValueStaysAndCopiesCarryIt) {
  TunConfig config;
  std::vector<std::thread> fillers;
  // Four threads race to store different targets; whichever set lands first decides the value, and
  // the test asks only that one was stored.
  for (std::uint16_t port = 1; port <= 4; ++port) {
    fillers.emplace_back([&config, port] { config.dns_hijack_targets.set(DnsHijackTargets{{port}, {}, {}, {}}); });
  }
  for (auto& t : fillers) t.join();
  auto stored = config.dns_hijack_targets.get();
  ASSERT_NE(stored, nullptr);
  // A later set leaves the stored value in place and returns it, so its result equals the pointer
  // read before.
  EXPECT_EQ(config.dns_hijack_targets.set(DnsHijackTargets{{99}, {}, {}, {}}), stored);
  const TunConfig copy = config;
  // The copy holds the same stored pointer rather than starting with an empty cache.
  EXPECT_EQ(copy.dns_hijack_targets.get(), stored);
  // The caches are derived data: records compare by their document values alone.
  EXPECT_EQ(copy, TunConfig{});
}

}  // namespace
}  // namespace trovane::config
