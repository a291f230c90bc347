/*
 * Checks expand_path_text, which expands $NAME, ${NAME}, ${NAME:-default}, $$ and a leading tilde
 * from the environment. Also checks resolve_absolute_path, which expands the text and joins a
 * relative result to the working directory. EnvGuard sets and unsets the variables each test
 * needs. The error cases check exact messages for unset and non-UTF-8 variables and for a NUL
 * byte.
 */
#include "commons/storage/storage_paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "support/env_guard.hpp"
#include "support/binary.hpp"

namespace trovane::commons::storage {
namespace {

namespace fs = std::filesystem;
using trovane::testing::EnvGuard;

TEST(ExpandPathText, FollowsTheShellRules) {
  EnvGuard env;
  env.set("HOME", "/home/op");
  env.set("TV_SET", "value");
  env.set("TV_EMPTY", "");
  env.set("TV_DOLLAR", "$TV_SET");
  env.set("TV_TILDE", "~/x");
  env.set("1abc", "digit");
  env.set("\xC3\xA9t\xC3\xA9", "summer");
  env.unset("TV_UNSET");

  struct Case {
    std::string_view input;
    std::string_view output;
  };
  // $$ is a literal dollar, and a name may start with a digit or hold non-ASCII UTF-8. A dollar
  // stays as written when a non-name character follows it, when it ends the text, or when it
  // precedes an unclosed brace. An empty value counts as set, so ${TV_EMPTY:-def} gives the empty
  // string. A tilde expands only at the very start, alone or before a slash; ~user is kept.
  const Case cases[] = {
      {"plain/path", "plain/path"},
      {"$$", "$"},
      {"a$$b", "a$b"},
      {"$TV_SET/x", "value/x"},
      {"${TV_SET}x", "valuex"},
      {"${TV_UNSET:-def}/log", "def/log"},
      {"${TV_EMPTY:-def}/log", "/log"},
      {"${TV_SET:-def}", "value"},
      {"$1abc", "digit"},
      {"$\xC3\xA9t\xC3\xA9!", "summer!"},
      {"$-x", "$-x"},
      {"end$", "end$"},
      {"${open", "${open"},
      {"$TV_DOLLAR", "$TV_SET"},  // a value is not expanded again
      {"$TV_TILDE", "~/x"},       // nor does a value's tilde count
      {"~", "/home/op"},
      {"~/f", "/home/op/f"},
      {"~user/f", "~user/f"},
      {"a~/f", "a~/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = expand_path_text(c.input);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.output);
  }
}

TEST(ExpandPathText, HomeWithTrailingSlashIsPutInVerbatim) {
  EnvGuard env;
  env.set("HOME", "/home/op/");
  // HOME is inserted as it is, so its trailing slash and the slash after the tilde make a double
  // slash.
  EXPECT_EQ(expand_path_text("~/f").value(), "/home/op//f");
}

// Without a usable HOME the password database names the home directory.
TEST(ExpandPathText, HomeFallsBackToThePasswordDatabase) {
  // The expected directory comes from the password entry of the real uid.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string home = pw->pw_dir;
  // An unset HOME and an empty HOME both fall back, and lookup_home_dir gives the same answer.
  for (bool set_empty : {false, true}) {
    SCOPED_TRACE(set_empty ? "HOME empty" : "HOME unset");
    EnvGuard env;
    if (set_empty) {
      env.set("HOME", "");
    } else {
      env.unset("HOME");
    }
    EXPECT_EQ(expand_path_text("~/f").value(), home + "/f");
    EXPECT_EQ(lookup_home_dir(), home);
  }
}

TEST(ExpandPathText, UnreadableVariablesAreErrors) {
  EnvGuard env;
  env.unset("TV_UNSET");
  env.set("TV_LATIN1", "caf\xE9");
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  // An unset variable with no default is an error. ${:-TV_UNSET} is looked up with ':-TV_UNSET' as
  // the whole key. A value that is not UTF-8 appears escaped in the message.
  const Case cases[] = {
      {"$TV_UNSET/log", "failed to expand path `$TV_UNSET/log`: error looking key 'TV_UNSET' up: environment variable not found"},
      {"${TV_UNSET}", "failed to expand path `${TV_UNSET}`: error looking key 'TV_UNSET' up: environment variable not found"},
      {"${:-TV_UNSET}", "failed to expand path `${:-TV_UNSET}`: error looking key ':-TV_UNSET' up: environment variable not found"},
      {"$TV_LATIN1",
       "failed to expand path `$TV_LATIN1`: error looking key 'TV_LATIN1' up: environment variable was not valid unicode: "
       "\"caf\\xE9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = expand_path_text(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A default covers a value that is not UTF-8.
  EXPECT_EQ(expand_path_text("${TV_LATIN1:-d}").value(), "d");
}

TEST(ResolveAbsolutePath, JoinsRelativeResultsToTheWorkingDirectory) {
  EnvGuard env;
  env.set("TV_SET", "value");
  const fs::path cwd = fs::current_path();
  // An absolute result comes back with its variables expanded. A relative one, and the empty
  // string, are joined to the current directory.
  EXPECT_EQ(resolve_absolute_path("/abs/$TV_SET").value(), fs::path("/abs/value"));
  EXPECT_EQ(resolve_absolute_path("rel").value(), cwd / "rel");
  EXPECT_EQ(resolve_absolute_path("").value(), cwd);
  // Bytes that are not UTF-8 are taken as they are.
  EXPECT_EQ(resolve_absolute_path("/x/$y\xff").value(), fs::path("/x/$y\xff"));
  // The string_view carries its own length, so the NUL byte stays inside the path; the message
  // shows it as \0.
  auto nul = resolve_absolute_path(std::string_view("/x\0y", 4));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "path \"/x\\0y\" contains a NUL byte");
}

}  // namespace
}  // namespace trovane::commons::storage
