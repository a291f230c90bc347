/*
 * Tests the reserved-area check for the state directory and the path normaliser it compares with,
 * plus the text of storage path errors. A temporary directory with real subdirectories and a
 * directory symlink makes resolution through existing links part of the check.
 */
#include "commons/storage/storage_paths.hpp"

#include <gtest/gtest.h>

#include "support/binary.hpp"

namespace trovane::commons::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The rows show which paths are refused: identity, switches and system-service at any depth, plus
// config.previous.toml. config.toml and sibling names such as switches-old are allowed, so
// matching is by whole path component, not by prefix. ".." is resolved before comparing, and a
// link from outside into identity is still refused.
TEST(ReservedStatePath, RefusesReservedAreasOnly) {
  TempDir tmp;
  const fs::path state = tmp.path() / "state";
  fs::create_directories(state / "identity");
  fs::create_directories(tmp.path() / "elsewhere");
  // elsewhere/via-link points at state/identity, so a path that is textually outside the state
  // directory lands inside it once the link is followed.
  fs::create_directory_symlink(state / "identity", tmp.path() / "elsewhere" / "via-link");

  struct Case {
    fs::path path;
    bool refused;
  };
  const std::vector<Case> cases = {
      {state / "config.toml", false},
      {state / "identity" / "config.toml", true},
      {state / "switches", true},
      {state / "system-service" / "deep" / "x.toml", true},
      {state / "config.previous.toml", true},
      {state / "switches-old" / "config.toml", false},
      {state / "sub" / ".." / "identity" / "c.toml", true},
      // Through a symbolic link of an existing directory.
      {tmp.path() / "elsewhere" / "via-link" / "config.toml", true},
      {tmp.path() / "elsewhere" / "config.toml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = check_reserved_state_path(c.path, state);
    // A refusal is exactly an empty result, and every refusal carries the same message naming the
    // path as given.
    EXPECT_EQ(!r.has_value(), c.refused);
    if (!r) {
      EXPECT_EQ(r.error().message(), "path " + c.path.string() + " is reserved for Trovane internal state");
    }
  }
}

// The existing prefix is canonicalised, which replaces link with a. The missing tail is then
// normalised by text: "missing/.." cancels and "." drops out, giving real/a/x/y.
TEST(NormalizePathForComparison, CanonicalisesTheExistingAncestorAndNormalisesTheRest) {
  TempDir tmp;
  // The temporary path may itself run through links, so the base is canonicalised before it is
  // used in expected values.
  const fs::path real = fs::canonical(tmp.path());
  fs::create_directory(real / "a");
  fs::create_directory_symlink(real / "a", real / "link");
  EXPECT_EQ(normalize_path_for_comparison(real / "link" / "missing" / ".." / "x" / "." / "y"), real / "a" / "x" / "y");
  // When only the root exists, the rest is normalised purely as text, and "/no-such-root-dir/.."
  // collapses to "/".
  EXPECT_EQ(normalize_path_for_comparison(fs::path("/no-such-root-dir/../etc")), fs::path("/etc"));
}

// Default-state-dir errors are nested behind one shared prefix. An expansion error wraps the path
// in backticks and then appends the expander's text. A NUL byte error quotes the path with the NUL
// shown as \0.
TEST(StoragePathErrorText, NestsDefaultStateDirErrors) {
  EXPECT_EQ(StoragePathError::default_state_dir(DefaultStateDirError::not_absolute("state")).message(),
            "failed to resolve default state_dir: expected an absolute path, got: state");
  EXPECT_EQ(StoragePathError::default_state_dir(DefaultStateDirError::no_home()).message(),
            "failed to resolve default state_dir: cannot resolve $HOME for default state_dir; set "
            "TROVANE_STATE_DIR or pass --state-dir");
  EXPECT_EQ(StoragePathError::expand("$X/log", "error looking key 'X' up: environment variable not found").message(),
            "failed to expand path `$X/log`: error looking key 'X' up: environment variable not found");
  EXPECT_EQ(StoragePathError::nul_byte(std::string("/a\0b", 4)).message(), "path \"/a\\0b\" contains a NUL byte");
}

}  // namespace
}  // namespace trovane::commons::storage
