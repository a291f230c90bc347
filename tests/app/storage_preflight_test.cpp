/*
 * Tests the storage preflight checks that run before Core opens managed state, and the opening of
 * config input files. The fixture builds canonical etc and state directories under a temp dir,
 * with a config.toml in etc. paths() packs the config file path, etc and state into StoragePaths.
 * The cases cover log file paths that clash with managed or config files, and managed state found
 * beside the config instead of in the state dir. They also cover input paths that are directories,
 * FIFOs, missing files or carry an unset variable. Error texts are compared whole, so any change
 * of wording shows up here.
 */
#include "app/storage_preflight.hpp"
#include "commons/storage/config_input_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/binary.hpp"

namespace trovane::app {
namespace {

namespace fs = std::filesystem;
using trovane::testing::TempDir;

// Only general.log_file is set; the rest of the Config keeps its defaults.
config::Config with_log_file(std::optional<std::string> log_file) {
  config::Config c;
  c.general.log_file = std::move(log_file);
  return c;
}

// Builds a mesh config with only the control role and a fixed listen address; leaving both paths
// unset keeps the default locations the legacy check looks for.
config::Config with_control_mesh(std::optional<std::string> identity_key_path = std::nullopt,
                                 std::optional<std::string> state_path = std::nullopt) {
  config::Config c;
  config::MeshConfig mesh;
  mesh.enabled = true;
  mesh.roles = {"control"};
  mesh.identity_key_path = std::move(identity_key_path);
  config::MeshControlConfig control;
  control.listen = "0.0.0.0:7443";
  control.state_path = std::move(state_path);
  mesh.control = control;
  c.mesh = mesh;
  return c;
}

// Creates the parent directories first so nested paths work, and writes one byte so the file
// exists and is non-empty.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

class StoragePreflight : public ::testing::Test {
 protected:
  StoragePreflight() {
    // canonical resolves any symlink in the temp dir path, so state_ and etc_ are fully resolved
    // forms, and the expected messages are built from them.
    state_ = fs::canonical(tmp_.path()) / "state";
    etc_ = fs::canonical(tmp_.path()) / "etc";
    fs::create_directories(state_);
    fs::create_directories(etc_);
    touch(etc_ / "config.toml");
  }
  StoragePaths paths() const { return StoragePaths{etc_ / "config.toml", etc_, state_}; }
  TempDir tmp_;
  fs::path state_, etc_;
};

TEST_F(StoragePreflight, LogFileConflicts) {
  // The link makes a log path inside state resolve to the config file, so the conflict is found
  // only by comparing link targets.
  fs::create_symlink(etc_ / "config.toml", state_ / "log-link");
  struct Case {
    std::string log_file;
    std::string message;  // empty: no conflict
  };
  // A relative log_file is taken under state_. The first path in each message is the joined path
  // as written. The second names the managed file it lands on once '..' or a link is resolved.
  // identity/log is refused as reserved although nothing exists at that path.
  const std::vector<Case> cases = {
      {"trovane.log", ""},
      {"admin.token", "general.log_file: " + (state_ / "admin.token").string() + " conflicts with admin.token: " +
                          (state_ / "admin.token").string()},
      {"log-link", "general.log_file: " + (state_ / "log-link").string() + " conflicts with config file: " +
                       (etc_ / "config.toml").string()},
      {"sub/../mesh-identity.key", "general.log_file: " + (state_ / "sub/../mesh-identity.key").string() +
                                       " conflicts with mesh-identity.key: " + (state_ / "mesh-identity.key").string()},
      {"", "general.log_file: managed path must not be empty"},
      // A NUL byte (a TOML string may hold one) would cut the path short in every C interface.
      {std::string("logs\0x", 6), "general.log_file: path \"logs\\0x\" contains a NUL byte"},
      {"identity/log", "general.log_file: path " + (state_ / "identity/log").string() +
                           " is reserved for Trovane internal state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_file);
    const auto cfg = with_log_file(c.log_file);
    auto r = check_log_file_conflicts(cfg, paths());
    // An empty message means the check must pass; otherwise the same text must also come out of
    // the full preflight, wrapped in the config validation prefix.
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.message);
      auto pre = preflight_managed_state(cfg, paths());
      ASSERT_FALSE(pre);
      EXPECT_EQ(pre.error().message(), "Config validation failed: " + c.message);
    }
  }
}

TEST_F(StoragePreflight, DetectsStateLeftBesideTheConfiguration) {
  const auto cfg = with_control_mesh();
  // With nothing in etc besides config.toml, the default layout has no legacy artifacts to report.
  EXPECT_TRUE(preflight_managed_state(cfg, paths()));

  // A file at the legacy location alone is already an error, because the state copy is missing.
  touch(etc_ / "mesh-identity.key");
  auto missing = preflight_managed_state(cfg, paths());
  ASSERT_FALSE(missing);
  // Each legacy artifact is listed on its own line between this fixed head and tail.
  const std::string head = "Service start failed: LegacyStateLayoutDetected: managed state still exists beside the config "
                           "while this instance uses state_dir " + state_.string() + ":\n";
  const std::string tail =
      "\nStartup stopped before Core created or opened identity/database state. Stop all Trovane processes, then "
      "either use the legacy directory as --state-dir, or move each listed artifact to its exact state path and "
      "archive/remove the legacy copy. Do not keep both copies.";
  EXPECT_EQ(missing.error().message(), head + "  - mesh identity: legacy=" + (etc_ / "mesh-identity.key").string() +
                                           " ; state=" + (state_ / "mesh-identity.key").string() +
                                           " (the new path is missing)" + tail);

  touch(state_ / "mesh-identity.key");
  fs::create_symlink(etc_ / "nowhere", etc_ / "mesh-control.lmdb");  // a dangling link counts
  // Now both identity copies exist, which is reported as ambiguous, and the control database is
  // listed second, its state copy missing.
  auto both = preflight_managed_state(cfg, paths());
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(),
            head + "  - mesh identity: legacy=" + (etc_ / "mesh-identity.key").string() + " ; state=" +
                (state_ / "mesh-identity.key").string() + " (the new path also exists (ambiguous split state))\n" +
                "  - mesh control database: legacy=" + (etc_ / "mesh-control.lmdb").string() + " ; state=" +
                (state_ / "mesh-control.lmdb").string() + " (the new path is missing)" + tail);

