/*
 * Runs the built trovane binary end to end and checks how its entry point behaves around a
 * command: the exit status, which stream gets the text, and the exact messages. Most tests go
 * through run_trovane, with RunOptions that set or unset environment variables. One test shells
 * out through std::system so that standard output can be redirected to /dev/full. Another runs the
 * command as a ServiceProcess so that a blocking open fails on a timeout instead of hanging.
 * Together they pin down that only some commands resolve the state directory or probe the local
 * offset, that command errors exit 1 with the message alone, and that parser outcomes exit 0 or 2.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "e2e/service_support.hpp"
#include "support/binary.hpp"

namespace trovane::testing {
namespace {

// An offset with a seconds part cannot be written in a log timestamp, so the probe counts it as
// undetectable: every command but `version` warns once and goes on in UTC.
constexpr const char* kUndetectableTz = "TZ=XXX-01:30:15";
// Standard error is compared as a whole, so this must appear exactly once; a second copy would
// fail the comparison.
constexpr const char* kOffsetWarning =
    "Warning: failed to detect local UTC offset, log timestamps will use UTC. This can happen in minimal containers "
    "or when TZ data is missing.\n";

// HOME points into the temporary directory and XDG_STATE_HOME is unset, so any default state
// location would fall inside dir; the final emptiness check then catches a directory created
// anywhere under it.
TEST(Entry, VersionNeedsNoTimeZoneAndNoState) {
  TempDir dir;
  const auto state = dir.path() / "state";
  RunOptions options;
  options.env = {kUndetectableTz, "TROVANE_STATE_DIR=" + state.string(), "HOME=" + dir.path().string()};
  options.unset_env = {"XDG_STATE_HOME"};
  RunResult r = run_trovane({"version"}, options);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "trovane 1.0.1+04bd3641\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Entry, OtherCommandsWarnOnceAboutAnUndetectableOffset) {
  RunOptions options;
  options.env = {kUndetectableTz};
  RunResult r = run_trovane({"ip", "contains", "10.0.0.1", "10.0.0.0/8"}, options);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, kOffsetWarning);
  EXPECT_EQ(r.out, "IP: 10.0.0.1\n\n  10.0.0.0/8           ✓ matched\n");

  // An offset of whole minutes can be written in a timestamp, so the same command prints nothing
  // on standard error.
  options.env = {"TZ=XXX-05:30"};
  r = run_trovane({"ip", "contains", "10.0.0.1", "10.0.0.0/8"}, options);
  EXPECT_EQ(r.err, "");
}

// Commands that need a state directory fail with its error before their body runs; the others
// never look at `--state-dir`.
TEST(Entry, StateDirectoryIsResolvedOnlyByCommandsThatNeedIt) {
  // The variable is removed from each run's environment, so expanding this path always fails with
  // the text below.
  const std::string bad = "$TROVANE_TEST_NEVER_SET/state";
  const std::string resolve_error =
      "failed to expand path `$TROVANE_TEST_NEVER_SET/state`: error looking key 'TROVANE_TEST_NEVER_SET' up: "
      "environment variable not found\n";
  struct Case {
    std::vector<std::string> args;
    bool resolves;
  };
  const Case cases[] = {
      {{"start"}, true},
      {{}, true},
      {{"test"}, true},
      {{"admin", "token", "generate"}, true},
      {{"mesh", "status"}, true},
      {{"mesh", "decode-join", "x"}, true},
      {{"reload"}, true},
      {{"config", "migrate", "--input", "/nonexistent/in.toml", "--output", "/nonexistent/out.toml"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--state-dir", bad};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // With no command, args holds only the two option words, so the trace falls back to a label.
    SCOPED_TRACE(args.size() > 2 ? args[2] : "(no command)");
    RunOptions options;
    options.unset_env = {"TROVANE_TEST_NEVER_SET"};
    RunResult r = run_trovane(args, options);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    if (c.resolves) {
      EXPECT_EQ(r.err, resolve_error);
    } else {
      // config migrate still fails, on its nonexistent input, but that failure must not come from
      // expanding the state path.
      EXPECT_EQ(r.err.find("failed to expand path"), std::string::npos) << r.err;
    }
  }

  // ip calc needs no state, so the same unusable path leaves it succeeding with nothing on
  // standard error.
  RunResult ip = run_trovane({"--state-dir", bad, "ip", "calc", "::1"});
  EXPECT_EQ(ip.exit_status, 0);
  EXPECT_EQ(ip.err, "");
}

// A report that cannot be written is a failed command, never a silent success.
TEST(Entry, ReportsThatCannotBeWrittenFailTheCommand) {
  const std::vector<std::vector<std::string>> commands = {
      {"version"},
      {"--help"},
      {"ip", "calc", "10.0.0.0/8"},
      {"ip", "contains", "10.0.0.1", "10.0.0.0/8"},
      {"ip", "merge", "10.0.0.0/9", "10.128.0.0/9"},
  };
  TempDir dir;
  const std::filesystem::path err_file = dir.path() / "err";
  for (const auto& args : commands) {
    // Each word is single-quoted for the shell; none of these arguments contains a quote.
    std::string command = "'" + trovane_binary().string() + "'";
    for (const auto& a : args) command += " '" + a + "'";
    SCOPED_TRACE(command);
    // /dev/full accepts the open but fails every write with ENOSPC, so only writing the report can
    // fail; standard error goes to a file to be read back.
    command += " > /dev/full 2> '" + err_file.string() + "'";
    const int status = std::system(command.c_str());
    // std::system returns a wait status, so death by a signal is ruled out before the exit code is
    // read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream in(err_file);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(err, "failed to write to standard output: No space left on device (os error 28)\n");
  }
}

TEST(Entry, NoCommandRunsStart) {
  TempDir dir;
  RunOptions options;
  options.env = {"TROVANE_STATE_DIR=" + (dir.path() / "state").string()};
  RunResult bare = run_trovane({}, options);
  RunResult start = run_trovane({"start"}, options);
  // start fails in this fresh state directory, and matching every output shows that a bare
  // invocation takes the same path.
  EXPECT_NE(start.exit_status, 0);
  EXPECT_EQ(bare.exit_status, start.exit_status);
  EXPECT_EQ(bare.out, start.out);
  EXPECT_EQ(bare.err, start.err);
}

// Both runs fail inside the command after parsing succeeded, so the status is 1 rather than the
// parser's 2, and nothing reaches standard output.
TEST(Entry, CommandErrorIsPrintedAloneWithStatusOne) {
  RunResult r = run_trovane({"ip", "calc", "8.8.8.8", "--geoip-path", "./no-such-GeoIP.dat"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed to read GeoIP file './no-such-GeoIP.dat': No such file or directory (os error 2)\n");

  r = run_trovane({"ip", "merge", "10.0.0.0/8", "nope"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Invalid CIDR 'nope': invalid IP address syntax\n");
}

// A FIFO at the path has no writer: a blocking open would wait for one forever. The command runs
// in the background so that a regression fails here instead of hanging the suite. A directory
// fails with the operating system's own text, as any other read failure does.
TEST(Entry, GeoIpPathMustNameARegularFile) {
  TempDir dir;
  const auto fifo = dir.path() / "GeoIP.fifo";
  // No process holds the FIFO open, so a blocking open for reading would never return.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto folder = dir.path() / "GeoIP.d";
  std::filesystem::create_directory(folder);
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {fifo, "not a regular file"},
      {folder, "Is a directory (os error 21)"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path.string());
    const auto out_dir = dir.path() / ("out-" + path.filename().string());
    std::filesystem::create_directory(out_dir);
    ServiceProcess calc({"ip", "calc", "8.8.8.8", "--geoip-path", path.string()}, {}, out_dir);
    // An empty result means the process was still running after ten seconds, which is how a
    // blocking open shows up.
    const std::optional<int> status = calc.wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "still waiting on " << path;
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(calc.out(), "");
    EXPECT_EQ(calc.err(), "Failed to read GeoIP file '" + path.string() + "': " + reason + "\n");
  }
}

TEST(Entry, IpReportsGoToStandardOutput) {
  RunResult r = run_trovane({"ip", "calc", "10.0.0.0/31"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  // For a /31 both addresses count as hosts: HostMin and HostMax are the two addresses, Hosts/Net
  // is 2, and the binary form puts a space after the 31 prefix bits.
  EXPECT_EQ(r.out,
            "Network:     10.0.0.0/31\n"
            "Netmask:     255.255.255.254\n"
            "Hostmask:    0.0.0.1\n"
            "Broadcast:   10.0.0.1\n"
            "HostMin:     10.0.0.0\n"
            "HostMax:     10.0.0.1\n"
            "Hosts/Net:   2\n"
            "IP Class:    Class A\n"
            "Type:        Private (RFC 1918)\n"
            "Binary:      00001010.00000000.00000000.0000000 0\n");

  r = run_trovane({"ip", "contains", "192.168.1.100", "192.168.0.0/16"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "IP: 192.168.1.100\n\n  192.168.0.0/16       ✓ matched\n");
}

// Help and version requests print to standard output with status 0. Usage errors, such as an
// unknown command, a missing subcommand or a port above 65535, print to standard error with status
// 2.
TEST(Entry, ParserOutcomesUseStatusZeroOrTwo) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
  };
  const Case cases[] = {
      {{"--help"}, 0, true},       {{"ip", "calc", "--help"}, 0, true}, {{"help", "mesh"}, 0, true},
      {{"--version"}, 0, true},    {{"bogus"}, 2, false},               {{"admin", "token"}, 2, false},
      {{"admin"}, 2, false},       {{"mesh", "status", "--admin-port", "70000"}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    RunResult r = run_trovane(c.args);
    EXPECT_EQ(r.exit_status, c.status);
    // Exactly one of the two streams carries text, and on_stdout says which one.
    EXPECT_EQ(r.out.empty(), !c.on_stdout);
    EXPECT_EQ(r.err.empty(), c.on_stdout);
  }
}

}  // namespace
}  // namespace trovane::testing
