/*
 * Tests the takeover code's /proc readers against a fake process tree in a temporary directory,
 * plus one read of the real /proc. FakeProc writes each process's stat, status and exe link. Each
 * test passes its ProcRoot to read_process_identity or find_pids_holding_files and checks three
 * outcomes: which processes resolve to an identity, which read as absent, and which inputs return
 * an error string.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "support/binary.hpp"
#include "system_service/takeover/process_inspection.hpp"

namespace trovane::system_service::takeover {
namespace {

namespace fs = std::filesystem;

// A /proc tree of our own: each process a directory with stat, status, an exe link and fds.
class FakeProc {
 public:
  // own_euid is the uid a process's effective uid is compared with; with 1000 here, pid 12 (uid 0)
  // gets no executable read.
  FakeProc() { proc.root = dir.path(); proc.own_euid = 1000; }

  fs::path add(int pid, std::string_view comm, std::string_view state, std::string_view start, std::string_view uid_line,
               std::string_view exe) {
    fs::path p = dir.path() / std::to_string(pid);
    fs::create_directories(p / "fd");
    // Four filler fields and -1 follow the state, then the loop's thirteen values, so the start
    // time lands in field 22, where the kernel puts starttime.
    std::string stat = std::to_string(pid) + " (" + std::string(comm) + ") " + std::string(state) + " 1 1 1 0 -1";
    for (int field = 8; field <= 20; ++field) stat += " " + std::to_string(field);
    stat += " " + std::string(start) + " 99 100\n";
    std::ofstream(p / "stat") << stat;
    // The uid line is passed whole so a test can drop or shorten it; the effective uid comes from
    // its second field.
    std::ofstream(p / "status") << "Name:\tx\nState:\tS\n" << uid_line << "\nGid:\t0\t0\t0\t0\n";
    // An empty exe leaves no link, which the reader treats as a process that is exiting.
    if (!exe.empty()) fs::create_symlink(exe, p / "exe");
    return p;
  }

  testing::TempDir dir;
  ProcRoot proc;
};

TEST(ProcessIdentity, ReadsOwnerStartTimeAndExecutable) {
  FakeProc fake;
  fake.add(10, "trovane", "S", "4242", "Uid:\t1000\t1000\t1000\t1000", "/usr/bin/trovane");
  // Pid 11 has ')' inside its comm, a '+' before its start time, a space after its real uid and a
  // ' (deleted)' exe; the expected identity (uid 1000, start 77, exe /opt/trovane) shows each is
  // tolerated.
  fake.add(11, "odd) name) x", "S", "+77", "Uid:\t1000 \t1000\t1000\t1000", "/opt/trovane (deleted)");
  fake.add(12, "other", "S", "5", "Uid:\t0\t0\t0\t0", "/root/secret");
  fake.add(13, "zombie", "Z", "6", "Uid:\t1000\t1000\t1000\t1000", "/usr/bin/trovane");
  fake.add(14, "exiting", "S", "7", "Uid:\t1000\t1000\t1000\t1000", "");
  struct Case {
    int pid;
    std::optional<ProcessIdentity> identity;
  };
  const Case cases[] = {
      {10, ProcessIdentity{10, 1000, 4242, "/usr/bin/trovane"}},
      {11, ProcessIdentity{11, 1000, 77, "/opt/trovane"}},
      {12, ProcessIdentity{12, 0, 5, ""}},  // another user: its exe is not read
      {13, std::nullopt},                   // a zombie has exited
      {14, std::nullopt},                   // its exe link is gone: it is exiting
      {99, std::nullopt},                   // no such process
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    auto identity = read_process_identity(c.pid, fake.proc);
    // Every case must read without error, absent processes included: absence is an empty optional
    // inside the result.
    ASSERT_TRUE(identity.has_value()) << identity.error();
    EXPECT_EQ(*identity, c.identity);
  }
}

TEST(ProcessIdentity, MalformedDataIsAnError) {
  FakeProc fake;
  auto p = fake.add(20, "x", "S", "1", "Uid:\t1000\t1000", "/usr/bin/trovane");
  std::ofstream(p / "stat") << "20 (x S 1 2";
  fake.add(21, "x", "S", "1", "Gid:\t1000\t1000", "/usr/bin/trovane");
  auto short_stat = fake.add(22, "x", "S", "1", "Uid:\t1000\t1000", "/usr/bin/trovane");
  std::ofstream(short_stat / "stat") << "22 (x) S 1 2 3\n";
  // A start time of '12a' fails integer parsing, and the parser's message comes back as the error
  // text.
  fake.add(23, "x", "S", "12a", "Uid:\t1000\t1000", "/usr/bin/trovane");
  // A Uid line with one value has no second field, so it is reported like a missing line.
  fake.add(24, "x", "S", "1", "Uid:\t1000", "/usr/bin/trovane");
  struct Case {
    int pid;
    std::string error;
  };
  const Case cases[] = {
      {20, "malformed process stat"},
      {21, "process status has no effective uid"},
      {22, "process stat has no start time"},
      {23, "invalid digit found in string"},
      {24, "process status has no effective uid"},
      {0, "invalid PID 0"},
      {-3, "invalid PID -3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    auto identity = read_process_identity(c.pid, fake.proc);
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error(), c.error);
  }
}

TEST(ProcessIdentity, TheRealProcessIsFound) {
  // Without a ProcRoot the reader is checked against this test's own process: its effective uid
  // and the target of /proc/self/exe.
  auto own = read_process_identity(static_cast<std::int32_t>(::getpid()));
  ASSERT_TRUE(own.has_value()) << own.error();
  ASSERT_TRUE(own->has_value());
  EXPECT_EQ((*own)->effective_uid, ::geteuid());
  EXPECT_EQ((*own)->executable, fs::read_symlink("/proc/self/exe"));
}

TEST(OpenFiles, HoldersAreListedOnceInProcOrder) {
  FakeProc fake;
  testing::TempDir files;
  fs::path a = files.path() / "a.lmdb";
  fs::path b = files.path() / "b.lmdb";
  fs::path other = files.path() / "other";
  for (const auto& f : {a, b, other}) std::ofstream(f) << "x";
  auto p30 = fake.add(30, "x", "S", "1", "Uid:\t1000\t1000", "/x");
  fs::create_symlink(a, p30 / "fd" / "3");
  fs::create_symlink(b, p30 / "fd" / "4");
  auto p31 = fake.add(31, "x", "S", "1", "Uid:\t1000\t1000", "/x");
  fs::create_symlink(other, p31 / "fd" / "3");
  // A dangling link matches no target and does not make the search fail.
  fs::create_symlink(files.path() / "vanished", p31 / "fd" / "4");
  auto p32 = fake.add(32, "x", "S", "1", "Uid:\t1000\t1000", "/x");
  fs::create_symlink(b, p32 / "fd" / "7");
  fs::remove_all(fake.add(33, "x", "S", "1", "Uid:\t1000\t1000", "/x") / "fd");  // exited meanwhile
  // self is not a number, so its fd pointing at a is not counted.
  fs::create_directories(fake.dir.path() / "self" / "fd");
  fs::create_symlink(a, fake.dir.path() / "self" / "fd" / "1");

  // Pid 30 holds both targets but is listed once, 31 holds only other files, and 33 has no fd
  // directory, which leaves 30 and 32.
  auto holders = find_pids_holding_files({a, b}, fake.proc);
  ASSERT_TRUE(holders.has_value()) << holders.error();
  std::sort(holders->begin(), holders->end());  // a directory's order is the file system's
  EXPECT_EQ(*holders, (std::vector<std::int32_t>{30, 32}));

  // A target that does not exist is an error carrying the system's errno text, not an empty list.
  auto missing = find_pids_holding_files({files.path() / "nope"}, fake.proc);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(OpenFiles, SecondWhitespaceField) {
  EXPECT_EQ(second_whitespace_field("\t1000\t1001\t1002"), "1001");
  EXPECT_EQ(second_whitespace_field("  a \xe2\x80\x83 b c"), "b");  // an em space separates too
  EXPECT_EQ(second_whitespace_field("only"), std::nullopt);
  EXPECT_EQ(second_whitespace_field(""), std::nullopt);
}

}  // namespace
}  // namespace trovane::system_service::takeover
