/*
 * Table-driven tests for the tun configuration checks, plus direct tests of the DNS hijack and
 * sniff port parsers. Each `validate_tun_config` case starts from a default `TunConfig` with
 * `enabled` set, edits one or two fields and compares the optional error with the exact expected
 * text. The parser tests check both the parsed sets and the refusal messages, including trimming
 * and the "(redacted)" form for entries carrying credentials. The last test runs
 * `validate_sniff_and_hijack` on a whole `Config` to show which tun it skips and how its cached
 * results are filled.
 */
#include "config/validate_tun.hpp"

#include <gtest/gtest.h>

#include "commons/net/ip_address.hpp"

namespace trovane::config {
namespace {

using commons::net::IpAddress;

// Sets `enabled` before the edit runs, so every table case is validated as an enabled tun unless
// its own edit changes that.
template <class Edit>
TunConfig tun_with(Edit edit) {
  TunConfig tun;
  tun.enabled = true;
  edit(tun);
  return tun;
}

// Where a case breaks two fields, the expected message shows which check comes first. "ipv4 prefix
// 33" also sets mtu 1 and gets the mtu error, and "socket pool" zeroes both the pool size and the
// hwm but gets the pool error.
TEST(TunValidation, ChecksInOrder) {
  struct Case {
    std::string name;
    TunConfig tun;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"defaults", tun_with([](TunConfig&) {}), std::nullopt},
      {"mtu 576", tun_with([](TunConfig& t) { t.mtu = 576; }), std::nullopt},
      {"mtu 9000", tun_with([](TunConfig& t) { t.mtu = 9000; }), std::nullopt},
      {"mtu 575", tun_with([](TunConfig& t) { t.mtu = 575; }), "tun.mtu out of range: 575"},
      {"mtu 9001", tun_with([](TunConfig& t) { t.mtu = 9001; }), "tun.mtu out of range: 9001"},
      {"ipv4 prefix 0", tun_with([](TunConfig& t) { t.ipv4_prefix = 0; }), "tun.ipv4_prefix out of range: 0"},
      {"ipv4 prefix 33", tun_with([](TunConfig& t) { t.ipv4_prefix = 33; t.mtu = 1; }), "tun.mtu out of range: 1"},
      {"ipv6 prefix 0", tun_with([](TunConfig& t) { t.ipv6_address = IpAddress::v6(1); t.ipv6_prefix = 0; }),
       std::nullopt},
      {"ipv6 prefix 200 without address", tun_with([](TunConfig& t) { t.ipv6_prefix = 200; }), std::nullopt},
      {"ipv6 prefix 129", tun_with([](TunConfig& t) { t.ipv6_address = IpAddress::v6(1); t.ipv6_prefix = 129; }),
       "tun.ipv6_prefix out of range: 129"},
      {"ipv6 unspecified", tun_with([](TunConfig& t) { t.ipv6_address = IpAddress::v6(0); }),
       "tun.ipv6_address must not be unspecified"},
      {"route host bits", tun_with([](TunConfig& t) { t.routes = {"10.0.0.1/8", "::/0"}; }), std::nullopt},
      {"route without prefix", tun_with([](TunConfig& t) { t.routes = {"10.0.0.0"}; }), "tun.routes: invalid CIDR: 10.0.0.0"},
      {"route padded", tun_with([](TunConfig& t) { t.routes = {" 10.0.0.0/8"}; }), "tun.routes: invalid CIDR:  10.0.0.0/8"},
      {"exclude route", tun_with([](TunConfig& t) { t.exclude_routes = {"fd00::/129"}; }),
       "tun.exclude_routes: invalid CIDR: fd00::/129"},
      // A harmless value is shown whole, "/" and all; one carrying credentials is redacted.
      {"route list", tun_with([](TunConfig& t) { t.routes = {"10.0.0.0/8,10.1.0.0/16"}; }),
       "tun.routes: invalid CIDR: 10.0.0.0/8,10.1.0.0/16"},
      {"route prefix word", tun_with([](TunConfig& t) { t.exclude_routes = {"fd00::/ten"}; }),
       "tun.exclude_routes: invalid CIDR: fd00::/ten"},
      {"route with credentials", tun_with([](TunConfig& t) { t.routes = {"https://u:pw@10.0.0.0/8"}; }),
       "tun.routes: invalid CIDR: 10.0.0.0 (redacted)"},
      {"tcp limit", tun_with([](TunConfig& t) { t.tcp_concurrent_limit = 0; }), "tun.tcp_concurrent_limit must not be 0"},
      {"udp limit", tun_with([](TunConfig& t) { t.udp_session_limit = 0; }), "tun.udp_session_limit must not be 0"},
      {"tcp idle 86400", tun_with([](TunConfig& t) { t.tcp_idle_timeout_secs = 86400; }), std::nullopt},
      {"tcp idle 86401", tun_with([](TunConfig& t) { t.tcp_idle_timeout_secs = 86401; }),
       "tun.tcp_idle_timeout_secs must be at most 86400, got 86401"},
      {"tcp idle 0", tun_with([](TunConfig& t) { t.tcp_idle_timeout_secs = 0; }), "tun.tcp_idle_timeout_secs must not be 0"},
      {"udp idle 0", tun_with([](TunConfig& t) { t.udp_idle_timeout_secs = 0; }), "tun.udp_idle_timeout_secs must not be 0"},
      {"udp idle high", tun_with([](TunConfig& t) { t.udp_idle_timeout_secs = 90000; }),
       "tun.udp_idle_timeout_secs must be at most 86400, got 90000"},
      {"socket pool", tun_with([](TunConfig& t) { t.udp_socket_pool_size = 0; t.ffi_output_backlog_hwm = 0; }),
       "tun.udp_socket_pool_size must not be 0"},
      {"dns workers", tun_with([](TunConfig& t) { t.dns_worker_count = 0; }), "tun.dns_worker_count must not be 0"},
      {"dns queue", tun_with([](TunConfig& t) { t.dns_queue_size = 0; }), "tun.dns_queue_size must not be 0"},
      {"udp workers", tun_with([](TunConfig& t) { t.udp_worker_count = 0; }), "tun.udp_worker_count must not be 0"},
      {"udp queue", tun_with([](TunConfig& t) { t.udp_queue_size = 0; }), "tun.udp_queue_size must not be 0"},
      {"ffi input", tun_with([](TunConfig& t) { t.ffi_input_queue_size = 0; }), "tun.ffi_input_queue_size must not be 0"},
      {"hwm", tun_with([](TunConfig& t) { t.ffi_output_backlog_hwm = 0; }), "tun.ffi_output_backlog_hwm must not be 0"},
      {"lwm equal", tun_with([](TunConfig& t) { t.ffi_output_backlog_lwm = t.ffi_output_backlog_hwm = 100; }),
       "tun.ffi_output_backlog_lwm (100) must be less than ffi_output_backlog_hwm (100)"},
      {"hijack", tun_with([](TunConfig& t) { t.dns_hijack = {"8.8.8.8"}; }), "tun.dns_hijack: invalid format: 8.8.8.8"},
      {"sniff timeout", tun_with([](TunConfig& t) { t.sniff.timeout_ms = 30001; }),
       "sniff.timeout_ms must not exceed 30 seconds"},
      {"sniff ports", tun_with([](TunConfig& t) { t.sniff.enabled = false; t.sniff.ports = {"x"}; }), "Invalid port: x"},
  };
  // SCOPED_TRACE names the failing case. Comparing whole optionals catches an unexpected error, a
  // missing one and wrong wording.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_tun_config(c.tun), c.error);
  }
}

