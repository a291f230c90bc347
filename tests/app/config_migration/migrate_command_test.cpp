// clang-format off
#include "app/config_loading.hpp"
#include "app/config_migration/migrate_command.hpp"
// clang-format on

#include <gtest/gtest.h>

namespace trovane::app::config_migration {
namespace {

TEST(MigrationReport, ListsEachChangeThenTheWarningsAndTheReminder) {
  struct Case {
    std::string_view name;
    MigrationOutcome outcome;
    std::string_view report;
  };
  MigrationOutcome everything;
  everything.moved_wireguard_upstreams = {"wg-a", "<unnamed>", "wg/hk"};
  everything.routing_rewrite = config::ResolveForIpRules::Always;
  everything.removed_resolve_ip_rules = {0, 3};
  MigrationOutcome secret;
  secret.moved_wireguard_upstreams = {"wg://user:s3cr3t@vpn.example:51820?token=s3cr3t"};
  MigrationOutcome warned;
  warned.warnings = {"proxy.rules[1]: geosite needs the proxy capability", "dns.rules[\"x\"]: ignored"};
  const Case cases[] = {
      {"nothing to do", MigrationOutcome{},
       "Normalized in.toml -> out/new.toml.\n"
       "No legacy layout found; the output equals the input.\n"
       "Review the result, then replace your config explicitly (the source file was not modified).\n"},
      {"every kind of change", everything,
       "Normalized in.toml -> out/new.toml.\n"
       "  wireguard upstream `wg-a`: config fields moved into `interface` / `peer`.\n"
       "  wireguard upstream `<unnamed>`: config fields moved into `interface` / `peer`.\n"
       "  wireguard upstream `wg/hk`: config fields moved into `interface` / `peer`.\n"
       "  proxy.routing: `resolve_domain_for_ip_rules` rewritten as `resolve_for_ip_rules = \"always\"`.\n"
       "  proxy.rules[0]: removed `resolve_ip` (it had no effect under the previous layout).\n"
       "  proxy.rules[3]: removed `resolve_ip` (it had no effect under the previous layout).\n"
       "Review the result, then replace your config explicitly (the source file was not modified).\n"},
      {"upstream name carrying credentials", secret,
       "Normalized in.toml -> out/new.toml.\n"
       "  wireguard upstream `vpn.example:51820 (redacted)`: config fields moved into `interface` / `peer`.\n"
       "Review the result, then replace your config explicitly (the source file was not modified).\n"},
      {"two warnings", warned,
       "Normalized in.toml -> out/new.toml.\n"
       "No legacy layout found; the output equals the input.\n"
       "  warning: proxy.rules[1]: geosite needs the proxy capability\n"
       "  warning: dns.rules[\"x\"]: ignored\n"
       "2 warning(s): the listed rules or fields were kept as written and will not take effect.\n"
       "Review the result, then replace your config explicitly (the source file was not modified).\n"},
  };
  const MigrateRequest request{"in.toml", "out/new.toml", false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(migration_report(request, c.outcome), c.report);
  }
}

// Paths appear as typed; bytes that are not UTF-8 become U+FFFD.
TEST(MigrationReport, ShowsPathsAsTyped) {
  const MigrateRequest request{"./cfg/../old\xff.toml", "new.toml", true};
  EXPECT_TRUE(migration_report(request, {}).starts_with("Normalized ./cfg/../old\xEF\xBF\xBD.toml -> new.toml.\n"));
}

}  // namespace
}  // namespace trovane::app::config_migration
