/*
 * Tests the rule_checks helpers that redact rule values, parse dataset references and domain
 * patterns, and normalise hosts. It also tests the validators for DNS rules, ip_cidr conditions
 * and proxy rules. Each validator returns std::nullopt when a value passes, and otherwise one
 * message starting with a label that locates the rule. Redaction feeds into those messages, so
 * values carrying credentials appear there only in reduced form. Each case expects the first
 * message its value produces.
 */
#include "config/rule_checks.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/log_capture.hpp"

namespace trovane::config {
namespace {

using commons::net::IpAddress;

// Plain hosts, CIDRs and dataset references are shown as written. A value with userinfo, a query,
// a fragment or a path is cut to its host and optional port followed by (redacted), or replaced by
// (redacted) alone when no host can be taken out. That happens with an unbracketed multi-colon
// host, an out-of-range port, an empty host or an invalid scheme. A dataset reference with extras
// keeps only its lower-cased prefix.
TEST(RedactRuleValue, ShowsPlainValuesAndHidesTheRest) {
  struct Case {
    std::string_view value;
    std::string_view shown;
  };
  const Case cases[] = {
      {"example.com", "example.com"},
      {" example.com ", " example.com "},  // shown untrimmed, as written
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"@geosite:cn", "@geosite:cn"},
      {"https://user:pw@h.example:8443/path", "h.example:8443 (redacted)"},
      {"@geosite:cn#more", "@geosite:(redacted)"},
      {"@GeoIP:private?x", "@geoip:(redacted)"},
      {"https://a.example,b.example/x", "(redacted)"},
      {"user:pw@host", "host (redacted)"},
      {"host#fragment", "host (redacted)"},
      {"?token=abc", "(redacted)"},
      {"http://host/?q=a@b", "(redacted)"},
      {"user@[::1]:53", "[::1]:53 (redacted)"},
      {"user@[::1]", "[::1] (redacted)"},
      {"user@a:b:c", "(redacted)"},
      {"user@host:99999", "(redacted)"},
      {"user@", "(redacted)"},
      {"bad scheme://user:pw@h", "(redacted)"},
      {"host/path", "host (redacted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(redact_rule_value(c.value), c.shown);
  }
}

TEST(RedactRuleValue, SensitiveListsAreNeverShownEntryByEntry) {
  // The same entry text is shown or hidden depending on its list. An invalid entry of a list
  // without credentials comes through as written, while a valid CIDR is hidden when its list also
  // holds credentials.
  EXPECT_EQ(redact_list_entry("10.0.0.0/8, bogus", "bogus"), "bogus");
  EXPECT_EQ(redact_list_entry("10.0.0.0/8,user:pw@x", "10.0.0.0/8"), "(redacted)");
}

// Random values built around credentials, tokens and fragments must never come back with them.
TEST(RedactRuleValue, NeverShowsCredentialsTokensOrFragments) {
  // A fixed seed makes the 5000 generated values identical on every run, so a failing value can be
  // replayed.
  std::mt19937 rng(20261212);
  const std::vector<std::string> pieces = {"user:pw@", "?token=s3cr3t", "#fragment", "https://", "udp://", "host.example",
                                           ":443",     "/path",         "@",         "[::1]",    "10.0.0.1", ",",
                                           " ",        "@geosite:",     "tag",       "xn--",     ":",        "%40"};
  for (int i = 0; i < 5000; ++i) {
    std::string value;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) value += pieces[rng() % pieces.size()];
    const bool secret = value.find("pw") != std::string::npos || value.find("s3cr3t") != std::string::npos ||
                        value.find("fragment") != std::string::npos;
    // Values that hold none of the secret markers are skipped, since they have nothing that could
    // leak.
    if (!secret) continue;
    SCOPED_TRACE(value);
    const std::string shown = redact_rule_value(value);
    // The output is searched for the marker texts themselves, so any echo of a credential, token
    // or fragment fails, however the rest is cut.
    EXPECT_EQ(shown.find("pw"), std::string::npos);
    EXPECT_EQ(shown.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(shown.find("fragment"), std::string::npos);
  }
}

TEST(DatasetReferences, ParseKindsAndTags) {
  // Surrounding and inner spaces are trimmed, one or two leading @ are accepted and the kind
  // matches case-insensitively. An empty tag still parses here and is refused separately by
  // is_valid_dataset_tag.
  auto geo = parse_dataset_reference("  @@GeoSite: cn ");
  ASSERT_TRUE(geo);
  EXPECT_EQ(geo->kind, DatasetKind::Geosite);
  EXPECT_EQ(geo->tag, "cn");
  auto ip = parse_dataset_reference("@geoip:");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->kind, DatasetKind::Geoip);
  EXPECT_EQ(ip->tag, "");
  EXPECT_FALSE(parse_dataset_reference("geosite:cn"));
  EXPECT_FALSE(parse_dataset_reference("@geofoo:cn"));
  EXPECT_FALSE(parse_dataset_reference("@geosite"));

