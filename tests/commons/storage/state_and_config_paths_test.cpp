/*
 * Tests how the state directory, the configuration file path and the start paths built from them
 * are resolved, and how relative paths are joined to those bases. Each test sets or clears
 * environment variables through an EnvGuard, calls a resolver, then compares either the resulting
 * path or the full error text. Two rules run through all the tests. Sources are tried in a fixed
 * order. Operator-supplied text is expanded once, while paths the resolver derives are never
 * expanded. Table rows carry a name that is passed to SCOPED_TRACE, so a failing row can be
 * identified.
 */
#include "commons/storage/storage_paths.hpp"

#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "support/binary.hpp"

namespace trovane::commons::storage {
namespace {

namespace fs = std::filesystem;
using trovane::testing::EnvGuard;

// The table fixes the order of sources: option, then TROVANE_STATE_DIR, then the root default,
// then XDG_STATE_HOME, then HOME. For example, "root default" has XDG and HOME set but still gets
// /var/lib/trovane, because root outranks them. "option first" shows that an option beats even
// root.
TEST(ResolveStateDir, FirstUsableSourceWins) {
  // Relative option and environment values are expected to be joined to the working directory, so
  // their expected text is built from the real current path instead of being hard-coded.
  const fs::path cwd = fs::current_path();
  struct Case {
    std::string name;
    std::optional<std::string> option;
    // std::nullopt means the variable is unset. An empty string really sets the variable to "",
    // and the rows show that for TROVANE_STATE_DIR and XDG_STATE_HOME this behaves the same as
    // unset.
    std::optional<std::string> state_env, xdg, home;
    // Selects the /var/lib/trovane default, which ranks below the option and TROVANE_STATE_DIR but
    // above XDG_STATE_HOME and HOME.
    bool root;
    std::string expected;  // a path, or the error text
    // Defaults to false so that success rows can leave the flag out.
    bool error = false;
  };
  // Relative values are treated differently by source. A relative option or TROVANE_STATE_DIR is
  // joined to cwd. A relative XDG_STATE_HOME or HOME is an error that names the offending text.
  // The last two rows contrast the two sources: a "$" coming from HOME stays literal, while "$$"
  // in the option collapses to one "$".
  const std::vector<Case> cases = {
      {"option first", "/opt/s", "/env/s", "/xdg", "/home/u", true, "/opt/s"},
      {"relative option", "rel/s", std::nullopt, std::nullopt, "/home/u", false, (cwd / "rel/s").string()},
      {"environment next", std::nullopt, "/env/s", "/xdg", "/home/u", true, "/env/s"},
      {"empty environment is unset", std::nullopt, "", std::nullopt, "/home/u", false, "/home/u/.local/state/trovane"},
      {"relative environment", std::nullopt, "env-rel", std::nullopt, std::nullopt, false, (cwd / "env-rel").string()},
      {"root default", std::nullopt, std::nullopt, "/xdg", "/home/u", true, "/var/lib/trovane"},
      {"xdg", std::nullopt, std::nullopt, "/xdg", "/home/u", false, "/xdg/trovane"},
      {"empty xdg falls through", std::nullopt, std::nullopt, "", "/home/u", false, "/home/u/.local/state/trovane"},
      {"relative xdg", std::nullopt, std::nullopt, "state", "/home/u", false,
       "failed to resolve default state_dir: expected an absolute path, got: state", true},
      {"relative home", std::nullopt, std::nullopt, std::nullopt, "home", false,
       "failed to resolve default state_dir: expected an absolute path, got: home", true},
      {"no home", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false,
       "failed to resolve default state_dir: cannot resolve $HOME for default state_dir; set TROVANE_STATE_DIR or "
       "pass --state-dir",
       true},
      // Environment values are paths already: a "$" in them is a literal.
      {"dollar in home", std::nullopt, std::nullopt, std::nullopt, "/home/a$NOT_SET_ANYWHERE", false,
       "/home/a$NOT_SET_ANYWHERE/.local/state/trovane"},
      // Operator text is expanded once.
      {"dollars in option", "/s/a$$b", std::nullopt, std::nullopt, "/home/u", false, "/s/a$b"},
  };
  // Each row runs in isolation, with its own guard and trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard is created inside the loop, so each row's environment changes belong to that row
    // alone.
    EnvGuard env;
    // Turns an optional into set or unset, so each row states all three variables explicitly. A
    // variable left over from the real environment therefore cannot decide the outcome.
    auto put = [&](const char* name, const std::optional<std::string>& v) {
      if (v) {
        env.set(name, *v);
      } else {
        env.unset(name);
      }
    };
    put("TROVANE_STATE_DIR", c.state_env);
    put("XDG_STATE_HOME", c.xdg);
    put("HOME", c.home);
    // Only the three variables come from the environment; the option text and the root flag are
    // passed in directly.
    auto r = resolve_state_dir_as(c.option, c.root);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.expected);
    } else {
      // On failure, the streamed error message shows why resolution failed instead of only
      // reporting a false result.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->string(), c.expected);
    }
  }
}

