#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "admin/admin_token.hpp"
#include "support/binary.hpp"
#include "support/file_contents.hpp"

namespace trovane::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kValid = R"(version = 1

[general]
log_level = "info"

[dns.rules]
default = "reject"

[proxy]
)";

std::string passed_transcript(const fs::path& config, std::string_view level = "info") {
  return "Validating config file: " + config.string() +
         "\n  ok: Config file loaded\n  ok: TOML syntax valid\n  ok: Config preflight passed\n"
         "  ok: Desktop constraints and managed paths validated\n\nConfig summary:\n  Log level: " +
         std::string(level) + "\n\nConfig validation passed\n";
}

RunResult test_config(const fs::path& state, const fs::path& config) {
  return run_trovane({"--state-dir", state.string(), "test", "-c", config.string()});
}

TEST(ConfigTest, ValidFilePassesWithTheFullTranscript) {
  TempDir tmp;
  const fs::path config = tmp.path() / "etc" / "trovane.toml";
  spit(config, kValid);
  const fs::path state = tmp.path() / "state";
  auto r = test_config(state, config);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, passed_transcript(config));
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(state)) << "test must never create the state directory";
}

// What this build cannot do is downgraded or dropped with a warning each, and the test still passes.
TEST(ConfigTest, PassesWithAWarningForEachDowngrade) {
  TempDir tmp;
  const fs::path config = tmp.path() / "config.toml";
  spit(config, std::string(kValid) +
                   "[[proxy.rules]]\nwhen = { domain = \"@bogus:x\" }\ndirect = true\n"
                   "[underlay]\nmode = \"interface_index\"\ninterface_index = 3\n");
  auto r = test_config(tmp.path() / "state", config);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(
      "\nConfig summary:\n  Log level: info\n"
      "  warning: underlay.mode: interface_index -> auto_detect; the requested selector is unavailable for this "
      "runtime host\n"
      "  warning: proxy.rules[0].when.domain: invalid dataset reference: @bogus:x\n"
      "\nConfig validation passed with 2 warning(s)\n"))
      << r.out;
}

TEST(ConfigTest, DefaultConfigLivesInTheStateDirectory) {
  TempDir tmp;
  spit(tmp.path() / "config.toml", kValid);
  RunOptions options;
  options.unset_env = {"TROVANE_CONF_PATH"};
  auto r = run_trovane({"--state-dir", tmp.path().string(), "test"}, options);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, passed_transcript(tmp.path() / "config.toml"));

  options.env = {"TROVANE_STATE_DIR=" + tmp.path().string()};
  options.unset_env = {};
  spit(tmp.path() / "other.toml", kValid);
  options.env.push_back("TROVANE_CONF_PATH=" + (tmp.path() / "other.toml").string());
  auto from_env = run_trovane({"test"}, options);
  EXPECT_EQ(from_env.exit_status, 0) << from_env.err;
  EXPECT_EQ(from_env.out, passed_transcript(tmp.path() / "other.toml"));
}

TEST(ConfigTest, FailuresStopAtTheirStage) {
  TempDir tmp;
  const fs::path state = tmp.path() / "state";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // the first line of standard error
  };
  const std::vector<Case> cases = {
      {"syntax error", "version = 1\n[general\n", "TOML syntax error: TOML parse error at line 2, column"},
      {"version absent", "[general]\nlog_level = \"info\"\n",
       "Config version error: missing required top-level `version` (supported version: 1); add `version = 1` before "
       "the first table header"},
      {"version string", "version = \"1\"\n",
       "Config version error: version must be an integer (supported version: 1), but found a value of type `string`"},
      {"version float", "version = 1.0\n",
       "Config version error: version must be an integer (supported version: 1), but found a value of type `float`"},
      {"version 2", "version = 2\n",
       "Config version error: unsupported config version 2 (supported version: 1); this runtime does not migrate "
       "other config versions"},
      {"version -1", "version = -1\n",
       "Config version error: unsupported config version -1 (supported version: 1); this runtime does not migrate "
       "other config versions"},
      {"unknown top-level key", "version = 1\nbogus = 1\n" + std::string(kValid.substr(12)),
       "TOML syntax error: TOML parse error at line 2, column 1: unknown field `bogus`"},
      {"unknown key in system.network",
       "version = 1\n[system.network]\napply_on_start = false\n  bogus = 1\n" + std::string(kValid.substr(12)),
       "TOML syntax error: TOML parse error at line 4, column 3: unknown field `bogus`"},
      {"error after a blanked system table",
       "version = 1\n[system.network]\napply_on_start = false\n" + std::string(kValid.substr(12)) +
           "[timeouts]\ntunnel_idle_secs = \"long\"\n",
       "TOML syntax error: TOML parse error at line 13, column 20: invalid type: string, expected"},
      {"validation", std::string(kValid) + "[timeouts]\ntunnel_idle_secs = 0\n",
       "Config validation failed: timeouts.tunnel_idle_secs must not be 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path config = tmp.path() / "broken.toml";
    spit(config, c.text);
    auto r = test_config(state, config);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "Validating config file: " + config.string() + "\n  ok: Config file loaded\n");
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    EXPECT_EQ(r.err.find("long"), std::string::npos) << "configured values stay out of messages";
  }
  EXPECT_FALSE(fs::exists(state));
}

