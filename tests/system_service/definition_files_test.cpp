/*
 * Tests install_file_atomically, which writes a service definition by way of a temporary name in
 * the same directory. The tests cover the mode a new file gets, and how matching and differing
 * content are handled. They also check that a replaced file keeps its owner and mode, that
 * symbolic links are followed or refused, that bad targets give errors, and that retries are
 * bounded when temporary names are taken.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/binary.hpp"
#include "system_service/definition_files.hpp"

namespace trovane::system_service {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives the permission bits including setuid, setgid and sticky; a failed stat leaves the zeroed
// struct and so gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Each test gets its own temporary directory, with x.service as the target.
class DefinitionFiles : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path target = dir.path() / "x.service";
};

TEST_F(DefinitionFiles, NewFileTakesTheCallersModeWhateverTheUmask) {
  // A umask of 0077 would cut 0644 down to 0600 if it applied, so 0644 on disk shows the mode is
  // set explicitly.
  mode_t old = ::umask(0077);
  auto first = install_file_atomically(target, "one\n", false, 0644);
  ::umask(old);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // false means the file was written; true means identical content was already there.
  EXPECT_FALSE(*first);
  EXPECT_EQ(slurp(target), "one\n");
  EXPECT_EQ(mode_of(target), 0644u);
  // Only the target is left: the temporary name went away with the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(DefinitionFiles, SameContentIsLeftUntouchedAndDifferentContentNeedsReplace) {
  ASSERT_TRUE(install_file_atomically(target, "one\n", false, 0644).has_value());
  ::chmod(target.c_str(), 0640);
  auto again = install_file_atomically(target, "one\n", false, 0644);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);
  EXPECT_EQ(mode_of(target), 0640u);

  // Different content without replace fails as a conflict and leaves the old file as it was.
  auto conflict = install_file_atomically(target, "two\n", false, 0644);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().message(),
            "DefinitionConflict: " + target.string() + " contains a different service definition; pass --force to replace it");
  EXPECT_EQ(slurp(target), "one\n");

  auto replaced = install_file_atomically(target, "two\n", true, 0644);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_FALSE(*replaced);
  EXPECT_EQ(slurp(target), "two\n");
  EXPECT_EQ(mode_of(target), 0640u);  // the replaced file's bits, not the caller's
}

TEST_F(DefinitionFiles, ReplacingKeepsTheOldOwnerWhenPrivileged) {
  // Only root can give the file another owner.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  ASSERT_TRUE(install_file_atomically(target, "one\n", false, 0600).has_value());
  ASSERT_EQ(::chown(target.c_str(), 4242, 4343), 0);
  ASSERT_TRUE(install_file_atomically(target, "two\n", true, 0644).has_value());
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
}

TEST_F(DefinitionFiles, WritingThroughALinkReplacesItsTargetUnlessLinksAreRefused) {
  fs::path real = dir.path() / "real.service";
  std::ofstream(real) << "old\n";
  fs::create_symlink(real, target);
  // Following the link, the new content lands in the link's target and the link itself remains.
  ASSERT_TRUE(install_file_atomically(target, "new\n", true, 0644).has_value());
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_EQ(slurp(real), "new\n");

  // LinkPolicy::Refuse rejects the same link before anything is written, and reading with that
  // policy fails too.
  auto refused = install_file_atomically(target, "newer\n", true, 0600, LinkPolicy::Refuse);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "InvalidDefinitionPath: " + target.string() + ": expected a regular file, not a symbolic link");
  EXPECT_EQ(slurp(real), "new\n");
  auto read = read_definition(target, LinkPolicy::Refuse);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), SystemServiceError::Kind::InvalidDefinitionPath);
}

TEST_F(DefinitionFiles, BadTargetsAreNamed) {
  struct Case {
    fs::path path;
    std::string error;
  };
  std::ofstream(dir.path() / "file") << "x";
  fs::create_directory(dir.path() / "sub.service");
  // A missing parent directory, a parent that is a regular file, and a target that is a directory
  // each give their own error.
  const Case cases[] = {
      {dir.path() / "none" / "x.service",
       "FileIo: inspect definition directory failed for `" + (dir.path() / "none").string() +
           "`: No such file or directory (os error 2)"},
      {dir.path() / "file" / "x.service",
       "FileIo: inspect definition failed for `" + (dir.path() / "file" / "x.service").string() +
           "`: Not a directory (os error 20)"},
      {dir.path() / "sub.service", "InvalidDefinitionPath: " + (dir.path() / "sub.service").string() + ": expected a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = install_file_atomically(c.path, "x", true, 0644);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(DefinitionFiles, TemporaryNameCollisionsAreRetriedUpToThirtyTwoTimes) {
  // Creates empty files under the names the installer would try: a dot, the target name, the tmp
  // tag, this process ID and consecutive counter values starting at from.
  auto occupy = [&](std::uint64_t from, int count) {
    for (int k = 0; k < count; ++k) {
      std::ofstream(dir.path() / (".x.service.trovane-tmp-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(from + static_cast<std::uint64_t>(k))));
    }
  };
  // All 32 names the next call will try are taken, so every attempt collides.
  occupy(peek_temporary_counter(), 32);
  auto exhausted = install_file_atomically(target, "x", false, 0644);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().message(), "FileIo: create unique temporary definition failed for `" + target.string() +
                                             "`: temporary name attempts exhausted");
  // With only 31 names taken from the advanced counter, the 32nd attempt finds a free name.
  occupy(peek_temporary_counter(), 31);
  EXPECT_TRUE(install_file_atomically(target, "x", false, 0644).has_value());
  EXPECT_EQ(slurp(target), "x");
}

}  // namespace
}  // namespace trovane::system_service
