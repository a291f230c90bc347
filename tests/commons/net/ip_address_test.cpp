/*
 * Checks parse_ip_address and to_string on IPv4 and IPv6 text. The cases cover which forms are
 * accepted, the canonical form written back, the single error message for every refusal, the order
 * between the two families, and format_decimal on 128-bit values.
 */
#include <gtest/gtest.h>

#include "commons/net/ip_address.hpp"

namespace trovane::commons::net {
namespace {

TEST(IpAddressText, ParsesAndWritesCanonicalForms) {
  struct Case {
    std::string_view input;
    std::string_view canonical;
  };
  // Canonical IPv6 is lower-case hex without leading zeros, and :: replaces only the longest run
  // of two or more zero groups. In 2001:db8:0:0:1:0:0:1 both runs have two groups, so the first
  // one is compressed.
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.168.1.77", "192.168.1.77"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      // A single zero group is written out, not compressed.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      // The longest run wins; on a tie the first one.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"fe80:0:0:0:1::", "fe80::1:0:0:0"},
      {"fe80:0:0:1::", "fe80:0:0:1::"},
      // IPv4-mapped addresses keep the dotted quad; other embedded quads are plain hex.
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:c000:201", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  // Every canonical text must parse back to an equal address, so the writer and the parser agree.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = parse_ip_address(c.input);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->to_string(), c.canonical);
    // The canonical text reads back to the same address.
    EXPECT_EQ(parse_ip_address(parsed->to_string()), parsed);
  }
}

TEST(IpAddressText, RefusesMalformedText) {
  // The refusals include a leading zero in an octet, surrounding spaces, a prefix length, a zone
  // index, brackets, a second ::, and an embedded quad after seven groups, where only six fit.
  const std::string_view bad[] = {
      "", " 1.2.3.4", "1.2.3.4 ", "1.2.3", "1.2.3.4.5", "256.0.0.1", "10.0.0.300", "01.2.3.4",
      "1.2.3.04", "1..2.3", "+1.2.3.4", "1.2.3.4/32", "0x1.2.3.4",
      ":", ":::", "1:::2", "1::2::3", ":1::", "1::2:", "12345::", "g::", "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9", "1::2:3:4:5:6:7:8", "::1.2.3", "::1.2.3.4.5", "1.2.3.4::",
      "1:2:3:4:5:6:7:1.2.3.4", "::ffff:1.2.3.04", "fe80::1%eth0", "[::1]",
  };
  for (auto text : bad) {
    SCOPED_TRACE(text);
    auto parsed = parse_ip_address(text);
    ASSERT_FALSE(parsed.has_value());
    // Every refusal reports the same message, whatever went wrong.
    EXPECT_EQ(parsed.error().message(), "invalid IP address syntax");
  }
}

TEST(IpAddressText, KeepsFamiliesApart) {
  auto v4 = parse_ip_address("1.2.3.4");
  auto mapped = parse_ip_address("::ffff:1.2.3.4");
  ASSERT_TRUE(v4 && mapped);
  EXPECT_TRUE(v4->is_v4());
  EXPECT_TRUE(mapped->is_v6());
  EXPECT_NE(*v4, *mapped);
  EXPECT_LT(*v4, *mapped);
}

TEST(IpAddressText, WritesLargeDecimals) {
  EXPECT_EQ(format_decimal(0), "0");
  // 2^96 and 2^128 - 1, the largest Uint128, check that the conversion to decimal carries across
  // all 128 bits.
  EXPECT_EQ(format_decimal(Uint128{1} << 96), "79228162514264337593543950336");
  EXPECT_EQ(format_decimal(~Uint128{0}), "340282366920938463463374607431768211455");
}

}  // namespace
}  // namespace trovane::commons::net
