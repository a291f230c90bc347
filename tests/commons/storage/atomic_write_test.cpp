/*
 * Checks write_file_atomically, which writes the contents into a temporary file in the plan's
 * directory and then puts it in place at the target. The fixture builds plans inside a temporary
 * directory with predictable temporary names. The tests check the resulting mode and each failure
 * step; every failure must report its step and leave no temporary file.
 */
#include "commons/storage/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/binary.hpp"
#include "support/file_contents.hpp"

namespace trovane::commons::storage {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::slurp;
using testing::TempDir;

// Counts every entry, hidden ones included, so a leftover temporary file raises the count.
std::size_t entry_count(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  AtomicWrite plan_for(const std::string& name) {
    AtomicWrite plan;
    plan.target = tmp_.path() / name;
    plan.directory = tmp_.path();
    // Names run .tmp-0, .tmp-1 and so on, from a counter that all plans of one test share, so a
    // test can create the next names in advance.
    plan.temporary_name = [this] { return ".tmp-" + std::to_string(next_++); };
    return plan;
  }
  TempDir tmp_;
  int next_ = 0;
};

TEST_F(AtomicWriteTest, ModeIsSetWhateverTheUmaskElseCarriedOverFromTheReplacedFile) {
  // Under umask 077 a plain create would give 0600, yet the explicit mode 0644 must still come out
  // exactly.
  const mode_t old_umask = ::umask(077);
  AtomicWrite plan = plan_for("f");
  plan.mode = 0644;
  ASSERT_TRUE(write_file_atomically(plan, "one").has_value());
  EXPECT_EQ(mode_of(plan.target), 0644u);

  plan.mode.reset();
  // With no mode set, the mode comes from carry_over, and 04751 carries over as 0751.
  plan.carry_over = CarriedOwnership{04751, ::geteuid(), ::getegid()};
  ASSERT_TRUE(write_file_atomically(plan, "two").has_value());
  ::umask(old_umask);
  EXPECT_EQ(mode_of(plan.target), 0751u);  // permission bits only: never set-user-id
  EXPECT_EQ(slurp(plan.target), "two");
  // Only the target remains; neither write leaves a temporary file.
  EXPECT_EQ(entry_count(tmp_.path()), 1u);
}

// Each failure names its step and leaves no temporary file behind.
TEST_F(AtomicWriteTest, FailuresNameTheirStepAndLeaveNoTemporaryFile) {
  {
    SCOPED_TRACE("a hard link never replaces a file that is there");
    AtomicWrite plan = plan_for("taken");
    std::ofstream(plan.target) << "first";
    // With replace off, the new file must not take the place of one that is already there.
    plan.replace = false;
    auto r = write_file_atomically(plan, "second");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().step, AtomicWriteStep::TargetExists);
    EXPECT_EQ(slurp(plan.target), "first");
    EXPECT_EQ(entry_count(tmp_.path()), 1u);
  }
  {
    SCOPED_TRACE("every temporary name is taken");
    AtomicWrite plan = plan_for("g");
    // The next three names are created in advance, so all three attempts meet EEXIST. The error
    // reports the last name tried, which is first + 2.
    plan.attempts = 3;
    const int first = next_;
    for (int i = first; i < first + 3; ++i) std::ofstream(tmp_.path() / (".tmp-" + std::to_string(i))) << "";
    auto r = write_file_atomically(plan, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().step, AtomicWriteStep::NoUniqueTemporary);
    EXPECT_EQ(r.error().errnum, EEXIST);
    EXPECT_EQ(r.error().temporary, tmp_.path() / (".tmp-" + std::to_string(first + 2)));
    EXPECT_FALSE(fs::exists(plan.target));
  }
  {
    SCOPED_TRACE("a rename onto a directory");
    AtomicWrite plan = plan_for("dir");
    // A directory at the target makes the final rename fail with EISDIR after the temporary file
    // was written, so that file must then be removed.
    fs::create_directory(plan.target);
    auto r = write_file_atomically(plan, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().step, AtomicWriteStep::Rename);
    EXPECT_EQ(r.error().errnum, EISDIR);
    EXPECT_FALSE(fs::exists(r.error().temporary));
  }
  {
    SCOPED_TRACE("no directory to create the temporary file in");
    AtomicWrite plan = plan_for("h");
    // A missing directory fails at the first step, before any temporary file exists.
    plan.directory = tmp_.path() / "missing";
    auto r = write_file_atomically(plan, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().step, AtomicWriteStep::CreateTemporary);
    EXPECT_EQ(r.error().errnum, ENOENT);
  }
}

}  // namespace
}  // namespace trovane::commons::storage