// The order here is explicit option, then TROVANE_CONF_PATH, then config.toml inside the state
// directory. operator_text is false for the derived default and true for environment text, and
// later code uses that flag to decide whether expansion applies.
TEST(ResolveConfigPath, OptionThenEnvironmentThenStateDir) {
  EnvGuard env;
  env.unset("TROVANE_CONF_PATH");
  const fs::path state("/s");
  EXPECT_EQ(resolve_config_path("/c.toml", state).path, fs::path("/c.toml"));
  // An empty option string falls back to the state-directory default, the same as passing no
  // option.
  EXPECT_EQ(resolve_config_path(std::string(), state).path, fs::path("/s/config.toml"));
  // The default is derived from the state directory, not typed by the operator, so it is not
  // flagged for expansion.
  EXPECT_FALSE(resolve_config_path(std::nullopt, state).operator_text);
  env.set("TROVANE_CONF_PATH", "/env.toml");
  EXPECT_EQ(resolve_config_path(std::nullopt, state).path, fs::path("/env.toml"));
  EXPECT_TRUE(resolve_config_path(std::nullopt, state).operator_text);
  // The explicit option still outranks the environment variable when both are present.
  EXPECT_EQ(resolve_config_path("/c.toml", state).path, fs::path("/c.toml"));
  env.set("TROVANE_CONF_PATH", "");
  // An empty TROVANE_CONF_PATH is treated as unset.
  EXPECT_EQ(resolve_config_path(std::nullopt, state).path, fs::path("/s/config.toml"));
  env.set("TROVANE_CONF_PATH", "\xff.toml");
  // The byte \xff cannot appear in UTF-8, so the value is ignored and the default is used, rather
  // than producing an error.
  EXPECT_EQ(resolve_config_path(std::nullopt, state).path, fs::path("/s/config.toml"));
}

