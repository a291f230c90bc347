#include "config/host_settings_plan.hpp"

#include <gtest/gtest.h>

namespace trovane::config {
namespace {

using commons::net::IpAddress;
using commons::net::SocketAddress;

SocketAddress proxy_at(std::uint16_t port) { return SocketAddress{IpAddress::v4(0x7F000001), port}; }

template <class Edit>
SystemSettingsConfig settings(Edit edit) {
  SystemSettingsConfig s;
  edit(s);
  return s;
}

TEST(HostSettingsPlan, RefusesInRuleOrder) {
  struct Case {
    std::string name;
    SystemSettingsConfig settings;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"apply without addresses", settings([](auto& s) { s.apply_on_start = true; }),
       "InvalidPlan: apply_on_start = true requires dns_server or mixed_proxy"},
      {"mode without proxy", settings([](auto& s) { s.proxy_exceptions_mode = ProxyExceptionsMode::Replace; }),
       "InvalidPlan: proxy_exceptions and proxy_exceptions_mode require mixed_proxy"},
      {"exceptions without proxy", settings([](auto& s) {
         s.dns_server = IpAddress::v4(1);
         s.proxy_exceptions = std::vector<std::string>{};
       }),
       "InvalidPlan: proxy_exceptions and proxy_exceptions_mode require mixed_proxy"},
      {"empty target", settings([](auto& s) {
         s.dns_server = IpAddress::v4(1);
         s.targets = {"Wi-Fi", ""};
       }),
       "InvalidPlan: targets must not contain an empty value"},
      {"duplicate target", settings([](auto& s) {
         s.dns_server = IpAddress::v4(1);
         s.targets = {"Wi-Fi", "wi-fi", "Wi-Fi"};
       }),
       "InvalidPlan: duplicate target `Wi-Fi`"},
      {"duplicate target with slashes", settings([](auto& s) {
         s.dns_server = IpAddress::v4(1);
         s.targets = {"USB 10/100/1000 LAN", "USB 10/100/1000 LAN"};
       }),
       "InvalidPlan: duplicate target `USB 10/100/1000 LAN`"},
      {"proxy port 0 with dns", settings([](auto& s) {
         s.dns_server = IpAddress::v4(1);
         s.mixed_proxy = proxy_at(0);
       }),
       "InvalidPlan: mixed_proxy port must not be 0"},
      {"empty exception", settings([](auto& s) {
         s.mixed_proxy = proxy_at(7890);
         s.proxy_exceptions = std::vector<std::string>{""};
       }),
       "InvalidPlan: proxy_exceptions entry `` must be a non-empty host, domain or address pattern without whitespace"},
      {"inner space", settings([](auto& s) {
         s.mixed_proxy = proxy_at(7890);
         s.proxy_exceptions = std::vector<std::string>{"a b"};
       }),
       "InvalidPlan: proxy_exceptions entry `a b` must be a non-empty host, domain or address pattern without whitespace"},
      {"space-separated prefixes", settings([](auto& s) {
         s.mixed_proxy = proxy_at(7890);
         s.proxy_exceptions = std::vector<std::string>{"192.168.0.0/16 10.0.0.0/8"};
       }),
       "InvalidPlan: proxy_exceptions entry `192.168.0.0/16 10.0.0.0/8` must be a non-empty host, domain or address "
       "pattern without whitespace"},
      {"exception with credentials", settings([](auto& s) {
         s.mixed_proxy = proxy_at(7890);
         s.proxy_exceptions = std::vector<std::string>{"http://u:pw@h.lan x"};
       }),
       "InvalidPlan: proxy_exceptions entry `h.lan x (redacted)` must be a non-empty host, domain or address pattern "
       "without whitespace"},
      {"no-break space", settings([](auto& s) {
         s.mixed_proxy = proxy_at(7890);
         s.proxy_exceptions = std::vector<std::string>{"*.lan", "a\u00a0b"};
       }),
       "InvalidPlan: proxy_exceptions entry `a\u00a0b` must be a non-empty host, domain or address pattern without "
       "whitespace"},
      {"ideographic space", settings([](auto& s) {
         s.mixed_proxy = proxy_at(7890);
         s.proxy_exceptions = std::vector<std::string>{"a\u3000"};
       }),
       "InvalidPlan: proxy_exceptions entry `a\u3000` must be a non-empty host, domain or address pattern without "
       "whitespace"},
      {"duplicate exception", settings([](auto& s) {
         s.mixed_proxy = proxy_at(7890);
         s.proxy_exceptions = std::vector<std::string>{"*.lan", "*.LAN", "*.lan"};
       }),
       "InvalidPlan: duplicate proxy_exceptions entry `*.lan`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_system_settings_config(c.settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(HostSettingsPlan, BuildsPlans) {
  // Nothing asked for: no plan, and the targets are not looked at.
  auto none = validate_system_settings_config(settings([](auto& s) { s.targets = {"", "x", "x"}; }));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto dns = validate_system_settings_config(settings([](auto& s) { s.dns_server = IpAddress::v4(0x0A000001); }));
  ASSERT_TRUE(dns && *dns);
  EXPECT_FALSE((*dns)->proxy_exceptions);
  EXPECT_FALSE((*dns)->replace);

  auto defaults = validate_system_settings_config(settings([](auto& s) { s.mixed_proxy = proxy_at(7890); }));
  ASSERT_TRUE(defaults && *defaults);
  EXPECT_EQ((*defaults)->proxy_exceptions, (std::vector<std::string>{"*.local", "169.254/16"}));
  EXPECT_FALSE((*defaults)->replace);

  auto replace = validate_system_settings_config(settings([](auto& s) {
    s.mixed_proxy = proxy_at(7890);
    s.proxy_exceptions = std::vector<std::string>{};
    s.proxy_exceptions_mode = ProxyExceptionsMode::Replace;
    s.targets = {" "};
  }));
  ASSERT_TRUE(replace && *replace) << replace.error().message();
  EXPECT_EQ((*replace)->proxy_exceptions, std::vector<std::string>{});
  EXPECT_TRUE((*replace)->replace);
}

TEST(HostSettingsPlan, PlanRulesApplyToAssembledPlans) {
  SystemSettingsPlan plan;
  EXPECT_EQ(validate_system_settings_plan(plan).error().message(),
            "InvalidPlan: at least one of dns_server or mixed_proxy is required");
  plan.dns_server = IpAddress::v4(1);
  plan.proxy_exceptions = std::vector<std::string>{"x"};
  EXPECT_EQ(validate_system_settings_plan(plan).error().message(), "InvalidPlan: proxy_exceptions require mixed_proxy");
  EXPECT_EQ(SystemSettingsError::platform_unsupported("linux").message(),
            "PlatformUnsupported: system settings are not supported on linux");
}

}  // namespace
}  // namespace trovane::config