  // Configured paths remove their candidates; the default layout checks nothing.
  const auto configured = with_control_mesh("id.key", "db");
  // With identity_key_path and state_path set, neither default legacy candidate is checked, even
  // though both files still sit in etc.
  EXPECT_TRUE(preflight_managed_state(configured, paths()));
  EXPECT_TRUE(preflight_managed_state(cfg, StoragePaths{state_ / "config.toml", state_, state_}));
  // A default Config sets up no control mesh, so no mesh artifact is looked for even though the
  // legacy files are still present.
  EXPECT_TRUE(preflight_managed_state(config::Config{}, paths()));
}

TEST_F(StoragePreflight, InputFilesMustBeRegularAndNeverBlock) {
  touch(etc_ / "cert.pem");
  fs::create_directory(etc_ / "dir.pem");
  // A named pipe opened for reading can block until a writer appears, so it has to be refused as
  // not a regular file without hanging the test.
  ASSERT_EQ(::mkfifo((etc_ / "fifo.pem").c_str(), 0600), 0);
  struct Case {
    std::string text;
    std::string message;  // empty: opens
  };
  // Relative text resolves against etc_, and success returns that resolved path as a string. A
  // $VAR reference is expanded from the environment first, so the last case fails at path
  // resolution; it relies on TROVANE_TEST_UNSET_VAR being unset where the tests run.
  const std::vector<Case> cases = {
      {"cert.pem", ""},
      {"dir.pem", "Service start failed: mesh.control.tls.cert_path: " + (etc_ / "dir.pem").string() + " is not a regular file"},
      {"fifo.pem", "Service start failed: mesh.control.tls.cert_path: " + (etc_ / "fifo.pem").string() + " is not a regular file"},
      {"missing.pem", "Service start failed: mesh.control.tls.cert_path: failed to open input file " +
                          (etc_ / "missing.pem").string() + ": No such file or directory (os error 2)"},
      {"$TROVANE_TEST_UNSET_VAR", "Storage path resolution failed: failed to expand path `$TROVANE_TEST_UNSET_VAR`: error "
                                  "looking key 'TROVANE_TEST_UNSET_VAR' up: environment variable not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = commons::storage::open_config_input_file(paths(), c.text, "mesh.control.tls.cert_path");
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, (etc_ / c.text).string());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace trovane::app
