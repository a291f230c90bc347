/*
 * Checks the shell quoting helper against POSIX single-quote rules. Also checks how the mesh
 * storage paths are resolved: from an explicit option first, then the TROVANE_CONF_PATH variable,
 * then the state directory. Reserved paths and paths with no parent directory are refused.
 */
#include "cli/mesh_commands/operator_files.hpp"

#include <gtest/gtest.h>

#include "support/env_guard.hpp"

namespace trovane::cli::mesh_commands {
namespace {

namespace fs = std::filesystem;

TEST(ShellQuote, SurvivesAPosixShell) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  // Output is wrapped in single quotes, inside which $, backticks, backslashes and double quotes
  // stay literal. A single quote becomes '"'"', which closes the quote, adds a double-quoted quote
  // and reopens it. Empty input gives ''.
  const Case cases[] = {
      {"/var/lib/trovane", "'/var/lib/trovane'"},
      {"a'b", "'a'\"'\"'b'"},
      {"", "''"},
      {"$HOME `x` \\ \"q\"", "'$HOME `x` \\ \"q\"'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shell_quote(c.text), c.quoted);
  }
}

TEST(MeshStoragePaths, ConfigComesFromTheOptionTheEnvironmentOrTheStateDirectory) {
  testing::EnvGuard env;
  env.unset("TROVANE_CONF_PATH");
  env.set("HOME", "/home/op");
  // With neither option nor variable, the config is config.toml in the state directory, which also
  // serves as the config directory.
  auto defaulted = resolve_mesh_storage_paths(std::nullopt, "/srv/state");
  ASSERT_TRUE(defaulted.has_value()) << defaulted.error();
  EXPECT_EQ(defaulted->config_path, fs::path("/srv/state/config.toml"));
  EXPECT_EQ(defaulted->config_dir, fs::path("/srv/state"));
  EXPECT_EQ(defaulted->state_dir, fs::path("/srv/state"));

  // A leading ~ in the variable expands from HOME, and config_dir is the config file's parent.
  env.set("TROVANE_CONF_PATH", "~/conf/trovane.toml");
  auto from_env = resolve_mesh_storage_paths(std::nullopt, "/srv/state");
  ASSERT_TRUE(from_env.has_value()) << from_env.error();
  EXPECT_EQ(from_env->config_path, fs::path("/home/op/conf/trovane.toml"));
  EXPECT_EQ(from_env->config_dir, fs::path("/home/op/conf"));

  // The option wins over the variable, which is still set from the previous step.
  auto from_option = resolve_mesh_storage_paths(std::string("/etc/trovane/c.toml"), "/srv/state");
  ASSERT_TRUE(from_option.has_value()) << from_option.error();
  EXPECT_EQ(from_option->config_path, fs::path("/etc/trovane/c.toml"));

  // Anything under the state directory's identity subdirectory is refused, and "/" has no parent
  // to serve as the config directory.
  EXPECT_EQ(resolve_mesh_storage_paths(std::string("/srv/state/identity/c.toml"), "/srv/state").error(),
            "path /srv/state/identity/c.toml is reserved for Trovane internal state");
  EXPECT_EQ(resolve_mesh_storage_paths(std::string("/"), "/srv/state").error(), "config path has no parent directory: /");
}

}  // namespace
}  // namespace trovane::cli::mesh_commands
