/*
 * Checks the managed file helpers: write_managed_file_atomic in create-once and replace modes and
 * at the Secret level, ensure_managed_dir, prepare_managed_write_target, and the readers. New
 * files and secrets must get mode 0600, and missing parents are created as 0700. A replaced file
 * keeps its owner and permission bits except set-user-id, and a symbolic link is followed to its
 * target. Bad paths are refused with exact messages, and no temporary file or half-written content
 * is left behind. Reads accept only regular files and, for strings, valid UTF-8.
 */
#include "commons/storage/managed_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>
#include <vector>

#include "support/binary.hpp"
#include "support/file_contents.hpp"

namespace trovane::commons::storage {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::slurp;
using testing::TempDir;

// Writes the contents and then sets the mode with chmod, so the umask cannot reduce it.
void spit(const fs::path& p, std::string_view content, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << content;
  ::chmod(p.c_str(), mode);
}

// Sorted names, hidden ones included, so a leftover temporary file shows up in any comparison.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ManagedFile : public ::testing::Test {
 protected:
  // A fixed umask of 022 makes the expected modes independent of the environment; TearDown puts
  // the old umask back.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  TempDir tmp_;
  mode_t old_umask_ = 0;
};

TEST_F(ManagedFile, NewFileIsPrivateAndMissingDirectoriesAre0700) {
  const fs::path target = tmp_.path() / "a" / "b" / "token";
  // Under umask 022 a new file could be 0644, so the 0600 comes from the writer itself. The
  // parents a and a/b do not exist yet and get created.
  ASSERT_TRUE(write_managed_file_atomic(target, "secret", false));
  EXPECT_EQ(slurp(target), "secret");
  EXPECT_EQ(mode_of(target), 0600);
  EXPECT_EQ(mode_of(tmp_.path() / "a"), 0700);
  EXPECT_EQ(mode_of(tmp_.path() / "a" / "b"), 0700);
  // Only the target is left in its directory.
  EXPECT_EQ(entries(tmp_.path() / "a" / "b"), std::vector<std::string>{"token"});
}

TEST_F(ManagedFile, ExistingDirectoryKeepsItsMode) {
  const fs::path dir = tmp_.path() / "open";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  // An existing directory is accepted as it is; its mode is not tightened to 0700.
  ASSERT_TRUE(ensure_managed_dir(dir));
  EXPECT_EQ(mode_of(dir), 0755);
}

TEST_F(ManagedFile, ReplacingKeepsPermissionBitsButDropsSetUserId) {
  const fs::path target = tmp_.path() / "config.toml";
  // The old file has set-user-id (04644); the replacement keeps 0644 and drops that bit.
  spit(target, "old", 04644);
  ASSERT_TRUE(write_managed_file_atomic(target, "new", true));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(mode_of(target), 0644);
}

