/*
 * Runs take_over_instance first against a scripted process table and then against real child
 * processes. StagedTable answers each lock inspection, holder lookup and identity read from lists
 * the test fills in. It records each terminate call and, unless told otherwise, removes the
 * terminated process so it reads as gone. The Takeover fixture builds a forced request for a
 * service with one database under a temporary state directory. Each test checks the error text or
 * kind, which PIDs were signalled or reported stopped, whether the startup record was published
 * and whether the report slot was filled.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "support/binary.hpp"
#include "support/manual_clock_driver.hpp"
#include "system_service/takeover/takeover.hpp"

namespace trovane::system_service::takeover {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kUid = 1000;

// A process table whose answers the test scripts step by step.
struct StagedTable {
  std::vector<std::vector<fs::path>> lock_answers;  // one per inspection; the last repeats
  // Holder lookups are consumed like lock_answers: one list per lookup, with the last list
  // repeating.
  std::vector<std::vector<std::int32_t>> holder_answers;
  // A pid missing from this map reads as a process that no longer exists.
  std::map<std::int32_t, ProcessIdentity> processes;
  std::vector<std::int32_t> terminated;
  bool exit_on_sigterm = true;
  std::size_t lock_calls = 0;
  std::size_t holder_calls = 0;

  ProcessTable table() {
    ProcessTable t;
    t.own_euid = kUid;
    // own_pid 7 lets a test list the takeover's own process among the holders.
    t.own_pid = 7;
    t.inspect_locks = [this](const std::vector<fs::path>&) -> std::expected<std::vector<fs::path>, std::string> {
      // The counter keeps rising past the list and min pins it to the last entry, so {{db}}
      // answers every inspection with db and {{db}, {}} answers db once and then empty.
      return lock_answers[std::min(lock_calls++, lock_answers.size() - 1)];
    };
    t.find_holders = [this](const std::vector<fs::path>&) -> std::expected<std::vector<std::int32_t>, std::string> {
      return holder_answers[std::min(holder_calls++, holder_answers.size() - 1)];
    };
    t.identity = [this](std::int32_t pid) -> std::expected<std::optional<ProcessIdentity>, std::string> {
      auto it = processes.find(pid);
      // An absent process is a successful empty answer, not an error.
      if (it == processes.end()) return std::nullopt;
      return it->second;
    };
    t.terminate = [this](const ConflictingProcess& p) -> std::expected<void, std::string> {
      terminated.push_back(p.pid);
      // Removing the pid makes every later identity read see the process as exited.
      if (exit_on_sigterm) processes.erase(p.pid);
      return {};
    };
    return t;
  }
};

class Takeover : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(state / "system-service");
    spec.name = "edge";
    spec.executable = "/opt/bin/trovane-edge";
    spec.state_dir = state;
    spec.database_paths = {db};
    // The last field is force; it is on by default and cleared by the test that expects a refusal.
    request = TakeoverRequest{StartupRequest{startup_record_path(state, "edge"), "req-9"}, &spec, true};
  }

  // A request counts as published once its startup record file exists.
  bool published() const { return fs::exists(request.startup.path); }

  testing::TempDir dir;
  fs::path state = dir.path() / "state";
  fs::path db = state / "mesh-control.lmdb";
  ServiceSpec spec;
  TakeoverRequest request;
  std::optional<TakeoverReport> slot;
};

ProcessIdentity process(std::int32_t pid, std::string exe, std::uint32_t uid = kUid) {
  // The start time 1000 + pid gives each process a distinct value, e.g. 1040 for pid 40, which the
  // identity-change case overwrites.
  return ProcessIdentity{pid, uid, 1000u + static_cast<std::uint64_t>(pid), std::move(exe)};
}

TEST_F(Takeover, HoldersThatAreNotOurOwnCopiesMakeTheDatabasesBusy) {
  StagedTable staged;
  staged.lock_answers = {{db}};
  // 41 appears twice and 7 is the takeover's own pid running the spec's executable. The error
  // lists [7, 40, 41], so holders are reported sorted and once each. None counts as a verified
  // copy: 40 runs another program and 41 belongs to uid 0.
  staged.holder_answers = {{41, 40, 41, 7}};
  staged.processes = {{40, process(40, "/usr/bin/postgres")}, {41, process(41, "/usr/bin/trovane", 0)},
                      {7, process(7, "/opt/bin/trovane-edge")}};
  auto r = take_over_instance(slot, request, real_wait_clock(), staged.table());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "ResourceBusy: databases [\"" + db.string() +
                                     "\"] are locked by PIDs [7, 40, 41], none of which could be verified as an "
                                     "Trovane process owned by uid 1000; the managed service is not running");
  EXPECT_TRUE(staged.terminated.empty());
  EXPECT_FALSE(published());
  EXPECT_FALSE(slot.has_value());
}

TEST_F(Takeover, ACopyIsRefusedWithoutForce) {
  StagedTable staged;
  staged.lock_answers = {{db}};
  staged.holder_answers = {{40, 41}};
  // Both executables are accepted as copies although neither is the spec's path; without force
  // they are reported with ExistingInstance and never signalled.
  staged.processes = {{40, process(40, "/usr/bin/trovane")}, {41, process(41, "/srv/trovane-edge")}};
  request.force = false;
  auto r = take_over_instance(slot, request, real_wait_clock(), staged.table());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SystemServiceError::Kind::ExistingInstance);
  EXPECT_EQ(r.error().pids(), (std::vector<long>{40, 41}));
  EXPECT_TRUE(staged.terminated.empty());
  EXPECT_FALSE(published());
}

TEST_F(Takeover, ACopyThatExitsOnSigtermIsReportedAndTheRequestPublished) {
  StagedTable staged;
  // The first two inspections still see the lock, so 40 is signalled; the third, after terminate,
  // finds the database free.
  staged.lock_answers = {{db}, {db}, {}};
  staged.holder_answers = {{40}};
  staged.processes = {{40, process(40, "/usr/bin/trovane")}};
  auto r = take_over_instance(slot, request, real_wait_clock(), staged.table());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(staged.terminated, std::vector<std::int32_t>{40});
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->stopped_pids, std::vector<long>{40});
  auto record = read_startup_record(request.startup.path);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->request, "req-9");
  EXPECT_EQ(record->outcome.state, Outcome::State::Pending);
}

TEST_F(Takeover, DatabasesReleasedBeforeTheSecondLookAreTakenOverWithoutStoppingAnything) {
  StagedTable staged;
  // The second look already finds the database free, so the postgres holder, which would otherwise
  // make it busy, is left alone.
  staged.lock_answers = {{db}, {}};
  staged.holder_answers = {{40}};
  staged.processes = {{40, process(40, "/usr/bin/postgres")}};
  ASSERT_TRUE(take_over_instance(slot, request, real_wait_clock(), staged.table()).has_value());
  EXPECT_TRUE(slot.has_value() && slot->stopped_pids.empty());
  EXPECT_TRUE(published());
}

// A candidate that has let go of the databases by the time it would be signalled is neither
// signalled nor waited for: the takeover goes on at once instead of waiting 35 s for a process
// that no longer stands in the way.
TEST_F(Takeover, ACandidateThatLetGoOfTheDatabasesIsNotWaitedFor) {
  StagedTable staged;
  staged.lock_answers = {{db}, {db}, {}};
  // The second holder lookup is empty, so 40 is dropped before any signal. The step count of 0
  // shows no clock time was spent waiting.
  staged.holder_answers = {{40}, {}};
  staged.processes = {{40, process(40, "/usr/bin/trovane")}};
  auto clock = std::make_shared<testing::SteppedClock>();
  int steps = 0;
  auto r = clock->drive([&] { return take_over_instance(slot, request, WaitClock(clock), staged.table()); }, 100ms,
                        [&](int n) { steps = n; });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(steps, 0);
  EXPECT_TRUE(staged.terminated.empty());
  EXPECT_TRUE(slot.has_value() && slot->stopped_pids.empty());
  EXPECT_TRUE(published());
}

TEST_F(Takeover, ACopyThatIgnoresSigtermTimesOutAfter35Seconds) {
  StagedTable staged;
  // 40 stays in the map after terminate and every inspection still reports db, so only the
  // deadline ends the wait.
  staged.exit_on_sigterm = false;
  staged.lock_answers = {{db}};
  staged.holder_answers = {{40}};
  staged.processes = {{40, process(40, "/usr/bin/trovane")}};
  auto clock = std::make_shared<testing::SteppedClock>();
  const auto start = clock->steady_now();
  auto r = clock->drive([&] { return take_over_instance(slot, request, WaitClock(clock), staged.table()); }, 100ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "CommandFailed: failed to stop the conflicting Trovane processes: timed out waiting for Trovane PIDs [40] "
            "that held the databases to exit (SIGTERM was sent to [40]); the replacement was not started");
  // The wait gives up at exactly 35 s of clock time on the stepped clock.
  EXPECT_EQ(clock->steady_now() - start, 35s);
  EXPECT_FALSE(published());
  EXPECT_FALSE(slot.has_value());
}

TEST_F(Takeover, StoppingFailuresAreNamed) {
  struct Case {
    const char* name;
    std::function<void(StagedTable&)> stage;
    std::string error;
  };
  const Case cases[] = {
      {"identity changed", [](StagedTable& s) { s.processes[40].start_time = 1; },
       "CommandFailed: failed to stop the conflicting Trovane processes: process 40 changed identity before "
       "takeover; no signal was sent to that PID"},
      {"still locked by a successor",
       [](StagedTable& s) {
         // The stage replaces the default answers, so /db stays locked through all three
         // inspections.
         s.lock_answers = {{"/db"}, {"/db"}, {"/db"}};
         // The third lookup, made after 40 is stopped, finds a different holder; the error names
         // 77 as the remaining holder and 40 as the one stopped.
         s.holder_answers = {{40}, {40}, {77}};
       },
       "CommandFailed: failed to stop the conflicting Trovane processes: databases [\"/db\"] remain locked by PIDs "
       "[77] after stopping [40]; another supervisor may be restarting the old instance; the replacement was not "
       "started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StagedTable staged;
    staged.lock_answers = {{db}};
    staged.holder_answers = {{40}};
    ProcessIdentity recorded = process(40, "/usr/bin/trovane");
    staged.processes = {{40, recorded}};
    // The identity read at inspection is the recorded one; the stage changes what comes after.
    auto table = staged.table();
    // Only the first identity read, made at inspection, returns the recorded process; later reads
    // go to the staged map.
    bool first = true;
    auto read = table.identity;
    table.identity = [&, read](std::int32_t pid) -> std::expected<std::optional<ProcessIdentity>, std::string> {
      if (first) {
        first = false;
        return recorded;
      }
      return read(pid);
    };
    // The stage runs after table() was taken, but the table's lambdas reach staged through this,
    // so its changes still take effect.
    c.stage(staged);
    auto r = take_over_instance(slot, request, real_wait_clock(), table);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(published());
  }
}

// Real processes: a child of this test that holds the database lock.
class Holder {
 public:
  Holder(const fs::path& db, bool ignore_sigterm) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    // The child takes an exclusive flock on the database and then pauses until killed, so the lock
    // lasts as long as the Holder.
    pid_ = ::fork();
    if (pid_ == 0) {
      if (ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
      int fd = ::open(db.c_str(), O_RDWR | O_CREAT, 0600);
      ::flock(fd, LOCK_EX);
      char c = 'x';
      (void)::write(ready[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    // Blocking on the child's byte ensures the lock is held before the test starts its takeover.
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }
  ~Holder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST_F(Takeover, DatabasesThatDoNotExistYetAreHeldByNobody) {
  // This overload runs against the real system; with no database file yet, nothing holds it and
  // the request is published straight away.
  auto r = take_over_instance(slot, request);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(slot.has_value() && slot->stopped_pids.empty());
  EXPECT_TRUE(published());

  // A directory at the database path is refused at inspection rather than treated as free.
  fs::create_directory(db);
  auto dir_db = take_over_instance(slot, request);
  ASSERT_FALSE(dir_db.has_value());
  EXPECT_EQ(dir_db.error().message(), "CommandFailed: failed to inspect the processes holding this instance's "
                                      "databases: " + db.string() + " is not a regular database file");
}

// The stopped holder stays a zombie until this test reaps it: it has exited all the same, and
// the takeover must not wait for it.
TEST_F(Takeover, ARealCopyIsStoppedThroughItsPidfdEvenBeforeItsParentReapsIt) {
  // The forked holder runs this test binary. A spec executable with the same file name in another
  // directory is enough for it to be accepted as a copy.
  spec.executable = fs::path("/elsewhere") / fs::read_symlink("/proc/self/exe").filename();
  Holder holder(db, false);
  // A real process exits in real time: the wait runs on the real clock.
  auto r = take_over_instance(slot, request);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->stopped_pids, std::vector<long>{holder.pid()});
  EXPECT_TRUE(published());
  int status = 0;
  // WNOHANG returning the pid shows the child had already died of SIGTERM, although the takeover
  // returned without reaping it.
  ASSERT_EQ(::waitpid(holder.pid(), &status, WNOHANG), holder.pid());
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(Takeover, ARealHolderOfAnotherProgramIsNeverSignalled) {
  // The spec's executable does not share this test binary's file name, so the holder is reported
  // as busy and left running.
  Holder holder(db, false);
  auto r = take_over_instance(slot, request);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SystemServiceError::Kind::ResourceBusy);
  EXPECT_EQ(r.error().pids(), std::vector<long>{holder.pid()});
  EXPECT_EQ(::waitpid(holder.pid(), nullptr, WNOHANG), 0);  // still running
}

}  // namespace
}  // namespace trovane::system_service::takeover