  EXPECT_TRUE(is_valid_dataset_tag("cn"));
  // Tags must be non-empty and hold no space, comma, @, tab or no-break space.
  for (std::string_view bad : {"", "a b", "a,b", "a@b", "a\u00a0b", "a\tb"}) EXPECT_FALSE(is_valid_dataset_tag(bad)) << bad;

  // A bare tag or a reference of the wanted kind yields its tag. The other kind or a malformed
  // reference yields nullopt.
  EXPECT_EQ(collect_dataset_references("cn", DatasetKind::Geosite), "cn");
  EXPECT_EQ(collect_dataset_references("@@geosite:cn", DatasetKind::Geosite), "cn");
  EXPECT_EQ(collect_dataset_references("@geoip:cn", DatasetKind::Geosite), std::nullopt);
  EXPECT_EQ(collect_dataset_references("@foo", DatasetKind::Geosite), std::nullopt);

  // The DNS variant is stricter: it takes only a single @ and refuses an empty tag, while still
  // matching the kind case-insensitively.
  EXPECT_EQ(collect_dns_rule_dataset_references("@GEOSITE:cn"), "cn");
  EXPECT_EQ(collect_dns_rule_dataset_references("@@geosite:cn"), std::nullopt);
  EXPECT_EQ(collect_dns_rule_dataset_references("@geosite:"), std::nullopt);
}

// Hosts are lower-cased, a trailing dot is dropped and a scheme, path, brackets and port are
// removed. Backslashes are deleted and non-ASCII labels become their xn-- form. Text that cannot
// be split into host and numeric port, such as an unclosed bracket, is kept whole but lower-cased,
// and a name of only dots becomes empty.
TEST(NormalizeHost, ReducesPatternsToTheirHost) {
  struct Case {
    std::string_view input;
    std::string_view host;
  };
  const Case cases[] = {
      {"Example.COM.", "example.com"},
      {"http://[2001:DB8::1]:8080/path", "2001:db8::1"},
      {"host:abc", "host:abc"},
      {"Example.com:443", "example.com"},
      {"a\\b.com", "ab.com"},
      {"[fe80::1", "[fe80::1"},
      {"[Not-IP]", "not-ip"},
      {"001.2.3.4x", "001.2.3.4x"},
      {"1.2.3.4", "1.2.3.4"},
      {"...", ""},
      {"bücher.de", "xn--bcher-kva.de"},
      {"BÜCHER.de", "xn--bcher-kva.de"},
      // Hyphen placement and label length are not judged.
      {"ü-.de", "xn----dha.de"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_host(c.input), c.host);
  }
  // A label the converter refuses stays in its lower-cased form, and the refusal is logged.
  trovane::testing::CapturedLog log(runtime::log::Level::Debug);
  EXPECT_EQ(normalize_host("\u05D0a.com"), "\u05D0a.com");
  // Exactly one such event must be logged, carrying the input as domain and a non-empty error
  // text.
  const auto refused = log.expect_event({"DEBUG", "trovane_platform::ip", "IDNA conversion failed"});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["domain"], "\u05D0a.com");
  EXPECT_FALSE(refused[0]["error"].get<std::string>().empty());
}

