#include "app/config_test_command.hpp"

#include <gtest/gtest.h>

namespace trovane::app {
namespace {

config::TunConfig tun(bool enabled, std::optional<std::string> name, std::uint32_t ipv4) {
  config::TunConfig t;
  t.enabled = enabled;
  t.name = std::move(name);
  t.ipv4_address = commons::net::IpAddress::v4(ipv4);
  return t;
}

// The summary closes every passed test; it reads the effective configuration and the warnings of
// the capability pass. The log level is shown as written, not normalised to the level it selects.
TEST(ConfigTestSummary, ShowsTheTunSettingAndEveryWarning) {
  struct Case {
    std::string_view name;
    std::optional<config::TunConfig> tun;
    std::vector<std::string> warnings;
    std::string_view summary;
  };
  const Case cases[] = {
      {"no tun section, no warnings", std::nullopt, {},
       "\nConfig summary:\n  Log level: Verbose\n\nConfig validation passed\n"},
      {"tun disabled", tun(false, "tv0", 0x0A090001), {},
       "\nConfig summary:\n  Log level: Verbose\n  TUN mode: disabled\n\nConfig validation passed\n"},
      {"tun enabled without a name", tun(true, std::nullopt, 0x0A090001), {},
       "\nConfig summary:\n  Log level: Verbose\n  TUN mode: 10.9.0.1 (auto)\n\nConfig validation passed\n"},
      {"tun enabled with a name and two warnings", tun(true, "tv0", 0xC6120001),
       {"tun.enabled = true ignored", "proxy.rules[0] ignored"},
       "\nConfig summary:\n  Log level: Verbose\n  TUN mode: 198.18.0.1 (tv0)\n"
       "  warning: tun.enabled = true ignored\n  warning: proxy.rules[0] ignored\n"
       "\nConfig validation passed with 2 warning(s)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.version = 1;
    cfg.general.log_level = "Verbose";
    cfg.tun = c.tun;
    EXPECT_EQ(config_test_summary(cfg, c.warnings), c.summary);
  }
}

}  // namespace
}  // namespace trovane::app
