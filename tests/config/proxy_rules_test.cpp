/*
 * Tests the reading of proxy.rules entries through the full proxy section reader, with no action
 * checks. read_rules runs deserialize_proxy_config and keeps only the rules list, or passes on the
 * reader's error. Expected rules are built by rule, which default-constructs a ProxyRule and
 * applies a lambda. Reads keep entries in document order and exactly as written. Refusals are
 * matched on the exact message, whose accepted-key tails are shared through kRuleKeys and
 * kConditionKeys.
 */
#include <gtest/gtest.h>

#include "config/proxy_config.hpp"
#include "config/rules.hpp"
#include "config/traffic_fixture.hpp"

namespace trovane::config {
namespace {

using testing::read_section;

// The accepted-key tails of the unknown-field messages, shared so each case spells out only the
// part before "expected".
constexpr std::string_view kRuleKeys = "one of `when`, `reject`, `direct`, `to`, `resolve_ip`";
constexpr std::string_view kConditionKeys =
    "one of `domain`, `ip_cidr`, `geosite`, `geoip`, `src`, `port`, `inbound`, `alpn`";

template <class Edit>
ProxyRule rule(Edit edit) {
  ProxyRule r;
  edit(r);
  return r;
}

// An error anywhere in the section, not only in rules, is returned here, and a successful read
// gives an empty list when the section has no rules.
std::expected<std::vector<ProxyRule>, std::string> read_rules(std::string_view toml) {
  auto proxy = read_section(toml, "proxy", &deserialize_proxy_config);
  if (!proxy) return std::unexpected(proxy.error());
  return proxy->rules;
}

TEST(ProxyRules, ReadsEntriesAsWrittenInDocumentOrder) {
  ProxyRuleCondition full_condition{"@geosite:ads", "10.0.0.0/8", "cn", "@geoip:cn", "!10.0.0.0/8,192.168.0.0/16",
                                    "80,443-445", "mixed", "h2"};
  struct Case {
    std::string_view toml;
    std::vector<ProxyRule> expected;
  };
  const Case cases[] = {
      {"[proxy]\n", {}},
      {"[proxy]\nrules = []\n", {}},
      // An entry without keys is kept; the loader refuses it for having no action.
      {"[[proxy.rules]]\n", {ProxyRule{}}},
      {"[[proxy.rules]]\nreject = true\n[[proxy.rules]]\ndirect = true\n[[proxy.rules]]\nto = \" up \"\n",
       {rule([](ProxyRule& r) { r.reject = true; }), rule([](ProxyRule& r) { r.direct = true; }),
        rule([](ProxyRule& r) { r.to = " up "; })}},
      // Absent, true and false are three states of `resolve_ip`.
      {"[[proxy.rules]]\nresolve_ip = false\n[[proxy.rules]]\nresolve_ip = true\n[[proxy.rules]]\n",
       {rule([](ProxyRule& r) { r.resolve_ip = false; }), rule([](ProxyRule& r) { r.resolve_ip = true; }),
        ProxyRule{}}},
      {"[[proxy.rules]]\nwhen = {}\n", {rule([](ProxyRule& r) { r.when = ProxyRuleCondition{}; })}},
      {"[[proxy.rules]]\nto = \"pool\"\n[proxy.rules.when]\ndomain = \"@geosite:ads\"\nip_cidr = \"10.0.0.0/8\"\n"
       "geosite = \"cn\"\ngeoip = \"@geoip:cn\"\nsrc = \"!10.0.0.0/8,192.168.0.0/16\"\nport = \"80,443-445\"\n"
       "inbound = \"mixed\"\nalpn = \"h2\"\n",
       {rule([&](ProxyRule& r) {
         r.to = "pool";
         r.when = full_condition;
       })}},
      // Positional forms read as many elements as there are keys and ignore the rest.
      {"[proxy]\nrules = [[{port = \"53\"}, false, true, \"x\", true, \"surplus\"]]\n",
       {rule([](ProxyRule& r) {
         // The positional order is when, reject, direct, to, resolve_ip, as kRuleKeys lists them.
         // The false second element matches the default reject, so it needs no line here.
         r.when = ProxyRuleCondition{};
         r.when->port = "53";
         r.direct = true;
         r.to = "x";
         r.resolve_ip = true;
       })}},
      {"[proxy]\nrules = [{when = [\"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\", \"h\", \"i\"]}, []]\n",
       {rule([](ProxyRule& r) {
          // A condition has eight keys, so the ninth string is dropped. An empty array as a whole
          // rule gives a default ProxyRule.
          r.when = ProxyRuleCondition{"a", "b", "c", "d", "e", "f", "g", "h"};
        }),
        ProxyRule{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    auto read = read_rules(c.toml);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(ProxyRules, RefusesWrongKeysAndKinds) {
  struct Case {
    std::string_view toml;
    std::string error;
  };
  // A TOML date-time reaches the reader as a table with one private key. Placing one where a rule
  // or condition table is expected is therefore refused as that unknown field, not as a wrong
  // type.
  const Case cases[] = {
      {"[[proxy.rules]]\nReject = true\n", "proxy.rules: unknown field `Reject`, expected " + std::string(kRuleKeys)},
      {"[[proxy.rules]]\nwhen = { dst = \"x\" }\n",
       "proxy.rules.when: unknown field `dst`, expected " + std::string(kConditionKeys)},
      {"[[proxy.rules]]\nwhen = { port = 443 }\n", "proxy.rules.when.port: invalid type: integer `443`, expected a string"},
      {"[[proxy.rules]]\nwhen = { domain = [\"a.example\"] }\n",
       "proxy.rules.when.domain: invalid type: sequence, expected a string"},
      {"[[proxy.rules]]\nwhen = \"domain\"\n",
       "proxy.rules.when: invalid type: string \"domain\", expected struct ProxyRuleCondition"},
      {"[[proxy.rules]]\nwhen = 2024-01-01\n",
       "proxy.rules.when: unknown field `$__toml_private_datetime`, expected " + std::string(kConditionKeys)},
      {"[[proxy.rules]]\nreject = \"true\"\n", "proxy.rules.reject: invalid type: string \"true\", expected a boolean"},
      {"[[proxy.rules]]\nto = 1\n", "proxy.rules.to: invalid type: integer `1`, expected a string"},
      {"[proxy]\nrules = [\"reject\"]\n", "proxy.rules: invalid type: string \"reject\", expected struct ProxyRule"},
      {"[proxy]\nrules = [1979-05-27]\n",
       "proxy.rules: unknown field `$__toml_private_datetime`, expected " + std::string(kRuleKeys)},
      {"[proxy]\nrules = { reject = true }\n", "proxy.rules: invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    auto read = read_rules(c.toml);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace trovane::config