TEST(DomainPatterns, KindAndHost) {
  // A leading +. gives PlusDot and *. gives StarDot, anything else is Exact, and the host is
  // normalised as by normalize_host. A pattern with no host left, or an empty one, is refused.
  auto plus = parse_domain_pattern(" +.Example.COM. ");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->kind, DomainPatternKind::PlusDot);
  EXPECT_EQ(plus->host, "example.com");
  auto star = parse_domain_pattern("*.a.b");
  ASSERT_TRUE(star);
  EXPECT_EQ(star->kind, DomainPatternKind::StarDot);
  EXPECT_EQ(parse_domain_pattern("a.b")->kind, DomainPatternKind::Exact);
  EXPECT_FALSE(parse_domain_pattern("+."));
  EXPECT_FALSE(parse_domain_pattern(""));
}

// Build the two DnsRuleValueNew forms, a shorthand string and a full rule, plus a full rule whose
// only setting is its to list.
DnsRuleValueNew shorthand(std::string text) { return DnsRuleValueNew{std::move(text)}; }
DnsRuleValueNew full(DnsRuleConfig rule) { return DnsRuleValueNew{std::move(rule)}; }
DnsRuleConfig to(std::vector<std::string> upstreams) {
  DnsRuleConfig r;
  r.to = std::move(upstreams);
  return r;
}

// Every case validates under the rule name x, so each message starts with L. Shorthand takes
// reject in any case and spacing, or a bare IP, but no port. A full rule needs exactly one of
// reject, host or to, and an empty to list alone still counts. via and rewrite require to, via
// refuses tls and https upstreams case-insensitively, and udp or tcp upstreams must be IPs. A
// negated src CIDR may keep host bits. The array form reports its first failing element.
TEST(DnsRuleValue, RulesInOrder) {
  const std::string L = "dns.rules[\"x\"]";
  auto with = [](DnsRuleConfig r, auto f) {
    f(r);
    return r;
  };
  DnsRuleConfig rejecting;
  rejecting.reject = true;
  struct Case {
    std::string name;
    DnsRuleValueNew value;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"reject in capitals", shorthand(" REJECT "), std::nullopt},
      {"ip shorthand", shorthand("::1"), std::nullopt},
      {"empty shorthand", shorthand("  "), L + ": shorthand value must not be empty"},
      {"address with port", shorthand("1.1.1.1:53"),
       L + ": shorthand only supports \"reject\" or IP address (hosts mapping); for DNS upstream use full form { to = "
           "[\"<address>\"] }"},
      {"empty array", DnsRuleValueNew{std::vector<DnsRuleConfig>{}}, L + ": array form must not be empty"},
      {"array first failure", DnsRuleValueNew{std::vector<DnsRuleConfig>{rejecting, DnsRuleConfig{}}},
       L + ": must specify one action (reject/host/to)"},
      {"empty to alone", full(to({})), std::nullopt},
      {"empty to with reject", full(with(to({}), [](auto& r) { r.reject = true; })),
       L + ": reject/host/to are mutually exclusive"},
      {"host and reject", full(with(rejecting, [](auto& r) { r.host = IpAddress::v4(1); })),
       L + ": reject/host/to are mutually exclusive"},
      {"src trailing comma", full(with(rejecting, [](auto& r) { r.when = DnsRuleCondition{"10.0.0.0/8,"}; })),
       L + ": when.src: contains empty CIDR entry (check for extra commas or missing CIDR values)"},
      {"src space before bang", full(with(rejecting, [](auto& r) { r.when = DnsRuleCondition{" !10.0.0.0/8"}; })),
       L + ": when.src: invalid CIDR: !10.0.0.0/8"},
      {"src negated with host bits", full(with(rejecting, [](auto& r) { r.when = DnsRuleCondition{"!10.0.0.1/8, ::/0"}; })),
       std::nullopt},
      {"src space separated", full(with(rejecting, [](auto& r) { r.when = DnsRuleCondition{"10.0.0.0/8 10.1.0.0/16"}; })),
       L + ": when.src: CIDR entries must be separated by ',' (found whitespace or another separator inside an entry)"},
      {"src with credentials", full(with(rejecting, [](auto& r) { r.when = DnsRuleCondition{"10.0.0.0/8,user:pw@x"}; })),
       L + ": when.src: invalid CIDR: (redacted)"},
      {"via without to", full(with(rejecting, [](auto& r) { r.via = "pool"; })), L + ": via can only be used with to"},
      {"via with tls in capitals", full(with(to({"TLS://dns.example"}), [](auto& r) { r.via = "pool"; })),
       L + ": via mode does not support tls:// or https:// upstream (only udp:// and tcp:// are supported)"},
      {"tls without via unchecked", full(to({"TLS://dns.example", "https://x/dns-query"})), std::nullopt},
      {"rewrite without to", full(with(rejecting, [](auto& r) { r.rewrite = ".loc"; })),
       L + ": rewrite can only be used with to"},
      {"rewrite lone dot", full(with(to({"1.1.1.1"}), [](auto& r) { r.rewrite = "."; })),
       L + ": rewrite value must start with '.' and contain a valid suffix (e.g. \".loc\"), got: \".\""},
      {"rewrite without dot", full(with(to({"1.1.1.1"}), [](auto& r) { r.rewrite = "loc"; })),
       L + ": rewrite value must start with '.' and contain a valid suffix (e.g. \".loc\"), got: \"loc\""},
      {"rewrite suffix", full(with(to({"1.1.1.1"}), [](auto& r) { r.rewrite = ".loc"; })), std::nullopt},
      {"udp host name", full(to({"udp://dns.example:53"})),
       L + ": upstream address must use IP or IP:Port format; udp:// and tcp:// do not support domain names (use "
           "tls:// or https:// for domains)"},
      {"addresses", full(to({"[2001:db8::1]", "8.8.8.8", "udp://1.1.1.1:53", "tcp://[::1]:53", " "})), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_dns_rule_value(c.value, "x"), c.error);
  }
}

