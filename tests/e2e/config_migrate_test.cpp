#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/binary.hpp"
#include "support/file_contents.hpp"

namespace trovane::testing {
namespace {

namespace fs = std::filesystem;


void write(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

RunOptions in(const fs::path& dir) {
  RunOptions options;
  options.cwd = dir;
  return options;
}

RunOptions without_home(const fs::path& dir) {
  RunOptions options = in(dir);
  options.unset_env = {"HOME", "XDG_STATE_HOME"};
  return options;
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

constexpr std::string_view kLegacy = R"(# Home lab gateway
version = 1

[general]
log_level = "info"

[dns.rules]
default = "reject"

[[proxy.upstreams]]
name = "wg-home"
type = "wireguard"

[proxy.upstreams.config]
# key from the router
private_key = "cHJpdmF0ZQ=="
address = ["10.8.0.2/32"]
dns = "" # resolver from the host
mtu = 1420
public_key = "cHVibGlj"
endpoint = "vpn.example.net:51820"
allowed_ips = ["0.0.0.0/0"]
persistent_keepalive = 25

[proxy.routing]
resolve_domain_for_ip_rules = true # old spelling
rule_match_cache_size = 5000

[[proxy.rules]]
when = { geosite = "media" }
to = "wg-home"
resolve_ip = true
)";

constexpr std::string_view kMigrated = R"(# Home lab gateway
version = 1

[general]
log_level = "info"

[dns.rules]
default = "reject"

[[proxy.upstreams]]
name = "wg-home"
type = "wireguard"

[proxy.upstreams.config]
persistent_keepalive = 25

[proxy.upstreams.config.interface]
# key from the router
private_key = "cHJpdmF0ZQ=="
address = ["10.8.0.2/32"]
# resolver from the host
mtu = 1420

[proxy.upstreams.config.peer]
public_key = "cHVibGlj"
endpoint = "vpn.example.net:51820"
allowed_ips = ["0.0.0.0/0"]

[proxy.routing]
resolve_for_ip_rules = "always" # old spelling
rule_match_cache_size = 5000

[[proxy.rules]]
when = { geosite = "media" }
to = "wg-home"
)";

class ConfigMigrate : public ::testing::Test {
 protected:
  void SetUp() override {
    input = tmp.path() / "old.toml";
    output = tmp.path() / "new.toml";
    write(input, kLegacy);
    before = stat_of(input);
  }
  // The source is never written, whatever the outcome.
  void TearDown() override {
    EXPECT_EQ(slurp(input), kLegacy);
    auto after = stat_of(input);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
  RunResult migrate(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"config", "migrate", "--input", "old.toml", "--output", "new.toml"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_trovane(args, in(tmp.path()));
  }

  TempDir tmp;
  fs::path input;
  fs::path output;
  struct stat before {};
};

TEST_F(ConfigMigrate, RewritesLegacyLayoutKeepingCommentsAndReportsEachChange) {
  // Neither a state directory nor a usable home is needed; the global paths are ignored.
  auto r = run_trovane({"--config", "/nonexistent/c.toml", "--state-dir", "/nonexistent/state", "config", "migrate",
                        "--input", "old.toml", "--output", "new.toml"},
                       without_home(tmp.path()));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Normalized old.toml -> new.toml.\n"
            "  wireguard upstream `wg-home`: config fields moved into `interface` / `peer`.\n"
            "  proxy.routing: `resolve_domain_for_ip_rules` rewritten as `resolve_for_ip_rules = \"always\"`.\n"
            "  proxy.rules[0]: removed `resolve_ip` (it had no effect under the previous layout).\n"
            "Review the result, then replace your config explicitly (the source file was not modified).\n");
  EXPECT_EQ(slurp(output), kMigrated);
}

TEST_F(ConfigMigrate, WritesADocumentWithoutLegacyFormsByteForByte) {
  constexpr std::string_view current = "# already current\r\nversion = 1\r\n\r\n[general]  # tabs\tkept\r\nlog_level = 'warn'\r\n[dns.rules]\r\ndefault = 'reject'\r\n[proxy]\r\n";
  write(tmp.path() / "current.toml", current);
  auto r = run_trovane({"config", "migrate", "--input", "current.toml", "--output", "out/current.toml"},
                       in(tmp.path()));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Normalized current.toml -> out/current.toml.\n"
            "No legacy layout found; the output equals the input.\n"
            "Review the result, then replace your config explicitly (the source file was not modified).\n");
  EXPECT_EQ(slurp(tmp.path() / "out" / "current.toml"), current);
}

TEST_F(ConfigMigrate, RefusesAnOutputThatIsTheInputUnderAnotherName) {
  fs::create_symlink("old.toml", tmp.path() / "link.toml");
  fs::create_hard_link(input, tmp.path() / "hard.toml");
  for (std::string out : {"old.toml", "./old.toml", ".//old.toml", "link.toml", "hard.toml"}) {
    SCOPED_TRACE(out);
    auto r = run_trovane({"config", "migrate", "--input", "old.toml", "--output", out}, in(tmp.path()));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "--output must differ from --input (old.toml); this command never rewrites the source file\n");
  }
  // A missing input named twice is the same file too; named apart it is a read failure.
  auto twice = run_trovane({"config", "migrate", "--input", "gone.toml", "--output", "gone.toml"},
                           in(tmp.path()));
  EXPECT_EQ(twice.err, "--output must differ from --input (gone.toml); this command never rewrites the source file\n");
  auto missing = run_trovane({"config", "migrate", "--input", "gone.toml", "--output", "other.toml"},
                             in(tmp.path()));
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.err, "failed to read gone.toml: No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "other.toml"));
}