TEST_F(ManagedFile, SecretReplacingAReadableFileIsAlways0600) {
  const fs::path target = tmp_.path() / "admin.token";
  spit(target, "old-token", 0644);
  // A secret that replaces a world-readable file gets 0600 and belongs to the writer; it does not
  // take the old file's mode.
  ASSERT_TRUE(write_managed_file_atomic(target, "new-token", true, FileSecrecy::Secret));
  EXPECT_EQ(slurp(target), "new-token");
  EXPECT_EQ(mode_of(target), 0600);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(ManagedFile, SecretIs0600WhateverTheUmask) {
  ::umask(0);
  const fs::path target = tmp_.path() / "mesh-identity.key";
  // Even with umask 0, which leaves a create mode untouched, the secret ends up 0600.
  ASSERT_TRUE(write_managed_file_atomic(target, "seed", false, FileSecrecy::Secret));
  EXPECT_EQ(mode_of(target), 0600);
}

// A replaced configuration stays its owner's; a secret never inherits an owner who could read it.
TEST_F(ManagedFile, ReplacingKeepsAnotherOwnersFileButNotASecret) {
  // Only root can chown the files to uid 4321 and gid 4322.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  struct stat st {};
  const fs::path config = tmp_.path() / "config.toml";
  spit(config, "old", 0644);
  ASSERT_EQ(::chown(config.c_str(), 4321, 4322), 0);
  // A replaced configuration keeps the uid, the gid and the 0644 of the file it replaces.
  ASSERT_TRUE(write_managed_file_atomic(config, "new", true));
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  const fs::path token = tmp_.path() / "admin.token";
  spit(token, "old-token", 0644);
  ASSERT_EQ(::chown(token.c_str(), 4321, 4322), 0);
  // A replaced secret gets the writer's euid and egid and mode 0600, whoever owned the old file.
  ASSERT_TRUE(write_managed_file_atomic(token, "new-token", true, FileSecrecy::Secret));
  ASSERT_EQ(::stat(token.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(token), "new-token");
}

// A bare name lands in the working directory.
TEST_F(ManagedFile, BareNameIsWrittenInTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  // The working directory is restored before any assertion, because a failing ASSERT returns at
  // once and would leave the process in the temporary directory.
  fs::current_path(tmp_.path());
  auto r = write_managed_file_atomic("bare.token", "x", false);
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(slurp(tmp_.path() / "bare.token"), "x");
  // No temporary file is left beside bare.token.
  EXPECT_EQ(entries(tmp_.path()), std::vector<std::string>{"bare.token"});
}

TEST_F(ManagedFile, ReplacingThroughASymbolicLinkReplacesItsTarget) {
  const fs::path real_dir = tmp_.path() / "real";
  fs::create_directory(real_dir);
  spit(real_dir / "file", "old");
  fs::create_symlink(real_dir / "file", tmp_.path() / "link");
  // The link itself survives, and the new content lands in the file it points to, with no
  // temporary left in real.
  ASSERT_TRUE(write_managed_file_atomic(tmp_.path() / "link", "new", true));
  EXPECT_TRUE(fs::is_symlink(tmp_.path() / "link"));
  EXPECT_EQ(slurp(real_dir / "file"), "new");
  EXPECT_EQ(entries(real_dir), std::vector<std::string>{"file"});
}

TEST_F(ManagedFile, WriteRefusals) {
  const fs::path dir = tmp_.path();
  fs::create_directory(dir / "subdir");
  spit(dir / "file", "kept");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // The path has a NUL byte in the middle, which a C string cannot carry.
  const std::string nul_path = (dir / "with").native() + std::string(1, '\0') + "nul";

  struct Case {
    std::string name;
    fs::path path;
    bool replace;
    std::string message;
  };
  // For create-once, a dangling link counts as an existing entry. In replace mode its target
  // cannot be resolved. A directory is never replaced, / has no parent, and a path through a
  // regular file fails at stat with ENOTDIR.
  const std::vector<Case> cases = {
      {"existing file", dir / "file", false, (dir / "file").string() + " already exists"},
      {"existing directory", dir / "subdir", false, (dir / "subdir").string() + " already exists"},
      {"dangling link, create-once", dir / "dangling", false, (dir / "dangling").string() + " already exists"},
      {"dangling link, replace", dir / "dangling", true,
       "failed to resolve file target " + (dir / "dangling").string() + ": No such file or directory (os error 2)"},
      {"directory, replace", dir / "subdir", true,
       "invalid file path " + (dir / "subdir").string() + ": expected a regular file"},
      {"root", fs::path("/"), true, "invalid file path /: path has no parent directory"},
      {"parent is a file", dir / "file" / "child", false,
       "failed to stat file " + (dir / "file" / "child").string() + ": Not a directory (os error 20)"},
      {"NUL byte", fs::path(nul_path), false, "invalid file path " + nul_path + ": path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = write_managed_file_atomic(c.path, "x", c.replace);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // No refusal changed the kept file or left a new entry.
  EXPECT_EQ(slurp(dir / "file"), "kept");
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"dangling", "file", "subdir"}));
}

// A command checks all its targets before it writes the first one: the checks create a missing
// parent directory and nothing else.
TEST_F(ManagedFile, PreparingATargetChecksItWithoutWriting) {
  const fs::path dir = tmp_.path();
  spit(dir / "file", "kept");
  // Preparing a new target in a missing directory creates that directory as 0700 and writes
  // nothing into it.
  ASSERT_TRUE(prepare_managed_write_target(dir / "new" / "cert.pem", false));
  EXPECT_TRUE(fs::is_directory(dir / "new"));
  EXPECT_EQ(mode_of(dir / "new"), 0700);
  EXPECT_TRUE(fs::is_empty(dir / "new"));
  // The same existing file passes in replace mode and is refused with AlreadyExists in create-once
  // mode; its content stays as it was.
  ASSERT_TRUE(prepare_managed_write_target(dir / "file", true));
  auto refused = prepare_managed_write_target(dir / "file", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ManagedFileError::Kind::AlreadyExists);
  EXPECT_EQ(slurp(dir / "file"), "kept");

  // ensure_managed_dir refuses a regular file, and a path below a file fails at stat with ENOTDIR.
  auto not_a_dir = ensure_managed_dir(dir / "file");
  ASSERT_FALSE(not_a_dir);
  EXPECT_EQ(not_a_dir.error().message(), "invalid file path " + (dir / "file").string() + ": expected a directory");
  auto below_a_file = ensure_managed_dir(dir / "file" / "sub");
  ASSERT_FALSE(below_a_file);
  EXPECT_EQ(below_a_file.error().message(),
            "failed to stat directory " + (dir / "file" / "sub").string() + ": Not a directory (os error 20)");
}

TEST_F(ManagedFile, ConcurrentCreateOnceWritersHaveExactlyOneWinner) {
  const fs::path target = tmp_.path() / "identity.key";
  // Twenty threads race to create one target in create-once mode.
  constexpr int kWriters = 20;
  std::vector<std::expected<void, ManagedFileError>> results(kWriters);
  std::vector<std::string> contents(kWriters);
  // Each writer's 4096 bytes are all one distinct letter, so the surviving content names the
  // winner and shows it was not mixed with another writer's data.
  for (int i = 0; i < kWriters; ++i) contents[i] = std::string(4096, static_cast<char>('a' + i));
  {
    // The jthreads join when the block ends, so every result is in before any is read.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] { results[i] = write_managed_file_atomic(target, contents[i], false); });
    }
  }
  int winners = 0;
  int winner = -1;
  for (int i = 0; i < kWriters; ++i) {
    if (results[i]) {
      ++winners;
      winner = i;
    } else {
      // Every loser must report AlreadyExists with the plain message, not some other failure
      // caused by the race.
      EXPECT_EQ(results[i].error().kind(), ManagedFileError::Kind::AlreadyExists);
      EXPECT_EQ(results[i].error().message(), target.string() + " already exists");
    }
  }
  ASSERT_EQ(winners, 1);
  EXPECT_EQ(slurp(target), contents[winner]);
  // No temporary file from a losing writer remains.
  EXPECT_EQ(entries(tmp_.path()), std::vector<std::string>{"identity.key"});
}

