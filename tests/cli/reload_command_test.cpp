#include "cli/reload_command.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/binary.hpp"

namespace trovane::cli {
namespace {

using Args = std::vector<std::string>;

TEST(ReloadCandidates, ReadsPgrepOutputWithoutItselfAndWithoutProcessGroups) {
  struct Case {
    const char* output;
    std::vector<pid_t> pids;
  };
  const Case cases[] = {
      {"777\n", {}},
      {"123\n\n456\r\n", {123, 456}},
      {"123\nabc\n456\n", {123, 456}},
      {"  42  \n+43\n", {42, 43}},
      // kill(0) signals our own process group and kill(-1) every process we may signal.
      {"0\n-1\n-42\n5\n", {5}},
      {"99999999999\n7", {7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_pgrep_output(c.output, 777), c.pids);
  }
}

TEST(ReloadCandidates, CountsOnlyCommandLinesThatRunTheServer) {
  struct Case {
    Args args;
    bool server;
  };
  const Case cases[] = {
      {{"trovane"}, true},
      {{"trovane", "start"}, true},
      {{"/usr/bin/trovane", "--config", "/etc/t.toml", "--state-dir", "/var/lib/t", "start"}, true},
      {{"trovane", "-c", "x.toml", "start", "--config", "y.toml"}, true},
      {{"trovane", "--config=/etc/t.toml"}, true},
      {{"trovane", "-cx.toml", "start"}, true},
      {{"trovane", "--", "start"}, true},
      {{"trovane", "reload"}, false},
      {{"trovane", "--config", "start", "mesh", "status"}, false},
      {{"trovane", "--state-dir", "/s", "mesh", "status"}, false},
      {{"trovane", "test"}, false},
      {{"trovane", "start", "--help"}, false},
      {{"trovane", "-V"}, false},
      {{"trovane", "--unknown", "start"}, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(runs_server(c.args), c.server);
  }
}

TEST(ReloadCandidates, FindsTheConfigurationArgument) {
  struct Case {
    Args args;
    std::optional<std::string> config;
  };
  const Case cases[] = {
      {{"trovane", "--config=/etc/x.toml", "start"}, "/etc/x.toml"},
      {{"trovane", "-c", "/etc/x.toml", "start"}, "/etc/x.toml"},
      {{"trovane", "-c=/etc/x.toml"}, "/etc/x.toml"},
      {{"trovane", "--config=", "start"}, ""},
      {{"trovane", "start", "--config"}, std::nullopt},
      {{"trovane", "start"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_argument(c.args), c.config);
  }
}

// A fake /proc with the command lines of the test's choice.
struct FakeProc {
  trovane::testing::TempDir dir;
  void add(pid_t pid, std::string_view raw) const {
    std::filesystem::create_directories(dir.path() / std::to_string(pid));
    std::ofstream(dir.path() / std::to_string(pid) / "cmdline", std::ios::binary) << raw;
  }
};

TEST(ReloadCandidates, SkipsProcessesWhoseCommandLineCannotBeReadOrIsEmpty) {
  using namespace std::string_literals;
  FakeProc proc;
  proc.add(10, "trovane\0--config\0/etc/a \"b\".toml\0\0start\0"s);
  proc.add(11, "trovane\0mesh\0status\0"s);
  proc.add(12, ""s);
  auto server = server_candidate(10, proc.dir.path().string());
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->cmdline, "trovane --config /etc/a \"b\".toml start");
  EXPECT_EQ(server->config, "/etc/a \"b\".toml");
  EXPECT_FALSE(server_candidate(11, proc.dir.path().string()).has_value()) << "a one-shot command";
  EXPECT_FALSE(server_candidate(12, proc.dir.path().string()).has_value()) << "an exiting process";
  EXPECT_FALSE(server_candidate(13, proc.dir.path().string()).has_value()) << "gone or hidden";

  EXPECT_EQ(several_servers_text({*server, ReloadCandidate{20, "trovane", std::nullopt}}),
            "Found 2 trovane processes:\n"
            "  - pid=10 cmdline=\"trovane --config /etc/a \\\"b\\\".toml start\" config=/etc/a \"b\".toml\n"
            "  - pid=20 cmdline=\"trovane\" config=<none>\n"
            "Refusing to guess which one to reload. This build has no Admin HTTP reload; send SIGHUP to the intended "
            "PID explicitly.");
}

}  // namespace
}  // namespace trovane::cli