// Rules this build would drop are kept as written and reported as warnings.
TEST_F(ConfigMigrate, KeepsRulesThisBuildWouldDropAndWarnsAboutThem) {
  constexpr std::string_view text =
      "version = 1\n[general]\nlog_level = 'info'\n[dns.rules]\ndefault = 'reject'\n"
      "[[proxy.rules]]\nwhen = { domain = '@bogus:x' }\ndirect = true\n"
      "[[proxy.rules]]\nwhen = { geosite = '' }\ndirect = true\n";
  write(tmp.path() / "rules.toml", text);
  auto r = run_trovane({"config", "migrate", "--input", "rules.toml", "--output", "new.toml"}, in(tmp.path()));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Normalized rules.toml -> new.toml.\n"
            "No legacy layout found; the output equals the input.\n"
            "  warning: proxy.rules[0].when.domain: invalid dataset reference: @bogus:x\n"
            "  warning: proxy.rules[1].when.geosite: expected a geosite tag such as \"cn\" or \"@geosite:cn\"; the tag "
            "must not be empty or contain ',', '@' or whitespace\n"
            "2 warning(s): the listed rules or fields were kept as written and will not take effect.\n"
            "Review the result, then replace your config explicitly (the source file was not modified).\n");
  EXPECT_EQ(slurp(output), text);
}

TEST_F(ConfigMigrate, ReplacesAnExistingOutputOnlyWithForce) {
  write(output, "keep me\n");
  ::chmod(output.c_str(), 0640);
  auto r = migrate();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "failed to write new.toml: new.toml already exists (use --force to overwrite); the input file is "
            "untouched\n");
  EXPECT_EQ(slurp(output), "keep me\n");

  auto forced = migrate({"--force"});
  ASSERT_EQ(forced.exit_status, 0) << forced.err;
  EXPECT_EQ(slurp(output), kMigrated);
  EXPECT_EQ(stat_of(output).st_mode & 07777, 0640u);
}

TEST_F(ConfigMigrate, WritesNothingWhenTheRewriteIsRefusedOrDoesNotLoad) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"version = 1\n[proxy.routing]\nresolve_domain_for_ip_rules = 'yes'\n",
       "bad.toml: proxy.routing.resolve_domain_for_ip_rules must be a boolean to be rewritten as "
       "`resolve_for_ip_rules`; no files were changed\n"},
      {"version = 1\nunknown_section = true\n[proxy.routing]\nresolve_domain_for_ip_rules = true\n",
       "bad.toml: normalized config does not parse: "},
      {"version = 1\n[general]\nlog_level = 'info'\n[dns]\n[proxy.routing]\nresolve_domain_for_ip_rules = true\n",
       "bad.toml: normalized config does not parse: Config validation failed: Default DNS upstream is required: "
       "dns.rules.default; no files were changed\n"},
      {"version = 1\n[general]\nlog_level = 'info'\n[dns.rules]\ndefault = { to = ['1.1.1.1'], via = 'nowhere' }\n"
       "[proxy.routing]\nresolve_domain_for_ip_rules = true\n",
       "bad.toml: normalized config fails validation: dns.rules[\"default\"] references non-existent upstream or pool: "
       "\"nowhere\"; no files were changed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(tmp.path() / "bad.toml", c.text);
    auto r = run_trovane({"config", "migrate", "--input", "bad.toml", "--output", "new.toml"},
                         in(tmp.path()));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    EXPECT_TRUE(r.err.ends_with("; no files were changed\n")) << r.err;
    EXPECT_FALSE(fs::exists(output));
    EXPECT_EQ(slurp(tmp.path() / "bad.toml"), c.text);
  }
}

TEST_F(ConfigMigrate, RefusesInputsItCannotReadAndOutputsThatAreNoFiles) {
  ASSERT_EQ(::mkfifo((tmp.path() / "pipe.toml").c_str(), 0600), 0);
  write(tmp.path() / "latin1.toml", "version = 1\n# caf\xe9\n");
  fs::create_directory(tmp.path() / "dir.toml");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      // A FIFO is refused at once instead of waiting for a writer.
      {{"--input", "pipe.toml", "--output", "new.toml"}, "failed to read pipe.toml: pipe.toml is not a regular file"},
      {{"--input", "dir.toml", "--output", "new.toml"}, "failed to read dir.toml: Is a directory (os error 21)"},
      {{"--input", "latin1.toml", "--output", "new.toml"},
       "failed to read latin1.toml: stream did not contain valid UTF-8"},
      {{"--input", "old.toml", "--output", "dir.toml"},
       "failed to write dir.toml: dir.toml already exists (use --force to overwrite); the input file is untouched"},
      {{"--input", "old.toml", "--output", "dir.toml", "--force"},
       "failed to write dir.toml: invalid file path dir.toml: expected a regular file; the input file is untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args{"config", "migrate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_trovane(args, in(tmp.path()));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error + "\n");
    EXPECT_FALSE(fs::exists(output));
  }
  EXPECT_TRUE(fs::is_empty(tmp.path() / "dir.toml"));
}

}  // namespace
}  // namespace trovane::testing
