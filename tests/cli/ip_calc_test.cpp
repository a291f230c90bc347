/*
 * Tests calculate_ip_info and format_ip_calc_report: a text address, with or without a prefix, is
 * parsed into an IpCalcReport made of strings, and the formatter prints only the lines that fit
 * the address family. The tables fix the exact text for networks, host ranges, counts, class, type
 * and binary form. They also fix the order in which bad input is refused and how a GeoIP request
 * is turned down. The calc helper runs each calculation without GeoIP.
 */
#include <gtest/gtest.h>

#include "cli/ip_commands.hpp"

namespace trovane::cli {
namespace {

// On failure the error text goes into the test message and an empty report is returned, so the
// caller's comparisons fail instead of the test crashing.
IpCalcReport calc(std::string_view address) {
  auto report = calculate_ip_info(address, std::nullopt);
  EXPECT_TRUE(report.has_value()) << report.error();
  return report.value_or(IpCalcReport{});
}

TEST(IpCalc, ReportsIpv4Networks) {
  struct Case {
    std::string_view input;
    std::string_view cidr, netmask, hostmask, broadcast, host_min, host_max, count, class_name, type, binary;
  };
  const Case cases[] = {
      {"8.8.8.8", "8.8.8.8/32", "255.255.255.255", "0.0.0.0", "8.8.8.8", "8.8.8.8", "8.8.8.8", "1", "Class A",
       "Global Unicast", "00001000.00001000.00001000.00001000"},
      {" \t10.0.0.1\u3000", "10.0.0.1/32", "255.255.255.255", "0.0.0.0", "10.0.0.1", "10.0.0.1", "10.0.0.1", "1",
       "Class A", "Private (RFC 1918)", "00001010.00000000.00000000.00000001"},
      {"192.168.1.77/24", "192.168.1.77/24", "255.255.255.0", "0.0.0.255", "192.168.1.255", "192.168.1.1",
       "192.168.1.254", "254", "Class C", "Private (RFC 1918)", "11000000.10101000.00000001 .00000000"},
      {"10.0.0.0/31", "10.0.0.0/31", "255.255.255.254", "0.0.0.1", "10.0.0.1", "10.0.0.0", "10.0.0.1", "2", "Class A",
       "Private (RFC 1918)", "00001010.00000000.00000000.0000000 0"},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0", "255.255.255.255", "255.255.255.255", "0.0.0.1", "255.255.255.254",
       "4294967294", "Class A", "Unspecified", "00000000.00000000.00000000.00000000"},
      {"11.0.0.0/4", "11.0.0.0/4", "240.0.0.0", "15.255.255.255", "15.255.255.255", "0.0.0.1", "15.255.255.254",
       "268435454", "Class A", "Unspecified", "0000 0000.00000000.00000000.00000000"},
      {"200.1.1.1/1", "200.1.1.1/1", "128.0.0.0", "127.255.255.255", "255.255.255.255", "128.0.0.1",
       "255.255.255.254", "2147483646", "Class B", "Global Unicast", "1 0000000.00000000.00000000.00000000"},
      {"10.1.2.3/8", "10.1.2.3/8", "255.0.0.0", "0.255.255.255", "10.255.255.255", "10.0.0.1", "10.255.255.254",
       "16777214", "Class A", "Private (RFC 1918)", "00001010 .00000000.00000000.00000000"},
      {"224.0.0.1/32", "224.0.0.1/32", "255.255.255.255", "0.0.0.0", "224.0.0.1", "224.0.0.1", "224.0.0.1", "1",
       "Class D (Multicast)", "Multicast (RFC 5771)", "11100000.00000000.00000000.00000001"},
      {"255.255.255.255", "255.255.255.255/32", "255.255.255.255", "0.0.0.0", "255.255.255.255", "255.255.255.255",
       "255.255.255.255", "1", "Class E (Reserved)", "Broadcast", "11111111.11111111.11111111.11111111"},
  };
  // A space in binary marks where the prefix ends: after 24 bits for /24 and after 4 for /4, with
  // none for /0 or /32. Counts subtract the network and broadcast addresses, so /24 gives 256 - 2
  // = 254 and /0 gives 2^32 - 2. /31 counts both of its addresses and /32 counts one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The second case shows leading tabs and spaces and a trailing U+3000 ideographic space being
    // trimmed before parsing.
    IpCalcReport r = calc(c.input);
    EXPECT_EQ(r.cidr, c.cidr);
    EXPECT_EQ(r.netmask, c.netmask);
    EXPECT_EQ(r.hostmask, c.hostmask);
    EXPECT_EQ(r.broadcast, c.broadcast);
    EXPECT_EQ(r.host_min, c.host_min);
    EXPECT_EQ(r.host_max, c.host_max);
    EXPECT_EQ(r.host_count, c.count);
    EXPECT_EQ(r.class_name, c.class_name);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.binary, c.binary);
    EXPECT_EQ(r.ip_version, 4);
  }
}

