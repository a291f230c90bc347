#include "admin/server/status_documents.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace trovane::admin::server {
namespace {

using commons::net::IpAddress;

IpAddress ip(std::string_view text) { return *commons::net::parse_ip_address(text); }

TEST(AdminStatus, AddressScopes) {
  struct Case {
    std::string_view address;
    std::string_view scope;
  };
  const Case cases[] = {
      {"127.0.0.1", "loopback"},  {"::1", "loopback"},        {"169.254.3.4", "link_local"},
      {"fe80::1", "link_local"},  {"198.19.255.255", "reserved"}, {"198.20.0.1", "global"},
      {"10.1.2.3", "private"},    {"172.31.0.1", "private"},   {"172.32.0.1", "global"},
      {"192.168.1.5", "private"}, {"fd00::2", "private"},      {"100.64.0.7", "cgnat"},
      {"100.128.0.1", "global"},  {"::ffff:10.0.0.1", "global"}, {"2001:db8::1", "global"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(address_scope_name(address_scope(ip(c.address))), c.scope);
  }
}

TEST(AdminStatus, InterfaceAddressesAreSortedAndDeduplicated) {
  auto sorted = sort_interface_addresses({{"wg0", ip("100.64.0.7")},
                                          {"eth0", ip("192.168.1.5")},
                                          {"eth0", ip("fe80::1")},
                                          {"lo", ip("::1")},
                                          {"lo", ip("127.0.0.1")},
                                          {"eth0", ip("192.168.1.5")}});
  std::vector<std::string> got;
  for (const auto& a : sorted) got.push_back(a.name + " " + a.address.to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"lo 127.0.0.1", "lo ::1", "eth0 fe80::1", "eth0 192.168.1.5",
                                           "wg0 100.64.0.7"}));
}

TEST(AdminStatus, DocumentListsThreeEndpointsWithoutMeshAndTwelveWithIt) {
  AdminRuntimeSettings settings;
  RuntimeConfigSnapshot snapshot;
  snapshot.warnings = {"w1"};
  AdminStatusInputs in;
  in.settings = &settings;
  in.runtime_config = &snapshot;
  in.token_hash8 = "0a0b0c0d";
  in.live_metrics = {true, 2};
  in.interfaces = {{"lo", ip("127.0.0.1")}};
  auto doc = nlohmann::json::parse(write_admin_status_json(in));
  // nlohmann sorts keys; the member order is checked on the raw text.
  std::string raw = write_admin_status_json(in);
  std::size_t last = 0;
  for (std::string_view key : {"status_schema_version", "version", "enabled", "auth_mode", "token_hash8",
                               "request_body_limit_bytes", "rate_limit_per_minute", "max_join_code_ttl_secs",
                               "runtime_config", "services", "capabilities", "endpoints", "interface_addresses"}) {
    std::size_t at = raw.find("\"" + std::string(key) + "\":");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last == 0 ? 0 : last) << key;
    last = at;
  }
  EXPECT_EQ(doc["endpoints"].size(), 3u);
  EXPECT_EQ(doc["capabilities"].size(), 3u);
  EXPECT_EQ(doc["services"]["metrics"]["live_subscriber_count"], 2);
  EXPECT_EQ(doc["interface_addresses"][0]["scope"], "loopback");
  EXPECT_EQ(doc["runtime_config"]["warnings"][0], "w1");
  in.mesh_present = true;
  doc = nlohmann::json::parse(write_admin_status_json(in));
  EXPECT_EQ(doc["endpoints"].size(), 12u);
  EXPECT_EQ(doc["capabilities"].size(), 10u);
  EXPECT_EQ(doc["capabilities"][4], "trovane.mesh.join_codes.v1");
}

TEST(AdminStatus, RuntimeSnapshotFollowsTheConfiguration) {
  config::Config c;
  c.proxy.routing.mode = config::ProxyRoutingMode::Direct;
  c.proxy.rules.resize(3);
  c.listeners.admin.enabled = false;
  c.listeners.proxy.http = config::ProxyTcpListenerConfig{false, "127.0.0.1:8080", 1};
  auto s = build_runtime_config_snapshot(c, {});
  EXPECT_FALSE(s.proxy.rules_effective);
  EXPECT_EQ(s.proxy.ignored_rule_count, 3u);
  EXPECT_FALSE(s.proxy.http_bind_addr);
  EXPECT_FALSE(s.admin.endpoint);
  c.proxy.routing.mode = config::ProxyRoutingMode::Rules;
  c.listeners.admin.enabled = true;
  s = build_runtime_config_snapshot(c, {});
  EXPECT_TRUE(s.proxy.rules_effective);
  EXPECT_EQ(s.proxy.ignored_rule_count, 0u);
  EXPECT_EQ(s.admin.endpoint, "127.0.0.1:9898");
}

TEST(AdminStatus, SettingsTakeTheAdminSectionOnlyWhenTheListenerIsEnabled) {
  config::AdminConfig admin;
  admin.rate_limit_per_minute = 7;
  admin.probes.public_livez = true;
  EXPECT_EQ(admin_runtime_settings_from(false, admin), AdminRuntimeSettings{});
  EXPECT_EQ(admin_runtime_settings_from(true, std::nullopt), AdminRuntimeSettings{});
  auto s = admin_runtime_settings_from(true, admin);
  EXPECT_EQ(s.rate_limit_per_minute, 7u);
  EXPECT_TRUE(s.public_livez);
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.token_hash);
}

}  // namespace
}  // namespace trovane::admin::server