TEST(DnsRuleValue, LabelsRedactTheRuleName) {
  // The label passes the rule name through redact_rule_value, so a name with a query mark is cut
  // to its host while a dataset reference is shown unchanged.
  auto e = validate_dns_rule_value(shorthand(""), "example.com?");
  EXPECT_EQ(e, "dns.rules[\"example.com (redacted)\"]: shorthand value must not be empty");
  e = validate_dns_rule_value(shorthand(""), "@geosite:cn");
  EXPECT_EQ(e, "dns.rules[\"@geosite:cn\"]: shorthand value must not be empty");
}

TEST(IpCidrCondition, Texts) {
  struct Case {
    std::string_view text;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"10.0.0.0/8", std::nullopt},
      {"@geoip:cn", std::nullopt},
      {" ", "CIDR must not be empty"},
      {"@nope", "invalid dataset reference: @nope"},
      {"@geosite:cn", "ip_cidr only supports @geoip references: @geosite:cn"},
      {"@geoip:", "dataset reference tag must not be empty or contain ',', '@' or whitespace: @geoip:"},
      {"10.0.0.0/8,10.1.0.0/16", "expected a single CIDR; lists are not supported"},
      {"10.0.0.0/8;x", "expected a single CIDR; lists are not supported"},
      {"10.0.0.0", "invalid CIDR: 10.0.0.0"},
      {"10.0.0.1/8", "CIDR must use its network address: 10.0.0.1/8 (expected 10.0.0.0/8)"},
      {"2001:db8::1/32", "CIDR must use its network address: 2001:db8::1/32 (expected 2001:db8::/32)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validate_ip_cidr_condition(c.text), c.error);
  }
}