TEST(IpCalc, ClassifiesIpv4Types) {
  struct Case {
    std::string_view input;
    std::string_view type;
  };
  const Case cases[] = {
      {"172.15.0.1/32", "Global Unicast"},     {"172.16.0.1/32", "Private (RFC 1918)"},
      {"172.31.255.255/32", "Private (RFC 1918)"}, {"172.32.0.0", "Global Unicast"},
      {"127.0.0.1", "Loopback (RFC 1122)"},     {"169.254.1.1", "Link-Local (RFC 3927)"},
      {"192.0.2.7", "Documentation (RFC 5737)"}, {"198.51.100.1", "Documentation (RFC 5737)"},
      {"203.0.113.255", "Documentation (RFC 5737)"}, {"239.255.255.255", "Multicast (RFC 5771)"},
      {"192.169.0.1", "Global Unicast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(calc(c.input).type, c.type);
  }
}

TEST(IpCalc, ReportsIpv6Networks) {
  struct Case {
    std::string_view input;
    std::string_view cidr, host_min, host_max, count, type;
  };
  // IPv6 counts are 2^(128 - prefix) with nothing subtracted, so /64 gives 18446744073709551616
  // and /127 gives 2. host_min is the network plus one and host_max is the last address, so for
  // /127 both are 2001:db8::1.
  const Case cases[] = {
      {"2001:db8::/32", "2001:db8::/32", "2001:db8::1", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff",
       "79228162514264337593543950336", "Documentation (RFC 3849)"},
      {"::1", "::1/128", "::1", "::1", "1", "Loopback"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1/128", "2001:db8::1", "2001:db8::1", "1", "Documentation (RFC 3849)"},
      {"::/0", "::/0", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "340282366920938463463374607431768211456",
       "Unspecified"},
      {"fe80::1/64", "fe80::1/64", "fe80::1", "fe80::ffff:ffff:ffff:ffff", "18446744073709551616",
       "Link-Local (RFC 4291)"},
      {"fec0::1/64", "fec0::1/64", "fec0::1", "fec0::ffff:ffff:ffff:ffff", "18446744073709551616", "Global Unicast"},
      {"2001:db8::/127", "2001:db8::/127", "2001:db8::1", "2001:db8::1", "2", "Documentation (RFC 3849)"},
      {"fd00::5/8", "fd00::5/8", "fd00::1", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       "1329227995784915872903807060280344576", "Unique Local (RFC 4193)"},
      {"ff02::1", "ff02::1/128", "ff02::1", "ff02::1", "1", "Multicast"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1/128", "::ffff:10.0.0.1", "::ffff:10.0.0.1", "1", "Global Unicast"},
  };
  // Output is lowercased and compressed, so 2001:DB8:0:0:0:0:0:1 becomes 2001:db8::1. fec0::1 is
  // typed Global Unicast, and a ::ffff: address stays IPv6 with its dotted tail kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    IpCalcReport r = calc(c.input);
    EXPECT_EQ(r.cidr, c.cidr);
    EXPECT_EQ(r.host_min, c.host_min);
    EXPECT_EQ(r.host_max, c.host_max);
    EXPECT_EQ(r.host_count, c.count);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.ip_version, 6);
    EXPECT_TRUE(r.broadcast.empty() && r.class_name.empty() && r.binary.empty());
  }
}

TEST(IpCalc, RefusesBadInputInOrder) {
  struct Case {
    std::string_view input;
    bool geoip;
    std::string_view error;
  };
  // The address is checked before the prefix, and both before GeoIP, so 1.2.3 with GeoIP data
  // still gives the address error. A prefix over 32 or 128, an empty prefix, or a space before the
  // slash gives a CIDR error. A valid address with GeoIP data is refused as a disabled feature.
  const Case cases[] = {
      {"1.2.3", false, "Invalid IP address: invalid IP address syntax"},
      {"", false, "Invalid IP address: invalid IP address syntax"},
      {"1.2.3.4/33", false, "Invalid CIDR: invalid IP address syntax"},
      {"1.2.3.4/", false, "Invalid CIDR: invalid IP address syntax"},
      {"::/129", false, "Invalid CIDR: invalid IP address syntax"},
      {"1.2.3.4 /24", false, "Invalid CIDR: invalid IP address syntax"},
      {"1.2.3", true, "Invalid IP address: invalid IP address syntax"},
      {"8.8.8.8", true, "DatasetFeatureDisabled: GeoIP lookup requires proxy or dns capability"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Any GeoIP value, here the text data, asks for the lookup.
    auto report = calculate_ip_info(c.input, c.geoip ? std::optional<std::string>("data") : std::nullopt);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error(), c.error);
  }
}

TEST(IpCalc, PrintsFamilyLinesOnly) {
  // IPv4 prints ten lines in a fixed order, with labels padded so every value starts in the same
  // column.
  EXPECT_EQ(format_ip_calc_report(calc("192.168.1.77/24")),
            "Network:     192.168.1.77/24\n"
            "Netmask:     255.255.255.0\n"
            "Hostmask:    0.0.0.255\n"
            "Broadcast:   192.168.1.255\n"
            "HostMin:     192.168.1.1\n"
            "HostMax:     192.168.1.254\n"
            "Hosts/Net:   254\n"
            "IP Class:    Class C\n"
            "Type:        Private (RFC 1918)\n"
            "Binary:      11000000.10101000.00000001 .00000000\n");
  // The IPv6 report leaves out Netmask, Hostmask, Broadcast, IP Class and Binary.
  EXPECT_EQ(format_ip_calc_report(calc("2001:db8::/32")),
            "Network:     2001:db8::/32\n"
            "HostMin:     2001:db8::1\n"
            "HostMax:     2001:db8:ffff:ffff:ffff:ffff:ffff:ffff\n"
            "Hosts/Net:   79228162514264337593543950336\n"
            "Type:        Documentation (RFC 3849)\n");
  // GeoIP tags come last, with their count in the heading and one indented line per tag.
  IpCalcReport tagged = calc("1.1.1.1");
  tagged.geoip_tags = {"cn", "private"};
  EXPECT_TRUE(format_ip_calc_report(tagged).ends_with("\nGeoIP Tags (2):\n  - cn\n  - private\n"));
}

}  // namespace
}  // namespace trovane::cli
