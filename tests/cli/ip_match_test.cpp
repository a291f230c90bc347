/*
 * Tests run_ip_contains and run_ip_merge, which write their reports to a given stdio stream and
 * return an error string on failure. The captured helper points such a routine at an in-memory
 * stream and returns what it wrote, so each test can check the output and the result together. The
 * cases fix the row layout, the trimming and matching rules, and the order of merged blocks. They
 * also check that bad input gives an error before anything is printed, and that a failed write is
 * reported.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "cli/ip_commands.hpp"

namespace trovane::cli {
namespace {

// Runs a report routine into memory and returns what it printed.
template <typename Fn>
std::string captured(Fn&& fn, std::expected<void, std::string>& result) {
  // open_memstream allocates the buffer and updates data and size, which are settled only once the
  // stream is flushed or closed. So fclose has to come before the string is built, and the buffer
  // is then released with free.
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  result = fn(out);
  std::fclose(out);
  std::string text(data, size);
  std::free(data);
  return text;
}

TEST(IpContains, PrintsOneRowPerRangeInOrder) {
  std::expected<void, std::string> result;
  std::string out = captured(
      [](std::FILE* f) {
        // The address is trimmed and the ranges keep their input order. A range that does not
        // parse, or belongs to the other family, prints as not matched instead of failing. Ranges
        // are padded to twenty columns plus a space, with é counting as one column, and longer
        // ranges get only the space.
        return run_ip_contains({" 10.0.0.1 ", {"192.168.0.0/16", " 10.0.0.0/8", "172.16.0.0/12", "not a network",
                                               "2001:db8:ffff:ffff::/64", "é/8"}},
                               f);
      },
      result);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(out,
            "IP: 10.0.0.1\n"
            "\n"
            "  192.168.0.0/16       ✗ not matched\n"
            "  10.0.0.0/8           ✓ matched\n"
            "  172.16.0.0/12        ✗ not matched\n"
            "  not a network        ✗ not matched\n"
            "  2001:db8:ffff:ffff::/64 ✗ not matched\n"
            "  é/8                  ✗ not matched\n");
}

TEST(IpContains, MatchesByNetworkAndFamily) {
  struct Case {
    std::string ip;
    std::string range;
    bool matched;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.99/24", true}, {"10.1.2.3", "10.1.2.3/32", true}, {"10.1.2.3", "10.1.2.4/32", false},
      {"::1", "10.0.0.0/8", false},       {"::1", "::/0", true},              {"10.0.0.1", "::ffff:0:0/96", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + " in " + c.range);
    std::expected<void, std::string> result;
    std::string out = captured([&](std::FILE* f) { return run_ip_contains({c.ip, {c.range}}, f); }, result);
    ASSERT_TRUE(result.has_value());
    EXPECT_NE(out.find(c.matched ? "✓ matched" : "✗ not matched"), std::string::npos) << out;
  }
}

TEST(IpContains, RefusesAnythingButAnAddress) {
  // Out-of-range octets, a prefix, an empty string and a host name all get the same message,
  // before the IP header line is printed.
  for (std::string ip : {"10.0.0.300", "10.0.0.1/32", "", "host.example"}) {
    SCOPED_TRACE(ip);
    std::expected<void, std::string> result;
    std::string out = captured([&](std::FILE* f) { return run_ip_contains({ip, {"10.0.0.0/8"}}, f); }, result);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Invalid IP address: invalid IP address syntax");
    EXPECT_EQ(out, "");
  }
}

TEST(IpMerge, PrintsCountsThenBlocksIpv4First) {
  struct Case {
    std::vector<std::string> inputs;
    std::string report;
  };
  const Case cases[] = {
      {{"192.168.0.0/24", "192.168.1.0/24"}, "Input:  2 CIDRs\nOutput: 1 CIDRs\n\n  192.168.0.0/23\n"},
      {{"192.168.1.0/24", "192.168.2.0/24"},
       "Input:  2 CIDRs\nOutput: 2 CIDRs\n\n  192.168.1.0/24\n  192.168.2.0/24\n"},
      {{"10.0.0.0/8", "10.1.0.0/16", "172.16.0.0/12"}, "Input:  3 CIDRs\nOutput: 2 CIDRs\n\n  10.0.0.0/8\n  172.16.0.0/12\n"},
      {{"10.0.0.5/24", " 10.0.0.0/24\t"}, "Input:  2 CIDRs\nOutput: 1 CIDRs\n\n  10.0.0.0/24\n"},
      {{"2001:db8::/33", "10.0.0.0/8", "2001:db8:8000::/33"},
       "Input:  3 CIDRs\nOutput: 2 CIDRs\n\n  10.0.0.0/8\n  2001:db8::/32\n"},
      {{"0.0.0.0/1", "128.0.0.0/1"}, "Input:  2 CIDRs\nOutput: 1 CIDRs\n\n  0.0.0.0/0\n"},
      {{"255.255.255.255/32", "255.255.255.254/32"}, "Input:  2 CIDRs\nOutput: 1 CIDRs\n\n  255.255.255.254/31\n"},
      {{"2001:DB8::1/128", "2001:db8::1/128"}, "Input:  2 CIDRs\nOutput: 1 CIDRs\n\n  2001:db8::1/128\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputs.front());
    std::expected<void, std::string> result;
    std::string out = captured([&](std::FILE* f) { return run_ip_merge({c.inputs}, f); }, result);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(out, c.report);
  }
}

TEST(IpMerge, ReportsTheFirstBadEntryAndPrintsNothing) {
  std::expected<void, std::string> result;
  // Here entries must carry a prefix, and they are trimmed. Only the first bad entry is named, and
  // nothing is written.
  std::string out = captured(
      [](std::FILE* f) { return run_ip_merge({{"10.0.0.0/8", " 10.0.0.0 ", "also bad"}}, f); }, result);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Invalid CIDR '10.0.0.0': invalid IP address syntax");
  EXPECT_EQ(out, "");
}

TEST(IpMerge, ReportsAFailedWrite) {
  // /dev/full opens but fails every write with ENOSPC, errno 28. run_ip_merge has to notice the
  // failure itself, before the test closes the stream.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  auto result = run_ip_merge({{"10.0.0.0/8", "11.0.0.0/8"}}, full);
  std::fclose(full);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "failed to write to standard output: No space left on device (os error 28)");
}

}  // namespace
}  // namespace trovane::cli