TEST_F(ManagedFile, FailedWriteLeavesOldContentAndNoTemporaryFile) {
  const fs::path target = tmp_.path() / "config.toml";
  spit(target, "old content");
  // A file-size limit makes the write of the temporary file fail; run it in a child so the limit
  // stays out of the test process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ignoring SIGXFSZ turns the over-limit write into an error return instead of a signal that
    // ends the child.
    std::signal(SIGXFSZ, SIG_IGN);
    // A 16-byte limit makes the 1024-byte write of the temporary file fail.
    rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = write_managed_file_atomic(target, std::string(1024, 'n'), true);
    // The child reports only through its exit status: 0 when the failure is an Io error in the
    // "write temporary file" phase.
    const bool ok = !r && r.error().kind() == ManagedFileError::Kind::Io && r.error().phrase() == "write temporary file";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The failed replace leaves the old content and no temporary file.
  EXPECT_EQ(slurp(target), "old content");
  EXPECT_EQ(entries(tmp_.path()), std::vector<std::string>{"config.toml"});
}

TEST_F(ManagedFile, ReadsRegularFiles) {
  spit(tmp_.path() / "empty", "");
  auto empty = read_managed_file_string(tmp_.path() / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  // Bytes that are not UTF-8 pass through the byte reader unchanged.
  spit(tmp_.path() / "bin", "ab\xff");
  auto bytes = read_managed_file_bytes(tmp_.path() / "bin");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "ab\xff");
}

TEST_F(ManagedFile, ReadRefusals) {
  const fs::path dir = tmp_.path();
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_directory(dir / "subdir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  spit(dir / "latin1", "caf\xe9");

  struct Case {
    fs::path path;
    std::string message;
  };
  // A dangling link has its own message, and a missing path fails at stat with ENOENT. The 0xE9
  // after "caf" is a lead byte with no continuation, reported from index 3.
  const std::vector<Case> cases = {
      {dir / "dangling", "invalid file path " + (dir / "dangling").string() + ": symbolic link target does not exist"},
      {dir / "missing", "failed to stat file " + (dir / "missing").string() + ": No such file or directory (os error 2)"},
      {dir / "subdir", "invalid file path " + (dir / "subdir").string() + ": expected a regular file"},
      // A FIFO must be refused, not waited on for a writer that never comes.
      {dir / "fifo", "invalid file path " + (dir / "fifo").string() + ": expected a regular file"},
      {dir / "latin1",
       "managed file " + (dir / "latin1").string() + " is not valid UTF-8: incomplete utf-8 byte sequence from index 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = read_managed_file_string(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(OpenRegularFileNonblocking, RefusesAFifoWithoutWaitingForAWriter) {
  TempDir tmp;
  const fs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = open_regular_file_nonblocking(fifo);
  ASSERT_FALSE(r);
  // The call must return instead of blocking on a FIFO that has no writer, and it reports 0 rather
  // than an errno.
  EXPECT_EQ(r.error(), 0);
}

TEST(ReadRegularFileNonblocking, ReadsRegularFilesAndReportsEverythingElse) {
  TempDir tmp;
  const fs::path file = tmp.path() / "data.bin";
  // Built with an explicit length, so the NUL byte is one of the four bytes written.
  const std::string bytes("a\0b\xff", 4);
  std::ofstream(file, std::ios::binary) << bytes;
  auto read = read_regular_file_nonblocking(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, bytes);

  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    int error;  // 0: not a regular file
  };
  // A missing file reports ENOENT and a directory EISDIR, both errno values, while the FIFO gets
  // 0.
  const Case cases[] = {
      {tmp.path() / "missing", ENOENT},
      {tmp.path() / "fifo", 0},
      {tmp.path(), EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = read_regular_file_nonblocking(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace trovane::commons::storage