// The proxy holds upstream Up and pool pool, so to has names to resolve against. rule starts from
// a direct rule with an empty condition, and when edits only that condition. Index 3 is passed
// through and appears in every message as proxy.rules[3].
TEST(ProxyRule, RulesInOrder) {
  ProxyConfig proxy;
  proxy.upstreams.push_back(UpstreamConfig{"socks5", "Up", {}, {}});
  proxy.pools.push_back(PoolConfig{"pool", {"Up"}, PoolStrategy::Hash});
  auto rule = [](auto f) {
    ProxyRule r;
    r.direct = true;
    r.when = ProxyRuleCondition{};
    f(r);
    return r;
  };
  auto when = [&](auto f) { return rule([&](ProxyRule& r) { f(*r.when); }); };
  struct Case {
    std::string name;
    ProxyRule rule;
    std::optional<std::string> error;
  };
  const std::string P = "proxy.rules[3]";
  // A blank to is no action, and resolve_ip, true or false, needs an ip_cidr, geoip or @geoip
  // domain match. Ports accept negation, a plus sign, zero and ranges even with descending bounds.
  // to names are trimmed but case sensitive, and an unknown to is shown redacted.
  const std::vector<Case> cases = {
      {"no action", rule([](auto& r) { r.direct = false; }), P + ": must specify one action (reject/direct/to)"},
      {"blank to is no action", rule([](auto& r) { r.direct = false; r.to = " "; }),
       P + ": must specify one action (reject/direct/to)"},
      {"two actions", rule([](auto& r) { r.to = "Up"; }), P + ": reject/direct/to are mutually exclusive"},
      {"resolve_ip false without ip match", rule([](auto& r) { r.resolve_ip = false; r.when->domain = "a.com"; }),
       P + ": resolve_ip only applies to rules matching by ip_cidr/geoip (including `domain = \"@geoip:\u2026\"`)"},
      {"resolve_ip with geoip domain", rule([](auto& r) { r.resolve_ip = true; r.when->domain = "@GeoIP:cn"; }),
       std::nullopt},
      {"resolve_ip without when", [] {
         ProxyRule r;
         r.reject = true;
         r.resolve_ip = true;
         return r;
       }(),
       P + ": resolve_ip only applies to rules matching by ip_cidr/geoip (including `domain = \"@geoip:\u2026\"`)"},
      {"src", when([](auto& c) { c.src = "10.0.0.0/8,"; }),
       P + ".when: src: contains empty CIDR entry (check for extra commas or missing CIDR values)"},
      {"port ranges and zero", when([](auto& c) { c.port = "!80-70, 0, +443"; }), std::nullopt},
      {"port empty upper side", when([](auto& c) { c.port = "80-"; }), P + ".when: port: invalid port: 80-"},
      {"port bad lower side", when([](auto& c) { c.port = "x-90"; }), P + ".when: port: invalid port: x"},
      {"port too large", when([](auto& c) { c.port = "65536"; }), P + ".when: port: invalid port: 65536"},
      {"port empty entry", when([](auto& c) { c.port = "80,,90"; }),
       P + ".when: port: contains empty port entry (check for extra commas or missing port values)"},
      {"domain empty", when([](auto& c) { c.domain = " "; }), P + ".when.domain: domain pattern must not be empty"},
      {"domain bad reference", when([](auto& c) { c.domain = "@foo:bar"; }),
       P + ".when.domain: invalid dataset reference: @foo:bar"},
      {"domain bad tag", when([](auto& c) { c.domain = "@geosite:a b"; }),
       P + ".when.domain: dataset reference tag must not be empty or contain ',', '@' or whitespace: @geosite:a b"},
      {"domain no host", when([](auto& c) { c.domain = "+."; }), P + ".when.domain: invalid domain pattern: +."},
      {"domain unicode", when([](auto& c) { c.domain = "*.bücher.de"; }), std::nullopt},
      {"ip_cidr", when([](auto& c) { c.ip_cidr = "10.0.0.1/8"; }),
       P + ".when.ip_cidr: CIDR must use its network address: 10.0.0.1/8 (expected 10.0.0.0/8)"},
      {"geosite holding geoip", when([](auto& c) { c.geosite = "@geoip:cn"; }),
       P + ".when.geosite: expected a geosite tag such as \"cn\" or \"@geosite:cn\"; the tag must not be empty or "
           "contain ',', '@' or whitespace"},
      {"geosite forms", when([](auto& c) { c.geosite = "@@geosite:cn"; c.geoip = "private"; }), std::nullopt},
      {"geoip empty", when([](auto& c) { c.geoip = ""; }),
       P + ".when.geoip: expected a geoip tag such as \"cn\" or \"@geoip:cn\"; the tag must not be empty or contain "
           "',', '@' or whitespace"},
      {"to pool", rule([](auto& r) { r.direct = false; r.to = " pool "; }), std::nullopt},
      {"to other case", rule([](auto& r) { r.direct = false; r.to = "up"; }),
       P + ".to references unknown upstream or pool `up`"},
      {"to with credentials", rule([](auto& r) { r.direct = false; r.to = "socks5://u:pw@proxy:1080"; }),
       P + ".to references unknown upstream or pool `proxy:1080 (redacted)`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_proxy_rule(proxy, c.rule, 3), c.error);
  }
}

}  // namespace
}  // namespace trovane::config
