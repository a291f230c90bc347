/*
 * Runs the built `trovane test` command on configuration documents made of a fixed six-line base
 * plus one fragment, and checks its exit status and output. test_document writes each document to
 * one file in a temporary directory and passes a state directory kept under that directory.
 * Accepted fragments must end stdout with the pass message. Rejected ones must exit with status 1
 * and print exactly one stderr line giving the parse position and reason.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "support/binary.hpp"

// The traffic sections as an operator meets them: `trovane test` over a file that carries them.
// Reading faults stop the check at the parse stage with the position of the offending item.

namespace trovane::testing {
namespace {

namespace fs = std::filesystem;

// Six lines: every fragment below starts on line 7.
constexpr std::string_view kSixLineMinimal =
    "version = 1\n"
    "[general]\n"
    "log_level = \"info\"\n"
    "[dns.rules.default]\n"
    "to = [\"1.1.1.1:53\"]\n"
    "[proxy]\n";

// Each call writes over the same config.toml, so the cases in one loop share a path but never read
// an earlier document.
RunResult test_document(const TempDir& tmp, std::string_view text) {
  const fs::path config = tmp.path() / "config.toml";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(config, std::ios::binary | std::ios::trunc) << text;
  return run_trovane({"--state-dir", (tmp.path() / "state").string(), "test", "-c", config.string()});
}

TEST(TrafficSectionsThroughTheTestCommand, MinimalDocumentAndReaderAcceptedFormsPass) {
  TempDir tmp;
  const std::string_view accepted[] = {
      "",
      "[tun]\nipv4_prefix = \"255.255.255.255\"\nipv6_prefix = \"+64\"\n[tun.sniff]\nports = []\n",
      "[underlay]\nmode = { auto_detect = {} }\n[dataset]\ngeoip = [\" cn \", \"\"]\n",
      "[proxy.routing]\nmode = { direct = [] }\nrule_match_cache_size = 0\n",
      "[dns.fake_ip]\nexpire_days = 4294967295\nmode = \"whitelist\"\n",
  };
  for (std::string_view fragment : accepted) {
    const std::string text = std::string(kSixLineMinimal) + std::string(fragment);
    SCOPED_TRACE(text);
    const RunResult r = test_document(tmp, text);
    // Stderr is printed on failure, so a refused document shows why it was refused.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("Config validation passed\n")) << r.out;
  }
}

TEST(TrafficSectionsThroughTheTestCommand, ReadingFaultsGiveTheMessageAndPosition) {
  TempDir tmp;
  struct Case {
    std::string_view fragment;
    std::string_view error;  // after "TOML syntax error: TOML parse error at "
  };
  const Case cases[] = {
      {"[dns.fake_ip]\nttl = 1\n",
       "line 8, column 1: unknown field `ttl`, expected one of `enabled`, `store_path`, `save_interval_secs`, "
       "`max_entries`, `expire_days`, `access_update_interval`, `mode`, `rules`"},
      {"[[proxy.upstreams]]\ntype = \"socks5\"\nname = \"a\"\nconfig = {}\nweight = 2\n",
       "line 11, column 1: unknown field `weight`, expected one of `type`, `name`, `config`, `health_check`"},
      // There is no top-level sniffing section: `sniff` belongs to `[tun]`.
      {"[sniff]\nenabled = true\n",
       "line 7, column 2: unknown field `sniff`, expected one of `version`, `general`, `listeners`, `underlay`, "
       "`dns`, `proxy`, `tun`, `dataset`, `timeouts`, `admin`, `tracing`, `memory_pressure`, `mesh`"},
      // Of two bad rules the first written is reported, whatever the names' order.
      {"[dns.rules.zeta]\nhost = \"x\"\n[dns.rules.alpha]\nhost = \"y\"\n",
       "line 7, column 1: data did not match any variant of untagged enum DnsRuleValueNew"},
      {"[dns.rules]\n\"corp.example\" = 5\n",
       "line 8, column 18: data did not match any variant of untagged enum DnsRuleValueNew"},
      {"[proxy.routing]\nmode = \"Rules\"\n",
       "line 8, column 8: unknown variant, expected one of `rules`, `direct`, `reject`, `upstream`"},
      {"[underlay]\nmode = \"Host\"\n",
       "line 8, column 8: unknown variant, expected one of `disabled`, `host`, `auto_detect`, `interface_name`, "
       "`interface_index`"},
      {"[dns.fake_ip]\nexpire_days = 4294967296\n", "line 8, column 15: invalid value: integer, expected u32"},
      {"[underlay]\ninterface_index = 4294967296\n", "line 8, column 19: invalid value: integer, expected u32"},
      {"[tun]\nipv4_prefix = \"255.0.255.0\"\n",
       "line 8, column 15: Invalid IPv4 netmask: 255.0.255.0: invalid IP prefix length"},
      {"[tun]\nipv4_prefix = \"256\"\n", "line 8, column 15: Failed to parse IPv4 netmask: 256"},
      {"[tun]\nipv4_prefix = -1\n", "line 8, column 15: IPv4 prefix must not be negative: -1"},
      {"[tun]\nipv6_prefix = \"129\"\n", "line 8, column 15: IPv6 prefix out of range: 129"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(kSixLineMinimal) + std::string(c.fragment);
    SCOPED_TRACE(text);
    const RunResult r = test_document(tmp, text);
    EXPECT_EQ(r.exit_status, 1);
    // The whole stderr is compared, so an extra line or changed wording fails the case.
    EXPECT_EQ(r.err, "TOML syntax error: TOML parse error at " + std::string(c.error) + "\n");
  }
}

}  // namespace
}  // namespace trovane::testing
