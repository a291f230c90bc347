/*
 * Reads whole documents through visit_config_table and checks that the traffic sections come out
 * with their defaults when absent. It also checks that a bad value inside any of them is reported
 * with its full key path and its line and column in the text. Each error case appends one table to
 * the same minimal document, so the position it reports falls just past that document's six lines.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/traffic_fixture.hpp"

namespace trovane::config {
namespace {

constexpr std::string_view kMinimal =
    "version = 1\n"
    "[general]\nlog_level = \"info\"\n"
    "[dns.rules.default]\nto = [\"1.1.1.1:53\"]\n"
    "[proxy]\n";

// Returns the word "read" on success so that one string comparison covers both outcomes; the
// position is measured in the same text the reader was given.
std::string read_error_of(std::string_view text) {
  auto read = visit_config_table(testing::parse_toml(text));
  if (read) return "read";
  return testing::describe(read.error()) + " (" + testing::position_of(read.error(), text) + ")";
}

TEST(TrafficSectionsInTheDocument, MinimalDocumentReads) {
  auto read = visit_config_table(testing::parse_toml(kMinimal));
  ASSERT_TRUE(read.has_value()) << testing::describe(read.error());
  ASSERT_EQ(read->dns.rules.size(), 1u);
  const DnsRuleValueNew* rule = read->dns.rules.find("default");
  ASSERT_NE(rule, nullptr);
  // A rule written as a table with a `to` list reads in its full form.
  ASSERT_EQ(rule->form(), DnsRuleValueNew::Form::Full);
  EXPECT_EQ(std::get<DnsRuleConfig>(rule->value).to, std::vector<std::string>{"1.1.1.1:53"});
  EXPECT_EQ(read->proxy, ProxyConfig{});
  // Sections left out of the document differ here: tun stays unset, while underlay and dataset
  // take their default values.
  EXPECT_FALSE(read->tun.has_value());
  EXPECT_EQ(read->underlay, default_underlay_config());
  EXPECT_EQ(read->dataset, default_dataset_config());
}

TEST(TrafficSectionsInTheDocument, ErrorsNameTheKeyPathAndPosition) {
  struct Case {
    std::string_view appended;
    std::string_view error;
  };
  const Case cases[] = {
      {"[underlay]\nmode = \"Host\"\n",
       "underlay.mode: unknown variant `Host`, expected one of `disabled`, `host`, `auto_detect`, "
       "`interface_name`, `interface_index` (line 8, column 8)"},
      {"[underlay]\ninterface_index = 4294967296\n",
       "underlay.interface_index: invalid value: integer `4294967296`, expected u32 (line 8, column 19)"},
      {"[proxy.routing]\nmode = \"Rules\"\n",
       "proxy.routing.mode: unknown variant `Rules`, expected one of `rules`, `direct`, `reject`, `upstream` "
       "(line 8, column 8)"},
      {"[dns.fake_ip]\nexpire_days = 4294967296\n",
       "dns.fake_ip.expire_days: invalid value: integer `4294967296`, expected u32 (line 8, column 15)"},
      {"[proxy.outbound.tls]\n  verify = true\n",
       "proxy.outbound.tls: unknown field `verify`, expected `allow_invalid_certs` (line 8, column 3)"},
      {"[dns.rules.b]\nhost = \"x\"\n[dns.rules.a]\nhost = \"y\"\n",
       "dns.rules.b: data did not match any variant of untagged enum DnsRuleValueNew (line 7, column 1)"},
      {"[tun]\nipv4_prefix = \"255.0.255.0\"\n",
       "tun.ipv4_prefix: Invalid IPv4 netmask: 255.0.255.0: invalid IP prefix length (line 8, column 15)"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(kMinimal) + std::string(c.appended);
    SCOPED_TRACE(text);
    EXPECT_EQ(read_error_of(text), c.error);
  }
  // Without dns or proxy the error belongs to the top-level table, so it has no key path and no
  // span.
  EXPECT_EQ(read_error_of("version = 1\n[general]\nlog_level = \"info\"\n[proxy]\n"), "missing field `dns` (no span)");
  EXPECT_EQ(read_error_of("version = 1\n[general]\nlog_level = \"info\"\n[dns]\n"), "missing field `proxy` (no span)");
}

}  // namespace
}  // namespace trovane::config
