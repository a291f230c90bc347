/*
 * Checks parse_ip_network on address/prefix text. The host bits in the text are kept and written
 * back, and network() and last() give the first and last address of the block. Malformed text is
 * refused with one message, and contains() matches only addresses of the same family.
 */
#include <gtest/gtest.h>

#include "commons/net/ip_network.hpp"

namespace trovane::commons::net {
namespace {

TEST(IpNetworkText, ParsesWithHostBitsKept) {
  struct Case {
    std::string_view input;
    std::string_view text;
    std::string_view network;
    std::string_view last;
  };
  // fe80::1/65 keeps 65 leading bits, so last() clears only the top bit of the fifth group:
  // fe80::7fff:ffff:ffff:ffff. A /0 covers the whole family, and a /32 or /128 covers only the
  // address itself.
  const Case cases[] = {
      {"192.168.1.77/24", "192.168.1.77/24", "192.168.1.0", "192.168.1.255"},
      {"10.0.0.0/8", "10.0.0.0/8", "10.0.0.0", "10.255.255.255"},
      {"1.2.3.4/0", "1.2.3.4/0", "0.0.0.0", "255.255.255.255"},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4", "1.2.3.4"},
      {"2001:db8::1/32", "2001:db8::1/32", "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"::/0", "::/0", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"::1/128", "::1/128", "::1", "::1"},
      {"fe80::1/65", "fe80::1/65", "fe80::", "fe80::7fff:ffff:ffff:ffff"},
      {"10.0.0.0/08", "10.0.0.0/8", "10.0.0.0", "10.255.255.255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto net = parse_ip_network(c.input);
    ASSERT_TRUE(net.has_value());
    // The prefix "08" reads as 8 and is written back without the zero, unlike an address octet
    // with a leading zero, which is refused.
    EXPECT_EQ(net->to_string(), c.text);
    EXPECT_EQ(net->network().to_string(), c.network);
    EXPECT_EQ(net->last().to_string(), c.last);
  }
}

TEST(IpNetworkText, RefusesMalformedNetworks) {
  // The refusals are: no prefix, an empty prefix, 33 for IPv4 or 129 for IPv6, a sign, a space, a
  // second slash, a hex or overlong prefix, and an address that does not parse.
  const std::string_view bad[] = {
      "10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/+8",
      "10.0.0.0/8/8", "10.0.0.0/ 8", "10.0.0/8", "/8", "10.0.0.0/1000", "10.0.0.0/0x8", "garbage",
  };
  for (auto text : bad) {
    SCOPED_TRACE(text);
    auto net = parse_ip_network(text);
    ASSERT_FALSE(net.has_value());
    // Network errors reuse the address error message.
    EXPECT_EQ(net.error().message(), "invalid IP address syntax");
  }
}

TEST(IpNetworkContainment, MatchesWithinFamilyOnly) {
  struct Case {
    std::string_view network;
    std::string_view ip;
    bool contained;
  };
  const Case cases[] = {
      {"192.168.0.0/16", "192.168.1.100", true},
      {"192.168.0.0/16", "192.169.0.0", false},
      {"10.1.2.99/24", "10.1.2.3", true},  // host bits of the range are ignored
      {"10.1.2.3/32", "10.1.2.3", true},
      {"10.1.2.4/32", "10.1.2.3", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"10.0.0.0/8", "::1", false},
      {"::/0", "10.0.0.1", false},
      {"::ffff:0:0/96", "10.0.0.1", false},  // mapped forms are not converted
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + std::string(c.ip));
    auto net = parse_ip_network(c.network);
    auto ip = parse_ip_address(c.ip);
    ASSERT_TRUE(net && ip);
    EXPECT_EQ(net->contains(*ip), c.contained);
  }
}

}  // namespace
}  // namespace trovane::commons::net
