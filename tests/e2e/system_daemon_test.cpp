/*
 * Tests `trovane system daemon` install, stop and restart, plus refusals including `system network
 * restore`. The tests run as root inside a private mount namespace, where a tmpfs covers
 * /etc/systemd/system and the binary from fake_systemctl_binary() is bound over
 * /usr/bin/systemctl. That binary's calls are read back from fake/log, its reported main PID from
 * fake/mainpid, and its answers are steered by files the tests write into `fake`. Each test runs
 * trovane through the trovane() helper and checks exit status, exact output, unit file contents
 * and the recorded calls.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/mesh_instance_support.hpp"
#include "support/binary.hpp"
#include "support/file_contents.hpp"

namespace trovane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Configures bearer admin auth; SetUp appends a mesh server section on free ports.
constexpr std::string_view kDaemonConfig = R"(version = 1

[general]
log_level = "info"

[dns]

[dns.rules]
default = "reject"

[proxy]

[admin.auth]
mode = "bearer"
token_hash = "blake3:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"

)";

// Reads the state letter after the last ") ", since the command name in parentheses may itself
// contain that text. A zombie ('Z') counts as gone, and text with no ") " at all counts as not
// alive.
bool alive(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(") ");
  return close != std::string::npos && stat[close + 2] != 'Z';
}

// Each test runs in a mount namespace of its own: a tmpfs over the unit directory and the
// service manager's stand-in bound over its tool, so nothing of the host's services is touched.
class DaemonCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails where root, the unit directory, the systemctl path or a new
    // namespace is unavailable.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    if (!fs::is_directory("/etc/systemd/system") || !fs::exists("/usr/bin/systemctl")) {
      GTEST_SKIP() << "no unit directory or service manager tool to stand in for";
    }
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "cannot make a private mount namespace";
    // Makes every mount private first, so the tmpfs and the bind mount below stay inside this
    // namespace and never propagate to the host.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", "/etc/systemd/system", "tmpfs", 0, "mode=0755"), 0);
    // Bound over the existing file's path, so trovane's calls to /usr/bin/systemctl reach the test
    // binary.
    ASSERT_EQ(::mount(fake_systemctl_binary().c_str(), "/usr/bin/systemctl", nullptr, MS_BIND, nullptr), 0);
    // Services started by the stand-in end up as our children, so that none outlives the test.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::chmod(dir.path().c_str(), 0700);
    fs::create_directories(fake);
    // The state directory is made owner-only because restart refuses a state directory writable by
    // group or others, as a later test shows.
    fs::create_directories(state, ec_);
    ::chmod(state.c_str(), 0700);
    std::ofstream(config) << kDaemonConfig << mesh_server_section(free_tcp_port(), free_tcp_port());
    write_mesh_certificate(dir.path());
  }

  void TearDown() override {
    // Kills the service the last restart left running and every hand-started holder, then reaps
    // whatever has exited. As a subreaper, this process also collects orphaned descendants.
    std::string main = slurp(fake / "mainpid");
    if (!main.empty()) ::kill(std::stoi(main), SIGKILL);
    for (pid_t pid : holders_) ::kill(pid, SIGKILL);
    // WNOHANG keeps teardown from blocking on a child that has not died yet.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  RunResult trovane(std::vector<std::string> args, bool with_paths = true) {
    // Commands that refuse --config or --state-dir are run with with_paths = false and pass their
    // own arguments.
    if (with_paths) args.insert(args.begin(), {"--config", config.string(), "--state-dir", state.string()});
    RunOptions options;
    // Sets only FAKE_SYSTEMCTL_DIR; log() and the mainpid file are read back from that same
    // directory.
    options.env = {"FAKE_SYSTEMCTL_DIR=" + fake.string()};
    return run_trovane(args, options);
  }

  std::string log() const { return slurp(fake / "log"); }
  fs::path unit() const { return "/etc/systemd/system/trovane.service"; }

  // A copy of this program that holds the control store, as an instance started by hand would.
  pid_t hold_database() {
    fs::create_directories(dir.path() / "bin");
    fs::path copy = dir.path() / "bin" / "trovane";
    // The copy is named trovane so that a scan of processes by name sees it as an instance.
    fs::copy_file(fake_systemctl_binary(), copy, fs::copy_options::overwrite_existing);
    pid_t pid = ::fork();
    // The child execs the copy with "hold" and db; if exec fails, _exit(127) ends the child
    // without running the parent's exit handlers.
    if (pid == 0) {
      ::execl(copy.c_str(), copy.c_str(), "hold", db.c_str(), nullptr);
      _exit(127);
    }
    holders_.push_back(pid);
    // Waits up to 500 × 10 ms = 5 s for the marker file the holder creates next to db.
    for (int i = 0; i < 500 && !fs::exists(db.string() + ".held"); ++i) std::this_thread::sleep_for(10ms);
    return pid;
  }

  TempDir dir;
  fs::path fake = dir.path() / "fake";
  fs::path state = dir.path() / "state";
  fs::path config = dir.path() / "config.toml";
  fs::path db = state / "mesh-control.lmdb";

 private:
  std::error_code ec_;
  std::vector<pid_t> holders_;
};

TEST_F(DaemonCommands, InstallWritesTheUnitAndEnablesIt) {
  auto r = trovane({"system", "daemon", "install"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "Installed /etc/systemd/system/trovane.service\n"
                   "Enabled Trovane automatic startup. The currently running process was not restarted; run `trovane "
                   "system daemon restart` to apply and verify the definition.\n");
  std::string text = slurp(unit());
  // The generated unit has exactly 20 lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20);
  // systemd's ':' prefix on ExecStart turns off environment-variable expansion in that command
  // line. The binary and both paths are quoted.
  EXPECT_NE(text.find("Environment=TROVANE_SYSTEM_SERVICE_NAME=trovane\nExecStart=\":" + trovane_binary().string() +
                      "\" --config \"" + config.string() + "\" --state-dir \"" + state.string() + "\" start\n"),
            std::string::npos);
  struct stat st {};
  ::stat(unit().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Install reloads the manager and then enables the unit, with LC_ALL=C on each call.
  EXPECT_EQ(log(), "daemon-reload | LC_ALL=C\nenable trovane.service | LC_ALL=C\n");

  auto again = trovane({"system", "daemon", "install"});
  ASSERT_EQ(again.exit_status, 0) << again.err;
  // A second install leaves the unit as it is but still reloads and enables, so the log shows the
  // pair twice.
  EXPECT_TRUE(again.out.starts_with("Service definition is already current: /etc/systemd/system/trovane.service\n"));
  EXPECT_EQ(log(), "daemon-reload | LC_ALL=C\nenable trovane.service | LC_ALL=C\n"
                   "daemon-reload | LC_ALL=C\nenable trovane.service | LC_ALL=C\n");

  auto printed = trovane({"system", "daemon", "install", "--print", "--name", "other"});
  ASSERT_EQ(printed.exit_status, 0) << printed.err;
  std::string other = text;
  // 9 covers "=trovane" and its newline. With --print, the unit for another name goes to standard
  // output and no file is written.
  other.replace(other.find("=trovane\n"), 9, "=other\n");
  EXPECT_EQ(printed.out, other);
  EXPECT_FALSE(fs::exists("/etc/systemd/system/other.service"));

  // The configuration's downgrade warnings come on standard error before the unit.
  std::ofstream(config, std::ios::app) << "\n[underlay]\nmode = \"interface_index\"\ninterface_index = 3\n";
  auto warned = trovane({"system", "daemon", "install", "--print"});
  ASSERT_EQ(warned.exit_status, 0) << warned.err;
  // The downgrade warning and the summary line go to standard error, while standard output still
  // carries the unchanged unit.
  EXPECT_EQ(warned.err,
            "warning: underlay.mode: interface_index -> auto_detect; the requested selector is unavailable for this "
            "runtime host\n"
            "warning: configuration has 1 warning(s) and is not fully effective. This preflight does not load datasets "
            "or check missing tags; run trovane test --full for complete diagnostics.\n");
  EXPECT_EQ(warned.out, text);
}

TEST_F(DaemonCommands, RefusalsNameTheProblemAndChangeNothing) {
  // A numeric log_level makes this file fail startup validation.
  std::ofstream(dir.path() / "broken.toml") << "version = 1\n[general]\nlog_level = 5\n";
  std::ofstream("/etc/systemd/system/hand.service") << "[Unit]\nDescription=mine\n";
  struct Case {
    std::vector<std::string> args;
    bool with_paths;
    std::string error;
  };
  // Every case exits 1 with the given stderr prefix. None may reach the service manager, so the
  // log stays empty and the hand-written hand.service is left byte for byte.
  const Case cases[] = {
      {{"system", "daemon", "install", "--name", "a.b"}, true,
       "InvalidName: service name \"a.b\" must be 1..=63 bytes using only ASCII letters, digits, '-' or '_'\n"},
      {{"--config", config.string(), "--state-dir", state.string(), "system", "daemon", "stop"}, false,
       "--config is only used by `trovane system network apply` and `trovane system daemon install|restart`, not "
       "`trovane system daemon stop`\n"},
      {{"--state-dir", state.string(), "system", "daemon", "enable"}, false,
       "--state-dir is only used by `trovane system network apply|restore` and `trovane system daemon "
       "install|restart`, not `trovane system daemon enable`\n"},
      {{"--config", (dir.path() / "broken.toml").string(), "--state-dir", state.string(), "system", "daemon",
        "install"},
       false, (dir.path() / "broken.toml").string() + " would fail startup validation: "},
      {{"system", "daemon", "install", "--name", "hand"}, true,
       "DefinitionConflict: /etc/systemd/system/hand.service contains a different service definition; pass --force "
       "to replace it\n"},
      {{"system", "daemon", "stop", "--name", "hand"}, false,
       "DefinitionNotInstalled: Trovane service is not installed at /etc/systemd/system/hand.service: file was not "
       "generated by the current Trovane system daemon installer; choose another --name or replace it with `trovane "
       "system daemon install --force`\n"},
      {{"system", "daemon", "disable", "--name", "gone"}, false,
       "DefinitionNotInstalled: Trovane service is not installed at /etc/systemd/system/gone.service: file does not "
       "exist; run `trovane system daemon install` first\n"},
      {{"--config", config.string(), "system", "network", "restore"}, false,
       "--config is only used by `trovane system network apply`, not `trovane system network restore`\n"},
      {{"--state-dir", state.string(), "system", "network", "restore"}, false,
       "System network settings restore failed: PlatformUnsupported: system settings are not supported on linux\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = trovane(c.args, c.with_paths);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
  }
  EXPECT_EQ(log(), "");
  EXPECT_EQ(slurp("/etc/systemd/system/hand.service"), "[Unit]\nDescription=mine\n");
}

TEST_F(DaemonCommands, ServiceManagerFailuresCarryTheirAction) {
  ASSERT_EQ(trovane({"system", "daemon", "install"}).exit_status, 0);
  fs::create_directories(fake);
  struct Case {
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"5 boom", "CommandFailed: failed to stop Trovane daemon; the service may now be stopped: /usr/bin/systemctl "
                 "exited with status 5: boom\n"},
      {"signal", "CommandFailed: failed to stop Trovane daemon; the service may now be stopped: /usr/bin/systemctl "
                 "exited with status signal\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The exit-stop file decides how the stop call ends. "5 boom" gives exit status 5 with text
    // boom, and "signal" gives a death by signal, as the expected errors show.
    std::ofstream(fake / "exit-stop") << c.script;
    auto r = trovane({"system", "daemon", "stop"}, false);
    EXPECT_EQ(r.exit_status, 1);
    // The stopping line is printed before the call, so it appears even when the call fails.
    EXPECT_EQ(r.out, "Stopping Trovane daemon; waiting for cleanup to finish...\n");
    EXPECT_EQ(r.err, c.error);
  }
}

TEST_F(DaemonCommands, RestartVerifiesTheNewProcessAndTakesOverAHandStartedCopy) {
  ASSERT_EQ(trovane({"system", "daemon", "install"}).exit_status, 0);
  // Captures the new PID so it can be matched against the PID the mounted binary reported.
  const std::regex restarted(
      "Restarted Trovane daemon: PID ([0-9]+), version [^ ]+\\. Local service startup completed\\. Definition: "
      "/etc/systemd/system/trovane\\.service\n");

  // The first restart: the control store does not exist yet and is held by nobody.
  auto first = trovane({"system", "daemon", "restart"});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.out, m, restarted)) << first.out;
  EXPECT_TRUE(first.out.starts_with("Restarting Trovane daemon \"trovane\"; waiting for local startup to complete...\n"));
  EXPECT_EQ(m[1].str(), slurp(fake / "mainpid"));
  EXPECT_TRUE(alive(std::stoi(m[1].str())));
  // After a successful restart the trovane.json file is gone while the lock file remains.
  EXPECT_FALSE(fs::exists(state / "system-service" / "trovane.json"));
  EXPECT_TRUE(fs::exists(state / "system-service" / "trovane.lock"));
  // The calls must come in this order and back to back: reload, stop, start, then the MainPID
  // query.
  EXPECT_NE(log().find("daemon-reload | LC_ALL=C\nstop trovane.service | LC_ALL=C\nstart trovane.service | LC_ALL=C\n"
                       "show --property=MainPID --value trovane.service | LC_ALL=C\n"),
            std::string::npos);

  auto stopped = trovane({"system", "daemon", "stop"}, false);
  ASSERT_EQ(stopped.exit_status, 0) << stopped.err;
  // stop must end the very process that the restart verified.
  EXPECT_FALSE(alive(std::stoi(m[1].str())));

  // A copy started by hand holds the store: refused without --force, stopped with it.
  pid_t copy = hold_database();
  auto refused = trovane({"system", "daemon", "restart"});
  EXPECT_EQ(refused.exit_status, 1);
  // Without --force, the refusal names the held database and the holding PID, and it leaves the
  // copy running.
  EXPECT_EQ(refused.err, "ExistingInstance: databases [\"" + db.string() + "\"] are held by independent Trovane PIDs [" +
                             std::to_string(copy) +
                             "]; the managed service is not running; rerun `trovane system daemon restart --force` "
                             "with the same instance and configuration to stop them and take over\n");
  EXPECT_TRUE(alive(copy));

  auto forced = trovane({"system", "daemon", "restart", "--force"});
  ASSERT_EQ(forced.exit_status, 0) << forced.err;
  // With --force, the copy is stopped first and the restart then verifies as before.
  EXPECT_NE(forced.out.find("Stopped conflicting Trovane processes: [" + std::to_string(copy) + "]\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(forced.out, restarted)) << forced.out;
  EXPECT_FALSE(alive(copy));
}

TEST_F(DaemonCommands, ARestartThatCannotBeVerifiedStopsTheService) {
  ASSERT_EQ(trovane({"system", "daemon", "install"}).exit_status, 0);
  // The log file's place is taken by a directory: the service fails after its request was loaded.
  fs::create_directories(state / "trovane.log");
  // The failed start is reported with the logger error, and the service is stopped again.
  auto failed = trovane({"system", "daemon", "restart"});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_TRUE(std::regex_match(
      failed.err, std::regex("StartupFailed: Trovane service \"trovane\" did not complete startup: process [0-9]+ failed "
                             "during startup: Logger initialization failed: invalid file path .*trovane\\.log: expected "
                             "a regular file; stopped the failed service; automatic startup is unchanged\n")))
      << failed.err;
  // No trovane.json is left behind after the failure either.
  EXPECT_FALSE(fs::exists(state / "system-service" / "trovane.json"));
  fs::remove(state / "trovane.log");

  // Makes the manager report PID 1 after start, which does not match the process that reported
  // ready.
  std::ofstream(fake / "mainpid-override") << "1\n";
  auto mismatch = trovane({"system", "daemon", "restart"});
  EXPECT_EQ(mismatch.exit_status, 1);
  EXPECT_TRUE(std::regex_match(
      mismatch.err, std::regex("StartupFailed: Trovane service \"trovane\" did not complete startup: process [0-9]+ "
                               "reported ready but the service manager now reports PID Some\\(1\\); stopped the failed "
                               "service; automatic startup is unchanged\n")))
      << mismatch.err;
}

TEST_F(DaemonCommands, RestartPreparationRefusesSharedDirectoriesAndAConcurrentRestart) {
  ASSERT_EQ(trovane({"system", "daemon", "install"}).exit_status, 0);
  ::chmod(state.c_str(), 0777);
  // A state directory with mode 0777 makes restart refuse before any manager call.
  auto open_state = trovane({"system", "daemon", "restart"});
  EXPECT_EQ(open_state.err, "CommandFailed: failed to prepare startup verification: " + state.string() +
                                " is writable by group or others (mode 0777)\n");
  ::chmod(state.c_str(), 0700);

  fs::path lock = state / "system-service" / "trovane.lock";
  fs::create_directories(lock.parent_path());
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  // Holding trovane.lock, as a concurrent restart would, makes restart refuse with the OS message
  // for error 11.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto busy = trovane({"system", "daemon", "restart"});
  EXPECT_EQ(busy.err, "CommandFailed: failed to prepare startup verification: another restart is using " +
                          lock.string() + ": Resource temporarily unavailable (os error 11)\n");
  ::close(fd);
  // Nothing was stopped or started.
  EXPECT_EQ(log().find("stop"), std::string::npos);
}

}  // namespace
}  // namespace trovane::testing