// Credentials pasted into an endpoint never reach the terminal; the host and port still tell the
// operator which value to fix.
TEST(ConfigTest, RefusedEndpointsAreShownWithoutTheirSecrets) {
  TempDir tmp;
  const fs::path config = tmp.path() / "leaky.toml";
  spit(config, std::string(kValid) +
                   "[listeners.proxy.http]\nbind_addr = \"http://user:s3cr3t@0.0.0.0:8080/?token=s3cr3t#s3cr3t\"\n");
  auto r = test_config(tmp.path() / "state", config);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "Config validation failed: listeners.proxy.http.bind_addr '0.0.0.0:8080 (redacted)' is not a valid socket "
            "address: invalid socket address syntax\n");
  EXPECT_EQ((r.out + r.err).find("s3cr3t"), std::string::npos);
}

// Configured paths of managed state are checked after the load: each failure names the setting,
// and nothing is created on the way.
TEST(ConfigTest, ManagedPathFailuresNameTheSetting) {
  TempDir tmp;
  const fs::path state = tmp.path() / "state";
  const fs::path config = tmp.path() / "etc" / "config.toml";
  const fs::path link = tmp.path() / "etc" / "looks-like.log";
  struct Case {
    std::string name;
    std::string log_file;  // TOML basic-string body
    std::string error;
  };
  const std::vector<Case> cases = {
      {"NUL byte", "a\\u0000b", "general.log_file: path \"a\\0b\" contains a NUL byte"},
      {"unset variable", "$TV_NOT_SET_ANYWHERE/t.log",
       "general.log_file: failed to expand path `$TV_NOT_SET_ANYWHERE/t.log`: error looking key "
       "'TV_NOT_SET_ANYWHERE' up: environment variable not found"},
      {"empty", "", "general.log_file: managed path must not be empty"},
      {"a fixed state file", "admin.token",
       "general.log_file: " + (state / "admin.token").string() + " conflicts with admin.token: " +
           (state / "admin.token").string()},
      {"a reserved area", "identity/t.log",
       "general.log_file: path " + (state / "identity" / "t.log").string() +
           " is reserved for Trovane internal state"},
      {"a link to the configuration", link.string(),
       "general.log_file: " + link.string() + " conflicts with config file: " + config.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(config, std::string(kValid.substr(0, 12)) + "[general]\nlog_level = \"info\"\nlog_file = \"" + c.log_file +
                     "\"\n" + std::string(kValid.substr(kValid.find("[dns.rules]"))));
    if (!fs::is_symlink(link)) fs::create_symlink(config, link);
    RunOptions options;
    options.unset_env = {"TV_NOT_SET_ANYWHERE"};
    auto r = run_trovane({"--state-dir", state.string(), "test", "-c", config.string()}, options);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(r.out.ends_with("  ok: Config preflight passed\n")) << r.out;
    EXPECT_EQ(r.err, "Config path validation failed: " + c.error + "\n");
  }
  EXPECT_FALSE(fs::exists(state));
}

TEST(ConfigTest, UnreadableFilesFailWithoutHanging) {
  TempDir tmp;
  const fs::path fifo = tmp.path() / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {tmp.path() / "missing.toml", "Failed to read config file: No such file or directory (os error 2)\n"},
      {fifo, "Failed to read config file: " + fifo.string() + " is not a regular file\n"},
      {tmp.path(), "Failed to read config file: Is a directory (os error 21)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto r = test_config(tmp.path() / "state", c.config);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "Validating config file: " + c.config.string() + "\n");
    EXPECT_EQ(r.err, c.error);
  }
}

TEST(ConfigTest, FullChecksTheReferencedInputFilesWithoutBlocking) {
  TempDir tmp;
  const fs::path config = tmp.path() / "etc" / "config.toml";
  spit(config, std::string(kValid) +
                   "[mesh]\nenabled = true\nnode_name = \"hub\"\nroles = [\"control\", \"relay\"]\n"
                   "[mesh.control]\nlisten = \"0.0.0.0:7443\"\n"
                   "[mesh.control.tls]\ncert_path = \"cert.fifo\"\nkey_path = \"missing.key\"\n"
                   "[mesh.relay]\nlisten = \"0.0.0.0:7444\"\npublic_endpoint = \"relay.example:7444\"\n"
                   "[mesh.relay.tls]\ncert_path = \"cert.fifo\"\nkey_path = \"missing.key\"\n");
  ASSERT_EQ(::mkfifo((tmp.path() / "etc" / "cert.fifo").c_str(), 0600), 0);
  const fs::path state = tmp.path() / "state";

  auto quick = test_config(state, config);
  EXPECT_EQ(quick.exit_status, 0) << quick.err;

  auto full = run_trovane({"--state-dir", state.string(), "test", "--full", "-c", config.string()});
  EXPECT_EQ(full.exit_status, 1);
  EXPECT_TRUE(full.out.ends_with("  ok: Desktop constraints and managed paths validated\n")) << full.out;
  EXPECT_EQ(full.err, "Config input validation failed: Service start failed: mesh.control.tls.cert_path: " +
                          (tmp.path() / "etc" / "cert.fifo").string() + " is not a regular file\n");

  fs::remove(tmp.path() / "etc" / "cert.fifo");
  spit(tmp.path() / "etc" / "cert.fifo", "pem");
  auto missing = run_trovane({"--state-dir", state.string(), "test", "--full", "-c", config.string()});
  EXPECT_EQ(missing.err, "Config input validation failed: Service start failed: mesh.control.tls.key_path: failed to open "
                         "input file " + (tmp.path() / "etc" / "missing.key").string() +
                             ": No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(state));
}

TEST(ConfigTest, RefusesAConfigInsideTheReservedAreas) {
  TempDir tmp;
  const fs::path state = tmp.path() / "state";
  fs::create_directories(state / "identity");
  fs::create_directory_symlink(state / "identity", tmp.path() / "innocent");
  for (const fs::path& config : {state / "identity" / "config.toml", tmp.path() / "innocent" / "config.toml",
                                 state / "config.previous.toml", state / "switches"}) {
    SCOPED_TRACE(config);
    auto r = test_config(state, config);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "path " + config.string() + " is reserved for Trovane internal state\n");
  }
}

TEST(ConfigTest, StateDirectoryResolution) {
  TempDir tmp;
  spit(tmp.path() / "a" / "config.toml", kValid);
  spit(tmp.path() / "b" / "config.toml", kValid);
  RunOptions options;
  options.unset_env = {"TROVANE_CONF_PATH"};
  options.env = {"TROVANE_STATE_DIR=" + (tmp.path() / "b").string()};
  // --state-dir wins over the environment.
  auto r = run_trovane({"--state-dir", (tmp.path() / "a").string(), "test"}, options);
  EXPECT_EQ(r.out, passed_transcript(tmp.path() / "a" / "config.toml"));
  // Operator text is expanded once: "$$" is a literal dollar sign.
  spit(tmp.path() / "c$d" / "config.toml", kValid);
  auto dollars = run_trovane({"--state-dir", (tmp.path() / "c$$d").string(), "test"}, options);
  EXPECT_EQ(dollars.exit_status, 0) << dollars.err;
  EXPECT_EQ(dollars.out, passed_transcript(tmp.path() / "c$d" / "config.toml"));

  RunOptions defaults;
  defaults.unset_env = {"TROVANE_CONF_PATH", "TROVANE_STATE_DIR"};
  if (::geteuid() == 0) {
    // As root the environment's home is never consulted.
    defaults.env = {"XDG_STATE_HOME=relative"};
    auto root = run_trovane({"test"}, defaults);
    EXPECT_TRUE(root.out.starts_with("Validating config file: /var/lib/trovane/config.toml\n")) << root.err;
  } else {
    defaults.env = {"XDG_STATE_HOME=relative"};
    auto rel = run_trovane({"test"}, defaults);
    EXPECT_EQ(rel.err, "failed to resolve default state_dir: expected an absolute path, got: relative\n");
    defaults.env = {"XDG_STATE_HOME=" + tmp.path().string()};
    auto xdg = run_trovane({"test"}, defaults);
    EXPECT_TRUE(xdg.out.starts_with("Validating config file: " + (tmp.path() / "trovane" / "config.toml").string()));
  }
}

TEST(ConfigTest, AcceptsTheHashPrintedByAdminTokenGenerate) {
  TempDir tmp;
  auto gen = run_trovane({"--state-dir", tmp.path().string(), "admin", "token", "generate"});
  ASSERT_EQ(gen.exit_status, 0) << gen.err;
  const auto pos = gen.out.find("token_hash: ");
  ASSERT_NE(pos, std::string::npos);
  const std::string hash = gen.out.substr(pos + 12, gen.out.find('\n', pos) - pos - 12);
  const fs::path config = tmp.path() / "config.toml";
  spit(config, std::string(kValid) + "\n[listeners.admin]\nenabled = true\n\n[admin.auth]\nmode = \"bearer\"\ntoken_hash = \"" +
                   hash + "\"\n");
  auto r = test_config(tmp.path(), config);
  EXPECT_EQ(r.exit_status, 0) << r.err;
}

}  // namespace
}  // namespace trovane::testing
