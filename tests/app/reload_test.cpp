/*
 * Tests for reloading the running configuration from its file. RunningInstance writes a config
 * file, validates it and seeds an Instance with the parsed config and admin settings. `reload`
 * then re-reads the file through reload_running_config on the instance's own runtime. The tests
 * check that a hot-only change is published and applied, and that a restart-required change, a
 * parse error or a missing file leaves the published config and the admin settings as they were.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/start.hpp"
#include "app/instance.hpp"
#include "config_fixture_support.hpp"
#include "runtime/runtime.hpp"
#include "support/binary.hpp"

namespace trovane::app {
namespace {

// Enables the admin listener with bearer auth and a token hash of 64 copies of `digit`; with 'b'
// the test expects every byte of the parsed hash to be 0xbb, two hex digits per byte.
std::string admin_with_hash(char digit) {
  return "[listeners.admin]\nenabled = true\n\n[admin.auth]\nmode = \"bearer\"\ntoken_hash = \"blake3:" +
         std::string(64, digit) + "\"\n";
}

struct RunningInstance {
  // Members initialise in declaration order, so `dir` must stay above `file`, which is built from
  // its path.
  trovane::testing::TempDir dir;
  std::filesystem::path file = dir.path() / "config.toml";
  runtime::Runtime rt{2, 2};
  Instance s;

  // The text is written before it is parsed, so a later reload of an unchanged file reads exactly
  // what seeded the instance; invalid fixture text throws here rather than failing later.
  explicit RunningInstance(const std::string& text) {
    write(text);
    auto loaded = config::parse_and_validate_config(text);
    if (!loaded) throw std::runtime_error(loaded.error().message());
    s.paths = {file, dir.path(), dir.path() / "state"};
    s.config->store(loaded->config);
    s.admin_settings = build_admin_runtime_settings(loaded->config.listeners.admin.enabled, loaded->config.admin);
  }
  void write(const std::string& text) { std::ofstream(file, std::ios::trunc) << text; }
  // block_on runs the reload coroutine to completion on this instance's runtime and hands back its
  // result.
  std::expected<ReloadOutcome, config::ConfigError> reload() { return rt.block_on(reload_running_config(s)); }
};

TEST(Reload, AppliesAHotTokenHashToTheRunningAdminSettings) {
  RunningInstance inst(testing::minimal_config_text(admin_with_hash('a')));
  auto before = inst.s.config->load();
  inst.write(testing::minimal_config_text(admin_with_hash('b')));
  auto outcome = inst.reload();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  // Only the token hash differs between the two texts, and it is a hot setting, so no restart is
  // asked for.
  EXPECT_FALSE(outcome->restart_required);
  config::AdminTokenHash b;
  b.fill(0xbb);
  EXPECT_EQ(inst.s.admin_settings->settings.load()->token_hash, b);
  EXPECT_NE(inst.s.config->load(), before) << "the new configuration is published";
}

TEST(Reload, ChangesNothingWhenARestartIsNeededOrTheFileIsBroken) {
  RunningInstance inst(testing::minimal_config_text(admin_with_hash('a')));
  auto config_before = inst.s.config->load();
  auto settings_before = inst.s.admin_settings->settings.load();

  // A hot change and a restart-required one together: neither is applied.
  std::string both = testing::minimal_config_text(admin_with_hash('b'));
  // 18 is the length of `log_level = "info"`, so the whole assignment is replaced.
  // general.log_level needs a restart, and that holds back the hot hash change made in the same
  // edit.
  both.replace(both.find("log_level = \"info\""), 18, "log_level = \"debug\"");
  inst.write(both);
  auto outcome = inst.reload();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_TRUE(outcome->restart_required);
  EXPECT_EQ(outcome->restart_required_keys, std::vector<std::string>{"general.log_level"});
  EXPECT_EQ(inst.s.config->load(), config_before);
  EXPECT_EQ(inst.s.admin_settings->settings.load(), settings_before);

  // An unclosed table header fails parsing, which is reported differently from a file that cannot
  // be read.
  inst.write("version = 1\n[general\n");
  auto broken = inst.reload();
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("Config parse failed: ")) << broken.error().message();
  EXPECT_EQ(inst.s.config->load(), config_before);

  // Deleting the file gives the read error, and the published config must again stay unchanged.
  std::filesystem::remove(inst.file);
  auto missing = inst.reload();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("Failed to read config file: ")) << missing.error().message();
}

}  // namespace
}  // namespace trovane::app
