/*
 * Tests the startup record: a small JSON file per service instance, in the state directory's
 * system-service directory, holding a request ID and an outcome that is pending, ready or failed.
 * A waiter puts down a pending record and polls it until the service answers or 60 seconds pass,
 * and the service answers only a pending record with its own request ID. The tests cover encoding,
 * strict decoding with positioned errors, the size cap, the wait on a stepped clock, finding the
 * request by instance name, clearing, refusal of symbolic links, the restart lock,
 * private-directory checks and the request ID format.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/binary.hpp"
#include "support/manual_clock_driver.hpp"
#include "system_service/startup_record.hpp"

namespace trovane::system_service {
namespace {

namespace fs = std::filesystem;

TEST(StartupRecord, WritesKeysInOrderWithoutSpaces) {
  EXPECT_EQ(encode_startup_record({"r1", Outcome{}}), R"({"request":"r1","state":"pending"})");
  EXPECT_EQ(encode_startup_record({"r1", Outcome{Outcome::State::Ready, 42, "1.0.0", ""}}),
            R"({"request":"r1","state":"ready","pid":42,"version":"1.0.0"})");
  EXPECT_EQ(encode_startup_record({"r1", Outcome{Outcome::State::Failed, 7, "", "bad \"x\"\n\x01"}}),
            R"({"request":"r1","state":"failed","pid":7,"reason":"bad \"x\"\n\u0001"})");
}

// Decoding ignores unknown fields and key order, and allows trailing whitespace. It takes state as
// a name or as an index (1 is ready), ignores fields the state does not use (the numeric reason
// beside ready), and accepts any u32 pid; checking for a usable PID is left to the waiter.
TEST(StartupRecord, ReadsRecordsByTheirRules) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: accepted
    Outcome::State state = Outcome::State::Pending;
    // The pid is compared only for accepted cases, and 0 is expected when the record carries none.
    std::uint32_t pid = 0;
  };
  // Error positions mark where the decoder noticed the fault: the missing state in {"request":"a"}
  // is reported at column 15, its closing brace.
  const Case cases[] = {
      {R"({"state":"pending","extra":[1],"request":"a"})", ""},
      {"{\"request\":\"a\",\"state\":\"pending\"}  \r\n\t", ""},
      {R"({"request":"a","state":1,"pid":5,"version":"v","reason":9})", "", Outcome::State::Ready, 5},
      {R"({"request":"a","state":"failed","pid":4294967295,"reason":"r"})", "", Outcome::State::Failed, 4294967295u},
      {R"({"request":"a","state":"ready","pid":2147483648,"version":"v"})", "", Outcome::State::Ready, 2147483648u},
      {R"({"request":"a","request":"b","state":"pending"})", "duplicate field `request` at line 1 column 28"},
      {R"({"request":"a"})", "missing field `state` at line 1 column 15"},
      {R"({"state":"pending"})", "missing field `request` at line 1 column 19"},
      {R"({"request":"a","state":"pending","state":"ready"})", "duplicate field `state` at line 1 column 48"},
      {R"({"request":"a","state":"done"})", "unknown variant `done`, expected one of `pending`, `ready`, `failed` at line 1 column 29"},
      {R"({"request":"a","state":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 24"},
      {R"({"request":"a","state":"ready","pid":1.0,"version":"v"})", "invalid type: floating point `1.0`, expected u32 at line 1 column 40"},
      {R"({"request":"a","state":"ready","pid":-1,"version":"v"})", "invalid value: integer `-1`, expected u32 at line 1 column 39"},
      {R"({"request":"a","state":"ready","pid":4294967296,"version":"v"})", "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
      {R"({"request":"a","state":"ready","pid":1})", "missing field `version` at line 1 column 39"},
      {R"({"request":"a","state":"failed","pid":1,"reason":5})", "invalid type: integer `5`, expected a string at line 1 column 50"},
      {R"({"request":7,"state":"pending"})", "invalid type: integer `7`, expected a string at line 1 column 12"},
      {"{\"request\":\"a\",\n\"state\":\"pending\"}x", "trailing characters at line 2 column 19"},
      {"[1]", "invalid type: sequence, expected struct Record at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto record = decode_startup_record(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(record.has_value()) << record.error();
      EXPECT_EQ(record->request, "a");
      EXPECT_EQ(record->outcome.state, c.state);
      EXPECT_EQ(record->outcome.pid, c.pid);
    } else {
      ASSERT_FALSE(record.has_value());
      EXPECT_EQ(record.error(), c.error);
    }
  }
}

// Each test gets a fresh state directory whose system-service directory SetUp creates; put
// overwrites the record for instance edge with exactly the given bytes.
class StartupFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ensure_private_directory(system_service_dir(state), false).has_value()); }
  void put(std::string_view text) { std::ofstream(record, std::ios::binary | std::ios::trunc) << text; }

  testing::TempDir dir;
  fs::path state = dir.path() / "state";
  fs::path record = startup_record_path(state, "edge");
  // The request the waiter owns: the record's path and the ID req-1.
  StartupRequest request{record, "req-1"};
};

TEST_F(StartupFiles, ARecordIsLimitedTo64KiB) {
  std::string text = R"({"request":"req-1","state":"pending","pad":")";
  // The padding makes the text exactly kStartupRecordMaxBytes long, counting the two closing
  // characters, so one more byte goes over the cap.
  text += std::string(kStartupRecordMaxBytes - text.size() - 2, 'p') + "\"}";
  put(text);
  EXPECT_TRUE(read_startup_record(record).has_value());
  put(text + " ");
  auto big = read_startup_record(record);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), "startup record " + record.string() + " exceeds 65536 bytes");
  // A truncated object is reported with the parser's message and position.
  put("{");
  EXPECT_EQ(read_startup_record(record).error(),
            "invalid startup record " + record.string() + ": EOF while parsing an object at line 1 column 2");
}

TEST_F(StartupFiles, TheWaitEndsWithTheServicesAnswer) {
  struct Case {
    std::string answer;
    std::string error;  // empty: ready
  };
  // A ready answer with pid 0 or 2147483648 is refused here, though the decoder accepts both. A
  // failed answer names its process and reason, and a pending record with another ID means this
  // wait was replaced.
  const Case cases[] = {
      {R"({"request":"req-1","state":"ready","pid":321,"version":"1.2.3"})", ""},
      {R"({"request":"req-1","state":"ready","pid":0,"version":"v"})", "startup reply contained an invalid PID"},
      {R"({"request":"req-1","state":"ready","pid":2147483648,"version":"v"})", "startup reply contained an invalid PID"},
      {R"({"request":"req-1","state":"failed","pid":9,"reason":"Config validation failed: x"})",
       "process 9 failed during startup: Config validation failed: x"},
      {R"({"request":"req-2","state":"pending"})", "startup verification was replaced by another request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    put(R"({"request":"req-1","state":"pending"})");
    auto clock = std::make_shared<testing::SteppedClock>();
    // Holds the last pause number seen; a value of 3 shows the wait returned at the first poll
    // after the answer.
    int polls_before_answer = 0;
    // The service answers during the third pause between polls.
    auto reply = clock->drive(
        [&] { return wait_for_startup_reply(request, WaitClock(clock)); }, std::chrono::milliseconds(100),
        [&](int step) {
          polls_before_answer = step;
          if (step == 3) put(c.answer);
        });
    EXPECT_EQ(polls_before_answer, 3);
    if (c.error.empty()) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(reply->pid, 321u);
      EXPECT_EQ(reply->version, "1.2.3");
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), c.error);
    }
  }
}

TEST_F(StartupFiles, TheWaitGivesUpAfterSixtySeconds) {
  put(R"({"request":"req-1","state":"pending"})");
  auto clock = std::make_shared<testing::SteppedClock>();
  // Without a callback nothing answers, so the clock runs the wait to its end.
  const auto start = clock->steady_now();
  auto reply = clock->drive([&] { return wait_for_startup_reply(request, WaitClock(clock)); },
                            std::chrono::milliseconds(100));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "timed out after 60 seconds waiting for Trovane to complete startup");
  // The stepped clock shows the deadline is exactly 60 seconds of waiting.
  EXPECT_EQ(clock->steady_now() - start, std::chrono::seconds(60));
  fs::remove(record);
  // A record that cannot be read ends the wait with the read error rather than a timeout.
  EXPECT_EQ(wait_for_startup_reply(request, WaitClock(clock)).error(),
            "startup record " + record.string() + " is unavailable: No such file or directory (os error 2)");
}

TEST_F(StartupFiles, TheServiceAnswersOnlyItsOwnPendingRequest) {
  put(R"({"request":"req-1","state":"pending"})");
  Outcome ready{Outcome::State::Ready, 77, "9.9", ""};
  // The record is pending with the same ID, so the outcome is written over it.
  ASSERT_TRUE(report_startup_outcome(request, ready).has_value());
  auto after = read_startup_record(record);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->outcome.state, Outcome::State::Ready);
  fs::path fresh = startup_record_path(state, "fresh");
  // A record written fresh gets mode 0600, as the stat below checks.
  ASSERT_TRUE(write_startup_record(fresh, {"r", Outcome{}}).has_value());
  struct stat st {};
  ::stat(fresh.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Already answered, or another request: left alone.
  Outcome failed{Outcome::State::Failed, 77, "", "late"};
  // Answering again succeeds but changes nothing, and so does answering for another request ID.
  ASSERT_TRUE(report_startup_outcome(request, failed).has_value());
  EXPECT_EQ(read_startup_record(record)->outcome.state, Outcome::State::Ready);
  ASSERT_TRUE(report_startup_outcome(StartupRequest{record, "other"}, failed).has_value());
  EXPECT_EQ(read_startup_record(record)->outcome.state, Outcome::State::Ready);

  // Gone: nothing to answer.
  fs::remove(record);
  EXPECT_TRUE(report_startup_outcome(request, failed).has_value());
  EXPECT_FALSE(fs::exists(record));

  put("{oops");
  // A record that does not parse is an error, unlike a missing one.
  EXPECT_FALSE(report_startup_outcome(request, failed).has_value());
}

TEST_F(StartupFiles, TheServiceFindsItsPendingRequestByItsInstanceName) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> record;
    std::optional<std::string> request;  // the request found
    std::string error;
  };
  // With the variable unset, nothing is found even beside a pending record. A missing or already
  // answered record gives nothing. An empty or non-UTF-8 name and a malformed record are errors.
  const Case cases[] = {
      {std::nullopt, R"({"request":"req-1","state":"pending"})", std::nullopt, ""},
      {"edge", std::nullopt, std::nullopt, ""},
      {"edge", R"({"request":"req-1","state":"pending"})", "req-1", ""},
      {"edge", R"({"request":"req-1","state":"ready","pid":3,"version":"v"})", std::nullopt, ""},
      {"", std::nullopt, std::nullopt,
       "InvalidName: service name \"\" must be 1..=63 bytes using only ASCII letters, digits, '-' or '_'"},
      {"ed\xff", std::nullopt, std::nullopt,
       "invalid TROVANE_SYSTEM_SERVICE_NAME: environment variable was not valid unicode: \"ed\\xFF\""},
      {"edge", "{", std::nullopt,
       "invalid startup record " + record.string() + ": EOF while parsing an object at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    // Each case starts from no record, so a previous case's file cannot leak in.
    fs::remove(record);
    if (c.record) put(*c.record);
    if (c.variable) {
      ::setenv("TROVANE_SYSTEM_SERVICE_NAME", c.variable->c_str(), 1);
    } else {
      ::unsetenv("TROVANE_SYSTEM_SERVICE_NAME");
    }
    // The variable is cleared right after this call, so later cases and tests never inherit it.
    auto loaded = load_startup_request(state);
    ::unsetenv("TROVANE_SYSTEM_SERVICE_NAME");
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error(), c.error);
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->has_value(), c.request.has_value());
    if (*loaded) {
      EXPECT_EQ((*loaded)->request_id, *c.request);
    }
  }
  // Loading never writes: the answered record is as it was.
  put(R"({"request":"req-1","state":"ready","pid":3,"version":"v"})");
  ::setenv("TROVANE_SYSTEM_SERVICE_NAME", "edge", 1);
  (void)load_startup_request(state);
  ::unsetenv("TROVANE_SYSTEM_SERVICE_NAME");
  EXPECT_EQ(read_startup_record(record)->outcome.state, Outcome::State::Ready);

  // A record directory that others may write is not acted on.
  ::chmod(system_service_dir(state).c_str(), 0777);
  // This pending request would otherwise be found, so the error comes only from the directory's
  // mode.
  put(R"({"request":"req-1","state":"pending"})");
  ::setenv("TROVANE_SYSTEM_SERVICE_NAME", "edge", 1);
  auto shared = load_startup_request(state);
  ::unsetenv("TROVANE_SYSTEM_SERVICE_NAME");
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error(), system_service_dir(state).string() + " is writable by group or others (mode 0777)");
}

TEST_F(StartupFiles, ClearingRemovesOnlyTheOwnRequest) {
  // Another request's record stays. One with the own ID is removed even though it is already
  // answered as failed.
  put(R"({"request":"req-2","state":"pending"})");
  clear_startup_record(request);
  EXPECT_TRUE(fs::exists(record));
  put(R"({"request":"req-1","state":"failed","pid":3,"reason":"x"})");
  clear_startup_record(request);
  EXPECT_FALSE(fs::exists(record));
}

// A user who can place files beside the record cannot make the writer follow a link to
// another file, on either side.
TEST_F(StartupFiles, RecordsAndLocksAreNeverReachedThroughALink) {
  fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << R"({"request":"req-1","state":"pending"})";
  // The record name is a link to a file holding this very request, so only the link check can
  // refuse it. Reading, writing and answering all fail, and the victim keeps its text.
  fs::create_symlink(victim, record);
  auto read = read_startup_record(record);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "InvalidDefinitionPath: " + record.string() + ": expected a regular file, not a symbolic link");
  EXPECT_FALSE(write_startup_record(record, {"req-1", Outcome{}}).has_value());
  EXPECT_FALSE(report_startup_outcome(request, Outcome{Outcome::State::Ready, 1, "v", ""}).has_value());
  std::string kept;
  std::getline(std::ifstream(victim), kept);
  EXPECT_EQ(kept, R"({"request":"req-1","state":"pending"})");

  fs::path lock = restart_lock_path(state, "edge");
  fs::path elsewhere = dir.path() / "elsewhere";
  // A dangling link: acquiring must fail without creating the file it points at.
  fs::create_symlink(elsewhere, lock);
  auto locked = acquire_restart_lock(lock);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), "InvalidDefinitionPath: " + lock.string() + ": expected a regular file, not a symbolic link");
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(StartupFiles, ASecondRestartFindsTheLockTaken) {
  fs::path lock = restart_lock_path(state, "edge");
  auto first = acquire_restart_lock(lock);
  ASSERT_TRUE(first.has_value()) << first.error();
  // The lock file is created with mode 0600.
  struct stat st {};
  ::stat(lock.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second acquire fails while the first is held, even from the same process, with the OS's
  // would-block error.
  auto second = acquire_restart_lock(lock);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "another restart is using " + lock.string() + ": Resource temporarily unavailable (os error 11)");
  // Replacing the held lock with an empty RestartLock releases it, so acquiring works again.
  first = RestartLock();
  EXPECT_TRUE(acquire_restart_lock(lock).has_value());
}

TEST_F(StartupFiles, PrivateDirectoriesMustBelongToTheUserAndNotBeWritableByOthers) {
  fs::path open_dir = dir.path() / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  // Mode 0777 is refused because group or others could write to the directory.
  auto writable = ensure_private_directory(open_dir);
  ASSERT_FALSE(writable.has_value());
  EXPECT_EQ(writable.error(), open_dir.string() + " is writable by group or others (mode 0777)");

  fs::path link = dir.path() / "link";
  fs::create_directory_symlink(state, link);
  // A link to a directory is accepted by default but rejected when the second argument is false.
  EXPECT_TRUE(ensure_private_directory(link).has_value());
  EXPECT_EQ(ensure_private_directory(link, false).error(), link.string() + " must be a directory");

  fs::path made = dir.path() / "a" / "b";
  // Missing parents are created, and the new directory gets mode 0700.
  ASSERT_TRUE(ensure_private_directory(made).has_value());
  struct stat st {};
  ::stat(made.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Only root can hand a directory to another owner, and that owner mismatch is refused.
  if (::geteuid() == 0) {
    fs::path foreign = dir.path() / "foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    EXPECT_EQ(ensure_private_directory(foreign).error(), foreign.string() + " is owned by uid 4242, not by uid 0 running this command");
  }
}

TEST(StartupRequestId, IsAVersionFourUuid) {
  auto id = new_request_id();
  ASSERT_EQ(id.size(), 36u);
  // Hyphens at 8, 13, 18 and 23 give the 8-4-4-4-12 layout. Position 14 holds version 4, and
  // position 19 holds one of the variant digits 8, 9, a or b.
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  // Two calls give different IDs.
  EXPECT_NE(id, new_request_id());
}

}  // namespace
}  // namespace trovane::system_service
