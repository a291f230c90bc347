/*
 * Checks that AdminStatusCache answers with exactly the body admin_status_response renders
 * directly from sources.inputs(), however the inputs change. A table of steps edits one input at a
 * time, on top of the earlier ones. After each step the cache is asked twice, so an answer that is
 * stale, or that differs on the repeat, fails.
 */
#include "admin/server/admin_status_cache.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace trovane::admin::server {
namespace {

using commons::net::IpAddress;

// Wraps one name/address pair in the shared, immutable list the sources carry; the parse result is
// dereferenced unchecked, so the address text must be valid.
InterfaceAddressCache::List interfaces(std::string_view name, std::string_view address) {
  return std::make_shared<const std::vector<InterfaceAddress>>(
      std::vector<InterfaceAddress>{{std::string(name), *commons::net::parse_ip_address(address)}});
}

TEST(AdminStatusCache, EveryChangedInputShowsInTheNextAnswer) {
  AdminStatusSources sources;
  sources.settings = std::make_shared<const AdminRuntimeSettings>();
  sources.runtime_config = std::make_shared<const RuntimeConfigSnapshot>();
  sources.live_metrics = {true, 0};
  sources.token_hash8 = "0a0b0c0d";
  sources.interfaces = interfaces("lo", "127.0.0.1");

  struct Step {
    std::string_view change;
    std::function<void(AdminStatusSources&)> apply;
    std::string_view shown;  // a piece of the answer only the changed input gives
  };
  // Each entry's shown fragment proves its change reached the body, not just that the cache and
  // the direct render agree; the first step changes nothing and checks the starting answer.
  const Step steps[] = {
      {"nothing", [](AdminStatusSources&) {}, "\"token_hash8\":\"0a0b0c0d\""},
      {"reloaded settings",
       [](AdminStatusSources& s) {
         AdminRuntimeSettings next;
         next.rate_limit_per_minute = 7;
         s.settings = std::make_shared<const AdminRuntimeSettings>(next);
       },
       "\"rate_limit_per_minute\":7"},
      {"republished runtime configuration",
       [](AdminStatusSources& s) {
         RuntimeConfigSnapshot next;
         next.warnings = {"w1"};
         s.runtime_config = std::make_shared<const RuntimeConfigSnapshot>(next);
       },
       "\"warnings\":[\"w1\"]"},
      {"a live-metrics subscriber", [](AdminStatusSources& s) { s.live_metrics.subscriber_count = 1; },
       "\"live_subscriber_count\":1"},
      {"another token", [](AdminStatusSources& s) { s.token_hash8 = "ffeeddcc"; }, "\"token_hash8\":\"ffeeddcc\""},
      {"interfaces read again", [](AdminStatusSources& s) { s.interfaces = interfaces("eth0", "192.168.1.5"); },
       "\"name\":\"eth0\""},
      {"the mesh", [](AdminStatusSources& s) { s.mesh_present = true; }, "trovane.mesh.nodes.v1"},
  };
  AdminStatusCache cache;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply(sources);
    const std::string expected = admin_status_response(sources.inputs()).body;
    // Two requests per step catch a cache that is right once and then serves a body kept from
    // before the change.
    for (int repeat = 0; repeat < 2; ++repeat) {
      AdminResponse answer = cache.response(sources);
      EXPECT_EQ(answer.status, 200u);
      EXPECT_EQ(answer.content_type, kContentTypeJson);
      EXPECT_EQ(answer.body, expected);
      EXPECT_NE(answer.body.find(step.shown), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace trovane::admin::server
