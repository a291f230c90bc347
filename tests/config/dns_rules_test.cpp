#include <gtest/gtest.h>

#include "commons/net/ip_address.hpp"
#include "config/dns_config.hpp"
#include "config/rules.hpp"
#include "config/traffic_fixture.hpp"
#include "formats/record/record.hpp"

namespace trovane::config {
namespace {

using testing::read_section;

constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum DnsRuleValueNew";

DnsRuleConfig to(std::vector<std::string> targets) {
  DnsRuleConfig body;
  body.to = std::move(targets);
  return body;
}

DnsRuleConfig with_src(std::string src) {
  DnsRuleConfig body;
  body.when = DnsRuleCondition{std::move(src)};
  return body;
}

DnsRuleConfig with_src_absent() {
  DnsRuleConfig body;
  body.when = DnsRuleCondition{};
  return body;
}

DnsRuleConfig six_positional() {
  DnsRuleConfig body = with_src_absent();
  body.host = commons::net::IpAddress::v4(0x01020304);
  body.to = std::vector<std::string>{"8.8.8.8"};
  body.via = "p";
  body.rewrite = ".x";
  return body;
}

DnsRules rules(std::vector<DnsRule> entries) { return DnsRules{std::move(entries)}; }

std::expected<DnsRules, std::string> read_rules(std::string_view toml) {
  auto dns = read_section(toml, "dns", &deserialize_dns_config);
  if (!dns) return std::unexpected(dns.error());
  return dns->rules;
}

TEST(DnsRules, ReadsEachFormInDocumentOrder) {
  DnsRuleConfig full_body;
  full_body.when = DnsRuleCondition{"!10.0.0.0/8"};
  full_body.host = commons::net::IpAddress::v6(1);
  full_body.to = std::vector<std::string>{"tls://one.one.one.one"};
  full_body.via = "pool-a";
  full_body.rewrite = ".internal";
  DnsRuleConfig rejecting;
  rejecting.reject = true;
  DnsRuleConfig src_and_reject = with_src("10.1.0.0/16");
  src_and_reject.reject = true;

  struct Case {
    std::string_view toml;
    DnsRules expected;
  };
  const Case cases[] = {
      {"[dns.rules.default]\nto = [\"1.1.1.1:53\"]\n", rules({{"default", {to({"1.1.1.1:53"})}}})},
      // A single text and a one-element list store the same list; an empty list stays present.
      {"[dns.rules]\na = {to = \"1.1.1.1\"}\nb = {to = [\"1.1.1.1\"]}\nc = {to = []}\nd = {}\n",
       rules({{"a", {to({"1.1.1.1"})}}, {"b", {to({"1.1.1.1"})}}, {"c", {to({})}}, {"d", {DnsRuleConfig{}}}})},
      // Shorthand texts are kept as written, even empty; their content is judged later.
      {"[dns.rules]\nb = \"reject\"\na = \"10.0.0.1\"\nc = \"\"\n",
       rules({{"b", {std::string("reject")}}, {"a", {std::string("10.0.0.1")}}, {"c", {std::string()}}})},
      {"[dns.rules.\"corp.example\"]\nwhen = { src = \"!10.0.0.0/8\" }\nhost = \"::1\"\n"
       "to = \"tls://one.one.one.one\"\nvia = \"pool-a\"\nrewrite = \".internal\"\n",
       rules({{"corp.example", {full_body}}})},
      // Repeated array-of-tables headers and an inline array of tables both give a list of bodies.
      {"[[dns.rules.split]]\nto = \"1.1.1.1\"\n[[dns.rules.split]]\nreject = true\n",
       rules({{"split", {std::vector<DnsRuleConfig>{to({"1.1.1.1"}), rejecting}}}})},
      {"[dns.rules]\none = [{to = \"9.9.9.9\"}]\n",
       rules({{"one", {std::vector<DnsRuleConfig>{to({"9.9.9.9"})}}}})},
      // Arrays are tried as the positional form first: an empty array is one body of defaults, and a
      // lone table that can be a condition becomes `when`.
      {"[dns.rules]\na = []\nb = [{}]\nc = [{src = \"10.0.0.0/8\"}]\nd = [{src = \"10.1.0.0/16\"}, true]\n",
       rules({{"a", {DnsRuleConfig{}}},
              {"b", {with_src_absent()}},
              {"c", {with_src("10.0.0.0/8")}},
              {"d", {src_and_reject}}})},
      {"[dns.rules]\nsix = [{}, false, \"1.2.3.4\", \"8.8.8.8\", \"p\", \".x\"]\n", rules({{"six", {six_positional()}}})},
      // A bare dotted key nests tables: this sets `to` of the rule `default`.
      {"[dns.rules]\ndefault.to = \"1.1.1.1\"\n", rules({{"default", {to({"1.1.1.1"})}}})},
      {"[dns]\nrules = {}\n", rules({})},
      {"[dns]\n", rules({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    auto read = read_rules(c.toml);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(DnsRules, RefusesValuesThatMatchNoFormWithTheRulePath) {
  struct Case {
    std::string_view toml;
    std::string_view error;
  };
  const Case cases[] = {
      {"[dns.rules.a]\nhost = \"not-an-ip\"\n", "dns.rules.a"},
      {"[dns.rules.a]\nreject = \"yes\"\n", "dns.rules.a"},
      {"[dns.rules.a]\nto = \"1.1.1.1\"\nttl = 5\n", "dns.rules.a"},
      {"[dns.rules.a]\nto = [1, 2]\n", "dns.rules.a"},
      {"[dns.rules.a]\nwhen = { dst = \"10.0.0.0/8\" }\nreject = true\n", "dns.rules.a"},
      {"[dns.rules]\na = 5\n", "dns.rules.a"},
      {"[dns.rules]\na = true\n", "dns.rules.a"},
      {"[dns.rules]\na = 1979-05-27T07:32:00Z\n", "dns.rules.a"},
      {"[dns.rules]\na = [{}, false, \"1.2.3.4\", \"8.8.8.8\", \"p\", \".x\", 7]\n", "dns.rules.a"},
      {"[dns.rules]\na = [{src = \"x\", to = \"y\"}, true]\n", "dns.rules.a"},
      // The part before the first dot of a bare dotted key becomes the rule's name.
      {"[dns.rules]\nexample.com = \"1.2.3.4\"\n", "dns.rules.example"},
      // The first bad rule in document order is the one reported.
      {"[dns.rules.zeta]\nhost = \"x\"\n[dns.rules.alpha]\nhost = \"y\"\n", "dns.rules.zeta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    auto read = read_rules(c.toml);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), std::string(c.error) + ": " + std::string(kNoVariant));
  }
}

TEST(DnsRules, RefusesRulesThatAreNotATable) {
  struct Case {
    std::string_view toml;
    std::string_view error;
  };
  const Case cases[] = {
      {"[dns]\nrules = \"x\"\n", "dns.rules: invalid type: string \"x\", expected a map"},
      {"[dns]\nrules = 5\n", "dns.rules: invalid type: integer `5`, expected a map"},
      {"[dns]\nrules = false\n", "dns.rules: invalid type: boolean `false`, expected a map"},
      {"[dns]\nrules = []\n", "dns.rules: invalid type: sequence, expected a map"},
      {"[[dns.rules]]\nto = \"1.1.1.1\"\n", "dns.rules: invalid type: sequence, expected a map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    auto read = read_rules(c.toml);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(DnsRules, ErrorPointsAtTheRuleValue) {
  constexpr std::string_view text = "[dns.rules]\nok = \"reject\"\nbad = { host = \"nope\" }\n";
  const formats::Value document = testing::parse_toml(text);
  auto read = deserialize_dns_rules(*document.find("dns")->find("rules"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().keys, std::vector<std::string>{"bad"});
  EXPECT_EQ(testing::position_of(read.error(), text), "line 3, column 7");
}

TEST(DnsRules, StringOrVecNamesItsOwnFormWhenReadAlone) {
  const formats::Value document = testing::parse_toml("a = [\"x\", 1]\nb = \"y\"\n");
  auto bad = deserialize_string_or_vec(*document.find("a"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "data did not match any variant of untagged enum StringOrVec");
  EXPECT_EQ(deserialize_string_or_vec(*document.find("b")), std::vector<std::string>{"y"});
}

}  // namespace
}  // namespace trovane::config
