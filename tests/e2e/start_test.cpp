/*
 * End-to-end tests of `trovane start`. Each test writes a configuration into a temporary Instance
 * and runs the service through ServiceProcess. It waits for named messages in the JSON output,
 * drives the service with SIGHUP, SIGINT and SIGTERM, and then checks the exit status, the parsed
 * lines, standard error and the log file. Start failures are run to completion with run_trovane
 * instead. Signals are sent only after "Configuration loaded" has appeared; a SIGHUP answered by
 * "Configuration reloaded" serves as proof that the wait loop is running.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/admin_instance.hpp"
#include "e2e/mesh_instance_support.hpp"
#include "support/file_contents.hpp"
#include "support/log_capture.hpp"

namespace trovane::testing {
namespace {

using namespace std::chrono_literals;

// True once the process holds SIGHUP, SIGINT and SIGTERM back (its entry has run).
bool wait_until_service_signals_blocked(pid_t pid) {
  // Polls /proc every 5 ms for up to 10 s. A process that has already exited yields no status
  // lines, so the poll simply times out.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("SigBlk:")) {
        // SigBlk holds a hexadecimal mask after the 7-character prefix; stoull skips the
        // whitespace before the digits.
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        // Signal n is bit n−1, so SIGHUP 1, SIGINT 2 and SIGTERM 15 give 0x1 | 0x2 | 0x4000 =
        // 0x4003. All three bits must be set, not just some.
        unsigned long long wanted = (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
        if ((mask & wanted) == wanted) return true;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Members are initialised in declaration order, so dir exists before config, state and log are
// built from its path. log is the state directory's trovane.log, which the tests compare with
// standard output when no log_file is set.
struct Instance {
  TempDir dir;
  std::filesystem::path config = dir.path() / "config.toml";
  std::filesystem::path state = dir.path() / "state";
  std::filesystem::path log = state / "trovane.log";

  explicit Instance(std::string_view text) { spit(config, text); }

  // Defaults to TZ=UTC so timestamps end in Z. The output files land in the instance's own
  // directory, so two instances never share them.
  std::unique_ptr<ServiceProcess> start(std::vector<std::string> env = {"TZ=UTC"}) {
    return std::make_unique<ServiceProcess>(
        std::vector<std::string>{"--state-dir", state.string(), "--config", config.string(), "start"}, env, dir.path());
  }
};

TEST(StartService, LogsJsonLinesAndStopsGracefullyOnEitherSignal) {
  struct Case {
    int signo;
    const char* message;
  };
  // Both stop signals must lead to exit status 0 and must end the output with their own message.
  const Case cases[] = {{SIGTERM, "Received SIGTERM, initiating graceful shutdown"},
                        {SIGINT, "Received SIGINT, initiating graceful shutdown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Instance inst(kMinimalConfig);
    auto svc = inst.start();
    ASSERT_TRUE(svc->wait_for_message("Configuration loaded, initializing core")) << svc->err();
    // A signal that lands before the wait loop runs is answered by the start-up path instead; a
    // reload is only carried out by the loop, so its line shows the loop is waiting.
    svc->signal(SIGHUP);
    ASSERT_TRUE(svc->wait_for_message("Configuration reloaded")) << svc->out();
    svc->signal(c.signo);
    EXPECT_EQ(svc->wait_exit(), 0);

    auto lines = svc->lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(messages(lines)[0], "File descriptor limits");
    EXPECT_EQ(messages(lines)[1], "Configuration loaded, initializing core");
    EXPECT_EQ(messages(lines).back(), c.message);
    const auto& first = lines[0];
    // The parsed object loses key order; the written order is checked on the raw text.
    EXPECT_TRUE(svc->out().starts_with("{\"timestamp\":\""));
    EXPECT_NE(svc->out().find("\",\"level\":\"INFO\",\"fields\":{\"message\":\"File descriptor limits\",\"soft\":"),
              std::string::npos);
    // Under TZ=UTC the timestamp carries a Z suffix rather than a numeric offset.
    EXPECT_TRUE(first["timestamp"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(first["target"], "trovane::cli");
    EXPECT_EQ(lines[1]["fields"]["config_path"], inst.config.string());
    EXPECT_EQ(lines[1]["fields"]["state_dir"], inst.state.string());
    // The file must hold exactly the bytes of standard output, not merely the same messages.
    EXPECT_EQ(slurp(inst.log), svc->out()) << "the log file holds the same lines";
  }
}

TEST(StartService, TimestampsCarryTheLocalOffset) {
  Instance inst(kMinimalConfig);
  // In POSIX TZ syntax, XXX+3 lies three hours west of UTC, so the written offset must be -03:00.
  auto svc = inst.start({"TZ=XXX+3"});
  ASSERT_TRUE(svc->wait_for_message("Configuration loaded, initializing core")) << svc->err();
  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait_exit(), 0);
  EXPECT_TRUE(svc->lines()[0]["timestamp"].get<std::string>().ends_with("-03:00"));
}

TEST(StartService, AnOffsetThatCannotBeWrittenFallsBackToUtcWithAWarning) {
  // The first offset has a seconds part and the second is a full 24 hours east of UTC. Neither
  // fits an hours-and-minutes offset.
  for (const char* tz : {"TZ=XXX-01:30:15", "TZ=XXX-24"}) {
    SCOPED_TRACE(tz);
    Instance inst(kMinimalConfig);
    auto svc = inst.start({tz});
    ASSERT_TRUE(svc->wait_for_message("Configuration loaded, initializing core")) << svc->err();
    svc->signal(SIGTERM);
    EXPECT_EQ(svc->wait_exit(), 0);
    // The warning comes first on standard error, and logging still starts in UTC.
    EXPECT_TRUE(svc->err().starts_with("Warning: failed to detect local UTC offset, log timestamps will use UTC."));
    EXPECT_TRUE(svc->lines()[0]["timestamp"].get<std::string>().ends_with("Z")) << "lines are written, in UTC";
  }
}

TEST(StartService, ConfigurationErrorsEndStartBeforeAnyLogExists) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::string error_prefix;
  };
  // Every case must fail before logging starts: exit 1, a stderr message ending in a newline,
  // nothing on standard output, and no log file.
  const Case cases[] = {
      {"missing file", std::nullopt, "Failed to read config file (path: "},
      {"wrong version", "version = 2\n[general]\nlog_level = \"info\"\n[dns]\n[proxy]\n", "Config version error: "},
      {"broken TOML", "version = 1\n[general\n", "TOML syntax error: "},
      {"log file over the configuration file",
       "version = 1\n[general]\nlog_level = \"info\"\nlog_file = \"CONFIG\"\n[dns]\n[dns.rules]\ndefault = \"reject\"\n[proxy]\n",
       "Startup storage preflight failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The missing-file case first writes an empty file and then removes it, so only the path
    // remains.
    Instance inst(c.text.value_or(""));
    if (!c.text) std::filesystem::remove(inst.config);
    if (c.text && c.text->find("CONFIG") != std::string::npos) {
      std::string text = *c.text;
      // 6 is the length of CONFIG. The log_file is pointed at the configuration file's own path,
      // which makes the storage preflight fail.
      text.replace(text.find("CONFIG"), 6, inst.config.string());
      spit(inst.config, text);
    }
    auto r = run_trovane({"--state-dir", inst.state.string(), "--config", inst.config.string(), "start"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(r.err.starts_with(c.error_prefix)) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n"));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(inst.log));
  }
}

TEST(StartService, ReloadAppliesHotChangesAndRefusesRestartRequiredOnes) {
  // The two token_hash values differ only in their 64 characters, so reloading to hash_b changes
  // the admin credential and nothing else.
  const std::string hash_a = "\n[admin.auth]\nmode = \"bearer\"\ntoken_hash = \"blake3:" + std::string(64, 'a') + "\"\n";
  const std::string hash_b = "\n[admin.auth]\nmode = \"bearer\"\ntoken_hash = \"blake3:" + std::string(64, 'b') + "\"\n";
  // The relay port is kept so its listen address can be found and replaced in the text later.
  const std::uint16_t relay_port = free_tcp_port();
  const std::string mesh = mesh_server_section(free_tcp_port(), relay_port);
  std::string original = std::string(kMinimalConfig) + mesh + hash_a;
  Instance inst(original);
  write_mesh_certificate(inst.dir.path());
  auto svc = inst.start();
  ASSERT_TRUE(svc->wait_for_message("Configuration loaded, initializing core")) << svc->err();

  // Writes the text, sends SIGHUP and waits for the nth "Configuration reloaded" in the whole
  // output, so each call must pass one more than the call before it.
  auto reload = [&](std::string_view text, std::size_t nth) {
    spit(inst.config, text);
    svc->signal(SIGHUP);
    return svc->wait_for_message("Configuration reloaded", 10s, nth);
  };
  // Returns the fields of the latest "Configuration reloaded" line. With no such line it returns
  // an empty JSON value, and the restart_required checks then fail.
  auto last_reload = [&] {
    auto lines = svc->lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if ((*it)["fields"]["message"] == "Configuration reloaded") return (*it)["fields"];
    }
    return nlohmann::json();
  };

  // Reloading unchanged text must report that no restart is needed.
  ASSERT_TRUE(reload(original, 1));
  EXPECT_EQ(last_reload()["restart_required"], false);

  std::string moved = original;
  const std::string relay_listen = "127.0.0.1:" + std::to_string(relay_port);
  // Moving the relay listen address is a change the running service does not take.
  // restart_required turns true, and warnings name the key and state that nothing changed.
  moved.replace(moved.find(relay_listen), relay_listen.size(), "127.0.0.1:7555");
  ASSERT_TRUE(reload(moved, 2));
  EXPECT_EQ(last_reload()["restart_required"], true);
  ASSERT_TRUE(svc->wait_for_message("mesh.relay.listen"));
  ASSERT_TRUE(svc->wait_for_message(
      "Some configuration changes require restart to take effect. No runtime state was changed by this reload."));

  // Nothing was swapped: the original file compares equal to what still runs.
  ASSERT_TRUE(reload(original, 3));
  EXPECT_EQ(last_reload()["restart_required"], false);

  // Only the admin token hash differs from the original text, and that change is applied live.
  std::string rehashed = std::string(kMinimalConfig) + mesh + hash_b;
  ASSERT_TRUE(reload(rehashed, 4));
  EXPECT_EQ(last_reload()["restart_required"], false) << "a new admin token hash is applied live";

  // Broken TOML makes the reload fail. The service keeps running on its current configuration, as
  // the clean SIGTERM exit afterwards shows.
  spit(inst.config, "version = 1\n[general\n");
  svc->signal(SIGHUP);
  ASSERT_TRUE(svc->wait_for_message("Configuration reload failed, keeping current config"));

  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait_exit(), 0);

  // The wait loop's events, by the level and target operators filter them by.
  const LogEvent events[] = {
      {"INFO", "trovane::cli", "Received SIGHUP, reloading configuration"},
      {"INFO", "trovane::cli", "Configuration reloaded"},
      {"WARN", "trovane::cli", "mesh.relay.listen"},
      {"WARN", "trovane::cli",
       "Some configuration changes require restart to take effect. No runtime state was changed by this reload."},
      {"ERROR", "trovane::cli", "Configuration reload failed, keeping current config"},
      {"INFO", "trovane::cli", "Received SIGTERM, initiating graceful shutdown"},
  };
  // Every event in the table must appear in the output with the listed level and target.
  const auto lines = svc->lines();
  for (const auto& event : events) {
    SCOPED_TRACE(event.message);
    expect_log_event(lines, event);
  }
}

// Seeds about 8 MiB of short old lines. After the run, the file must end with this run's output,
// preceded by at most 2 MiB of the old tail.
TEST(StartService, AnOversizedLogFileIsCutBeforeTheFirstEvent) {
  Instance inst(kMinimalConfig);
  std::filesystem::create_directories(inst.state);
  std::string old;
  // The lines read {"old":0}, {"old":1} and so on. The loop stops once 8 MiB is reached, so the
  // seed slightly overshoots it.
  for (int i = 0; old.size() < 8 * 1024 * 1024; ++i) old += "{\"old\":" + std::to_string(i) + "}\n";
  spit(inst.log, old);
  auto svc = inst.start();
  ASSERT_TRUE(svc->wait_for_message("Configuration loaded, initializing core")) << svc->err();
  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait_exit(), 0);
  std::string now = slurp(inst.log);
  ASSERT_TRUE(now.ends_with(svc->out()));
  // Whatever precedes this run's output is what survived of the seed.
  std::string kept = now.substr(0, now.size() - svc->out().size());
  EXPECT_LE(kept.size(), 2u * 1024 * 1024);
  // Starting with a whole old line and being a suffix of the seed shows that the cut kept the
  // newest lines and split none.
  EXPECT_TRUE(kept.starts_with("{\"old\":"));
  EXPECT_TRUE(old.ends_with(kept));
}

TEST(StartService, ALowMemoryThresholdRaisesTheWarningLevel) {
  // A warning threshold of one byte is exceeded by any running process, and a 100 ms interval
  // makes the first check come quickly.
  Instance inst(std::string(kMinimalConfig) + "\n[memory_pressure]\nwarning_bytes = 1\ncheck_interval_ms = 100\n");
  auto svc = inst.start();
  ASSERT_TRUE(svc->wait_for_message("Memory pressure \u2192 warning")) << svc->out();
  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait_exit(), 0);
  auto lines = svc->lines();
  const auto started =
      expect_log_event(lines, {"INFO", "trovane_core::memory_pressure", "Memory pressure monitor started"});
  ASSERT_EQ(started.size(), 1u);
  // One byte expressed in megabytes to one decimal place rounds to 0.0.
  EXPECT_EQ(started[0]["warning_mb"], "0.0");
  EXPECT_EQ(started[0]["check_interval_ms"], 100);
  expect_log_event(lines, {"WARN", "trovane_core::memory_pressure", "Memory pressure \u2192 warning"});
}

TEST(StartService, SignalsDuringStartUpAreHeldForTheServiceInsteadOfKillingIt) {
  Instance inst(kMinimalConfig);
  std::filesystem::create_directories(inst.state);
  // Holding the log file's lock stalls start-up inside the logging set-up.
  int fd = ::open(inst.log.c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto svc = inst.start();
  // Waits until the service blocks the three signals, so the signals sent next stay pending
  // instead of taking their default action.
  ASSERT_TRUE(wait_until_service_signals_blocked(svc->pid()));
  std::this_thread::sleep_for(200ms);
  svc->signal(SIGHUP);
  // Both signals arrive while start-up is stalled. Default handling of either one would end the
  // process.
  svc->signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(svc->wait_exit(0ms).has_value()) << "neither signal killed the starting service";
  ::flock(fd, LOCK_UN);
  ::close(fd);
  // Releasing the lock lets start-up continue, and the pending SIGTERM then ends the service with
  // status 0.
  EXPECT_EQ(svc->wait_exit(), 0);
  // Held since before the streams were armed, the signals go to the wait loop: SIGTERM ends it
  // (SIGHUP may or may not be handled first), not the check made right before readiness.
  auto msgs = messages(svc->lines());
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "Received SIGTERM, initiating graceful shutdown");
  // The shutdown message of the network-settings stage must not appear, because the held SIGTERM
  // is answered by the wait loop instead.
  EXPECT_EQ(std::find(msgs.begin(), msgs.end(), "Received shutdown signal during system network settings apply"),
            msgs.end());
}

TEST(StartService, TheLogFileIsResolvedAgainstTheStateDirectory) {
  {
    // Inserting right before the [dns] header puts log_file into the table above it. The relative
    // path resolves under the state directory, and the missing logs directory is created.
    Instance inst(
        std::string(kMinimalConfig).replace(kMinimalConfig.find("[dns]"), 0, "log_file = \"logs/service.log\"\n\n"));
    auto svc = inst.start();
    ASSERT_TRUE(svc->wait_for_message("Configuration loaded, initializing core")) << svc->err();
    svc->signal(SIGTERM);
    EXPECT_EQ(svc->wait_exit(), 0);
    auto log = inst.state / "logs" / "service.log";
    EXPECT_EQ(slurp(log), svc->out());
    // The created directory must be owner-only (0700) and the log file owner read-write (0600).
    EXPECT_EQ(std::filesystem::status(inst.state / "logs").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  {
    Instance inst(std::string(kMinimalConfig).replace(kMinimalConfig.find("[dns]"), 0, "log_file = \"taken\"\n\n"));
    // A directory already sitting at the log path makes logger set-up fail with exit 1.
    std::filesystem::create_directories(inst.state / "taken");
    auto r = run_trovane({"--state-dir", inst.state.string(), "--config", inst.config.string(), "start"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Logger initialization failed: invalid file path " + (inst.state / "taken").string() +
                         ": expected a regular file\n");
  }
  {
    Instance inst(std::string(kMinimalConfig).replace(kMinimalConfig.find("[dns]"), 0, "log_file = \"link.log\"\n\n"));
    std::filesystem::create_directories(inst.state);
    auto target = inst.dir.path() / "real.log";
    spit(target, "");
    // The log path is a symbolic link to a file outside the state directory, and the output must
    // reach that target.
    std::filesystem::create_symlink(target, inst.state / "link.log");
    auto svc = inst.start();
    ASSERT_TRUE(svc->wait_for_message("Configuration loaded, initializing core")) << svc->err();
    svc->signal(SIGTERM);
    EXPECT_EQ(svc->wait_exit(), 0);
    EXPECT_EQ(slurp(target), svc->out()) << "a symbolic link is followed to its target";
  }
}

// A raw join token still written in the configuration is warned about once at start-up, mesh
// enabled or not; a token of white space alone (Unicode spaces included) is no token.
TEST(StartService, WarnsAboutARawJoinTokenLeftInTheConfiguration) {
  constexpr std::string_view kWarning =
      "Legacy raw mesh.join_token remains in config. The runtime will use it only as a first-join fallback and will "
      "not rewrite user config. Stop Trovane and run `trovane mesh migrate-config` with the same --config and "
      "--state-dir, then restart.";
  struct Case {
    std::string_view token;  // TOML basic-string body
    bool warned;
  };
  // The second body holds TOML escapes for an ideographic space and a tab besides a plain space.
  // After unescaping it is white space only, so it must not count as a token.
  const Case cases[] = {{"tok-123", true}, {" \\u3000\\t", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    Instance inst(std::string(kMinimalConfig) + "\n[mesh]\nenabled = false\njoin_token = \"" + std::string(c.token) +
                  "\"\n");
    auto svc = inst.start();
    ASSERT_TRUE(svc->wait_for_message("Configuration loaded, initializing core")) << svc->err();
    // A reload is carried out by the wait loop only: core construction is over by then.
    svc->signal(SIGHUP);
    ASSERT_TRUE(svc->wait_for_message("Configuration reloaded")) << svc->out();
    svc->signal(SIGTERM);
    EXPECT_EQ(svc->wait_exit(), 0);
    const auto lines = svc->lines();
    std::size_t warnings = 0;
    for (const auto& line : lines) {
      // Counts the warning lines and checks each one's level, target and fields; the expected
      // count is 0 or 1, never more.
      if (line["fields"]["message"] != kWarning) continue;
      ++warnings;
      EXPECT_EQ(line["level"], "WARN");
      EXPECT_EQ(line["target"], "trovane_core::app::core_storage");
      EXPECT_EQ(line["fields"]["event_kind"], "mesh_legacy_join_token");
      EXPECT_EQ(line["fields"]["failure_class"], "legacy_secret_storage");
      EXPECT_EQ(line["fields"]["config_path"], inst.config.string());
      EXPECT_EQ(line["fields"]["pending_token_path"], (inst.state / "mesh-pending-join.token").string());
      // Checked only inside the loop, so only runs that produced the warning are searched for the
      // token text.
      EXPECT_EQ(svc->out().find("tok-123"), std::string::npos) << "the token itself is never logged";
    }
    EXPECT_EQ(warnings, c.warned ? 1u : 0u);
  }
}

TEST(StartService, TwoInstancesSharingOneLogFileKeepItUnderTheCapWithWholeLines) {
  TempDir shared;
  auto log = shared.path() / "shared.log";
  // Filled to just under the cap so the instances' own lines force cuts.
  std::string old;
  // Seeds the shared file to 2000 bytes under 5 MiB, so the instances' own lines soon push it over
  // and force cuts while both are writing.
  for (int i = 0; old.size() < 5 * 1024 * 1024 - 2000; ++i) old += "{\"old\":" + std::to_string(i) + "}\n";
  spit(log, old);
  std::string text =
      std::string(kMinimalConfig).replace(kMinimalConfig.find("[dns]"), 0, "log_file = \"" + log.string() + "\"\n\n");
  Instance a(text);
  Instance b(text);
  auto sa = a.start();
  auto sb = b.start();
  ASSERT_TRUE(sa->wait_for_message("Configuration loaded, initializing core")) << sa->err();
  ASSERT_TRUE(sb->wait_for_message("Configuration loaded, initializing core")) << sb->err();
  // Twenty rounds; each round waits for the i-th reload of both instances, so neither runs ahead
  // of the other.
  for (int i = 1; i <= 20; ++i) {
    sa->signal(SIGHUP);
    sb->signal(SIGHUP);
    ASSERT_TRUE(sa->wait_for_message("Configuration reloaded", 10s, static_cast<std::size_t>(i)));
    ASSERT_TRUE(sb->wait_for_message("Configuration reloaded", 10s, static_cast<std::size_t>(i)));
  }
  sa->signal(SIGTERM);
  sb->signal(SIGTERM);
  EXPECT_EQ(sa->wait_exit(), 0);
  EXPECT_EQ(sb->wait_exit(), 0);
  std::string now = slurp(log);
  // The file must end at or under 5 MiB and smaller than the seed, which proves at least one cut
  // happened.
  EXPECT_LE(now.size(), 5u * 1024 * 1024);
  EXPECT_LT(now.size(), old.size()) << "the file was cut";
  std::istringstream lines(now);
  std::string line;
  int service_lines = 0;
  while (std::getline(lines, line)) {
    // A line torn by a cut or by interleaved writes would fail to parse as JSON.
    ASSERT_TRUE(nlohmann::json::accept(line)) << line.substr(0, 80);
    if (line.starts_with("{\"timestamp\"")) ++service_lines;
  }
  // Two instances × 20 reloads × the two lines "Received SIGHUP" and "Configuration reloaded" make
  // 80 lines that start with the timestamp key.
  EXPECT_GE(service_lines, 80);
}

TEST(StartService, HostSettingsThatCannotBeAppliedHereAreLoggedAndStartGoesOn) {
  // mixed_proxy satisfies the plan check, so start goes on to the apply step, which fails on
  // Linux.
  Instance inst(std::string(kMinimalConfig) +
                "\n[system.network]\napply_on_start = true\nmixed_proxy = \"127.0.0.1:7890\"\n");
  auto svc = inst.start();
  ASSERT_TRUE(svc->wait_for_message("System network settings apply failed; continuing with Trovane core services"))
      << svc->out() << svc->err();
  svc->signal(SIGHUP);
  ASSERT_TRUE(svc->wait_for_message("Configuration reloaded")) << "the service runs on";
  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait_exit(), 0) << "nothing was applied, so nothing is restored";
  bool saw_exceptions = false;
  for (const auto& l : svc->lines()) {
    const auto& f = l["fields"];
    if (f["message"] == "System proxy exceptions to apply on start") {
      saw_exceptions = true;
      EXPECT_EQ(l["target"], "trovane::cli::system::network");
      // With no exceptions configured, the logged entries and mode both come from defaults.
      EXPECT_EQ(f["entries"], "[\"*.local\", \"169.254/16\"]");
      EXPECT_EQ(f["entries_source"], "default");
      EXPECT_EQ(f["mode"], "merge");
      EXPECT_EQ(f["mode_source"], "default");
    }
  }
  EXPECT_TRUE(saw_exceptions);
  const auto failed = expect_log_event(
      svc->lines(),
      {"WARN", "trovane::cli", "System network settings apply failed; continuing with Trovane core services"});
  ASSERT_EQ(failed.size(), 1u);
  // The apply failure is logged once, with the platform refusal as its error field.
  EXPECT_EQ(failed[0]["error"], "PlatformUnsupported: system settings are not supported on linux");
}

}  // namespace
}  // namespace trovane::testing