TEST(DnsHijack, ParsesTargetsIntoSets) {
  auto targets = parse_dns_hijack_targets({"*:53", "0.0.0.0:5353", "[::]:54", "10.0.0.1:53", " 10.0.0.1:53 ",
                                           "[2001:db8::1]:+53", "", "  "});
  ASSERT_TRUE(targets) << targets.error();
  EXPECT_EQ(targets->any_ipv4_ports, (std::vector<std::uint16_t>{53, 5353}));
  EXPECT_EQ(targets->any_ipv6_ports, (std::vector<std::uint16_t>{53, 54}));
  ASSERT_EQ(targets->ipv4.size(), 1u);
  EXPECT_EQ(targets->ipv4[0].first.to_string(), "10.0.0.1");
  ASSERT_EQ(targets->ipv6.size(), 1u);
  EXPECT_EQ(targets->ipv6[0].second, 53);

  // Input made only of blanks succeeds and yields targets equal to a default-constructed
  // `DnsHijackTargets`.
  auto empty = parse_dns_hijack_targets({"", " "});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, DnsHijackTargets{});
}

// Each bad entry follows a valid "*:53", so the refusal comes from the second entry. The message
// quotes it trimmed, and text before "@" is dropped and replaced by the "(redacted)" suffix. An
// unbracketed "::1:53" is rejected as an IPv4 address.
TEST(DnsHijack, RefusalsShowTheTrimmedEntry) {
  struct Case {
    std::string entry;
    std::string error;
  };
  const Case cases[] = {
      {"*:x", "tun.dns_hijack: invalid port: *:x"},
      {"[::1", "tun.dns_hijack: invalid IPv6 format, missing ']': [::1"},
      {"[::1]53", "tun.dns_hijack: invalid IPv6 format: [::1]53"},
      {"[10.0.0.1]:53", "tun.dns_hijack: invalid IPv6 address: [10.0.0.1]:53"},
      {"[::1]:70000", "tun.dns_hijack: invalid port: [::1]:70000"},
      {" 10.0.0.1 ", "tun.dns_hijack: invalid format: 10.0.0.1"},
      {"::1:53", "tun.dns_hijack: invalid IPv4 address: ::1:53"},
      {"10.0.0.1:", "tun.dns_hijack: invalid port: 10.0.0.1:"},
      {"user:pw@10.0.0.1:53", "tun.dns_hijack: invalid IPv4 address: 10.0.0.1:53 (redacted)"},
      {"10.0.0.1/32:53", "tun.dns_hijack: invalid IPv4 address: 10.0.0.1/32:53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto r = parse_dns_hijack_targets({"*:53", c.entry});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// `count` must equal the number of set flags, so ports named twice count once. For example, "80"
// and " 70 - 90 " give the inclusive range 70..90, which is 21 ports. "<" and "<=" start at 1:
// "<2" is {1}, and "<=3" {1,2,3} plus {65534, 65535} from the other two makes 5. An explicit 0 is
// kept, so "0", "0-1" and ">=0" cover all 65536 ports. The error messages quote the raw piece,
// spaces included.
TEST(SniffPorts, EntriesAndCounts) {
  struct Case {
    std::vector<std::string> entries;
    std::optional<std::string> error;
    std::size_t count = 0;
  };
  const Case cases[] = {
      {{}, std::nullopt, 0},
      {{"80", " 70 - 90 "}, std::nullopt, 21},
      {{"<2"}, std::nullopt, 1},
      {{"<=3", ">=65535", ">65533"}, std::nullopt, 5},
      {{"0", "0-1", ">=0"}, std::nullopt, 65536},
      {{"<=0"}, "Invalid port range: <=0 contains no valid ports"},
      {{"<1"}, "Invalid port range: <1 contains no valid ports"},
      {{">65535"}, "Invalid port range: >65535 contains no valid ports"},
      {{"<=x"}, "Invalid port value: x"},
      {{"> 70000"}, "Invalid port value:  70000"},
      {{"90-80"}, "Port range start exceeds end: 90-80"},
      {{"a -80"}, "Invalid port range start: a "},
      {{"80-b"}, "Invalid port range end: b"},
      {{""}, "Invalid port: "},
      {{"65536"}, "Invalid port: 65536"},
      {{"80/tcp"}, "Invalid port: 80/tcp"},
      {{">=443/udp"}, "Invalid port value: 443/udp"},
      {{"80-90/tcp"}, "Invalid port range end: 90/tcp"},
      {{"80?token=abc"}, "Invalid port: 80 (redacted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.entries));
    auto r = parse_port_set(c.entries);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->count, c.count);
    EXPECT_EQ(r->flags.count(), c.count);
  }
  // Spot-checks the edge of "<2": port 1 is set and port 0 is not.
  auto below_two = parse_port_set({"<2"});
  EXPECT_TRUE(below_two->flags.test(1));
  EXPECT_FALSE(below_two->flags.test(0));
}

// A config with no tun, or with a disabled one, returns no error even with an unparsable hijack
// entry.
TEST(SniffAndHijack, FillsTheCachesOnceAndSkipsDisabledTun) {
  Config config;
  EXPECT_EQ(validate_sniff_and_hijack(config), std::nullopt);
  config.tun = TunConfig{};
  config.tun->dns_hijack = {"bogus"};
  EXPECT_EQ(validate_sniff_and_hijack(config), std::nullopt) << "a disabled tun is not checked";

  config.tun->enabled = true;
  EXPECT_EQ(validate_sniff_and_hijack(config), "tun.dns_hijack: invalid format: bogus");
  // A failed hijack parse leaves the cache empty.
  EXPECT_FALSE(config.tun->dns_hijack_targets.get());

  config.tun->dns_hijack = {"*:53"};
  config.tun->sniff.ports = {"443"};
  ASSERT_EQ(validate_sniff_and_hijack(config), std::nullopt);
  // After a success, both the sniff port table and the hijack targets are cached.
  auto first_ports = config.tun->sniff.port_table.get();
  ASSERT_TRUE(first_ports);
  EXPECT_TRUE(first_ports->test(443));
  ASSERT_TRUE(config.tun->dns_hijack_targets.get());

  config.tun->sniff.ports = {"80"};
  ASSERT_EQ(validate_sniff_and_hijack(config), std::nullopt);
  // Revalidating with ports {"80"} keeps the table built from {"443"}, so the cache is filled only
  // once.
  EXPECT_TRUE(config.tun->sniff.port_table.get()->test(443)) << "the first table stays";

  config.tun->sniff.timeout_ms = 0;
  // Scalar checks still run after the caches are filled.
  EXPECT_EQ(validate_sniff_and_hijack(config), "sniff.timeout_ms must not be 0");
}

}  // namespace
}  // namespace trovane::config