// The state directory and the default configuration path are already resolved, so a "$" inside
// them is never expanded. Operator text, such as "$TV_DIR/c.toml" or "$$", is expanded exactly
// once before the reserved-area check.
TEST(ResolveStartStoragePaths, ExpandsOperatorTextOnceAndResolvedPathsNever) {
  EnvGuard env;
  env.unset("TROVANE_CONF_PATH");
  env.set("TV_DIR", "/etc/tv");
  // A state directory holding a literal "$" (from "$$" or from HOME) stays as it is, and so does
  // the default configuration path inside it.
  const fs::path state("/s/a$b");
  // config_path is dereferenced below, and config_dir is expected to be its parent directory. If
  // the default path were expanded, "$b" would be looked up as a variable instead of kept.
  auto paths = resolve_start_storage_paths(resolve_config_path(std::nullopt, state), state);
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_EQ(*paths->config_path, fs::path("/s/a$b/config.toml"));
  EXPECT_EQ(paths->config_dir, fs::path("/s/a$b"));
  EXPECT_EQ(paths->state_dir, state);

  // TV_DIR was set to /etc/tv above, so the expanded path is /etc/tv/c.toml and its directory
  // becomes config_dir.
  auto expanded = resolve_start_storage_paths(resolve_config_path("$TV_DIR/c.toml", state), state);
  ASSERT_TRUE(expanded);
  EXPECT_EQ(*expanded->config_path, fs::path("/etc/tv/c.toml"));
  EXPECT_EQ(expanded->config_dir, fs::path("/etc/tv"));

  // A relative configuration path resolves against the working directory, so its parent is the
  // current path itself.
  auto relative = resolve_start_storage_paths(resolve_config_path("c.toml", state), state);
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->config_dir, fs::current_path());

  struct Case {
    std::string config;
    std::string message;
  };
  // "/" has no parent to use as config_dir. In the other two rows, "$$b" expands to "$b", so the
  // path lands on the state directory's identity area and on its config.previous.toml file. Both
  // are refused, and the messages show the path after expansion.
  const std::vector<Case> failures = {
      {"/", "config path has no parent directory: /"},
      {"/s/a$$b/identity/config.toml", "path /s/a$b/identity/config.toml is reserved for Trovane internal state"},
      {"/s/a$$b/config.previous.toml", "path /s/a$b/config.previous.toml is reserved for Trovane internal state"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.config);
    auto r = resolve_start_storage_paths(resolve_config_path(c.config, state), state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Config-relative paths join to config_dir and state-relative paths join to state_dir. Absolute
// paths are kept unchanged, and ".." is left in place rather than collapsed. An empty
// config-relative path yields config_dir, but an empty state-relative path is an error.
// "${TV_UNSET:-}" expands to empty through its default and yields the state directory, while a
// bare $TV_UNSET fails.
TEST(ResolveRelativePaths, JoinToTheirBaseAndGuardReservedAreas) {
  EnvGuard env;
  env.unset("TV_UNSET");
  // The aggregate order is the configuration file, its directory, then the state directory.
  const StoragePaths paths{fs::path("/etc/tv/config.toml"), fs::path("/etc/tv"), fs::path("/var/lib/tv")};

  EXPECT_EQ(resolve_config_relative_path(paths, "certs/a.crt").value(), fs::path("/etc/tv/certs/a.crt"));
  EXPECT_EQ(resolve_config_relative_path(paths, "../a.crt").value(), fs::path("/etc/tv/../a.crt"));
  EXPECT_EQ(resolve_config_relative_path(paths, "").value(), fs::path("/etc/tv"));
  EXPECT_EQ(resolve_config_relative_path(paths, "/abs.key").value(), fs::path("/abs.key"));
  EXPECT_EQ(resolve_state_relative_path(paths.state_dir, "trovane.log").value(), fs::path("/var/lib/tv/trovane.log"));
  EXPECT_EQ(resolve_state_relative_path(paths.state_dir, "${TV_UNSET:-}").value(), fs::path("/var/lib/tv"));

  struct Case {
    std::string name;
    // Each result is computed while the table is built, so the loop only inspects errors.
    std::expected<fs::path, StoragePathError> result;
    std::string message;
  };
  // An absolute config-relative path is still refused when it points into the state directory's
  // identity area. The NUL row shows that the message quotes the input with the NUL written as \0.
  const std::vector<Case> failures = {
      {"empty state path", resolve_state_relative_path(paths.state_dir, ""), "managed path must not be empty"},
      {"unset variable", resolve_state_relative_path(paths.state_dir, "$TV_UNSET/x.log"),
       "failed to expand path `$TV_UNSET/x.log`: error looking key 'TV_UNSET' up: environment variable not found"},
      {"reserved state path", resolve_state_relative_path(paths.state_dir, "switches/x"),
       "path /var/lib/tv/switches/x is reserved for Trovane internal state"},
      {"reserved config path", resolve_config_relative_path(paths, "/var/lib/tv/identity/k"),
       "path /var/lib/tv/identity/k is reserved for Trovane internal state"},
      {"NUL byte", resolve_state_relative_path(paths.state_dir, std::string_view("a\0b", 3)),
       "path \"a\\0b\" contains a NUL byte"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message(), c.message);
  }
}

}  // namespace
}  // namespace trovane::commons::storage
