/*
 * Runs the installed logger against two files in a temporary directory: one written through a raw
 * descriptor passed as standard output, and the size-limited log file fed by a queue and its
 * writer. The tests check that both outputs hold the same lines once the guard's scope ends, and
 * that concurrent threads keep whole lines in one order. They also check that a full queue costs
 * only file lines, and that releasing the guard does not wait for a stuck writer.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "runtime/log/logger.hpp"
#include "support/binary.hpp"
#include "support/log_capture.hpp"

namespace trovane::runtime::log {
namespace {

using trovane::testing::retire_log_fd;
using trovane::testing::TempDir;

// Parses every line as one JSON document; a torn or interleaved line makes parse throw and the
// test fail.
std::vector<nlohmann::json> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<nlohmann::json> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

struct Outputs {
  TempDir dir;
  std::filesystem::path stdout_path = dir.path() / "stdout";
  std::filesystem::path file_path = dir.path() / "trovane.log";
  // With O_APPEND, every write lands at the current end, even when several threads write at once.
  int stdout_fd = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ~Outputs() { retire_log_fd(stdout_fd); }

  LoggingGuard install(Level level, std::size_t capacity = kLineQueueCapacity) {
    int fd = ::open(file_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // The file and the logger get the same -3 h offset, which the first test finds as the
    // timestamp suffix.
    auto file = SizeLimitedLogFile::lock_and_trim(fd, LocalUtcOffset{-3 * 3600});
    return install_logger({level, LocalUtcOffset{-3 * 3600}, stdout_fd, capacity}, std::move(*file));
  }
};

TEST(Logger, BothOutputsReceiveTheSameLinesAtTheChosenLevel) {
  Outputs out;
  {
    auto guard = out.install(Level::Info);
    // Debug is below the Info level chosen here, so this line reaches neither output; only two
    // lines are expected.
    debug("trovane::cli", "not recorded");
    info("trovane::cli", "File descriptor limits", {{"soft", 1024}, {"hard", 4096}});
    warn("mesh.relay.udp", "relay slow", {{"path", std::filesystem::path("/tmp/x")}});
  }
  // Read only after the guard's scope has closed, when the test expects the file to hold every
  // line.
  auto printed = read_lines(out.stdout_path);
  auto filed = read_lines(out.file_path);
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed, filed);
  EXPECT_EQ(printed[0]["fields"]["soft"], 1024);
  EXPECT_TRUE(printed[0]["timestamp"].get<std::string>().ends_with("-03:00"));
  EXPECT_EQ(printed[1]["level"], "WARN");
  EXPECT_EQ(printed[1]["target"], "mesh.relay.udp");
}

// Threads that log at once share the writes to standard output; every line still arrives whole,
// once, and in the same order as in the file.
TEST(Logger, ConcurrentEmittersGiveWholeLinesInOneOrderOnBothOutputs) {
  Outputs out;
  // 8 threads of 2000 lines make 16000 lines, each padded by 100 bytes.
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  {
    auto guard = out.install(Level::Info);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) info("t", "concurrent", {{"thread", t}, {"i", i}, {"pad", std::string(100, 'p')}});
      });
    }
    for (auto& th : threads) th.join();
  }
  auto printed = read_lines(out.stdout_path);
  ASSERT_EQ(printed.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(printed, read_lines(out.file_path));
  // The next expected i for each thread: threads may interleave, but each thread's own lines must
  // appear as 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : printed) {
    int t = line["fields"]["thread"];
    EXPECT_EQ(line["fields"]["i"], next[static_cast<std::size_t>(t)]++) << "each thread's lines keep their order";
  }
}

TEST(Logger, AFullQueueDropsFileLinesButNotStandardOutput) {
  Outputs out;
  {
    // A queue of 5 lines. With the writer paused, 20 lines leave at least 15 for the queue to
    // drop.
    auto guard = out.install(Level::Info, 5);
    auto dropped_before = dropped_file_lines();
    pause_writer_for_test(true);
    for (int i = 0; i < 20; ++i) info("t", "burst", {{"i", i}});
    EXPECT_GE(dropped_file_lines() - dropped_before, 15u);
    pause_writer_for_test(false);
  }
  // Standard output is written whatever the queue does, so all 20 lines appear there.
  EXPECT_EQ(read_lines(out.stdout_path).size(), 20u);
  auto filed = read_lines(out.file_path);
  // The queued lines reach the file; the range allows one line beyond the queue's capacity of 5.
  EXPECT_GE(filed.size(), 5u);
  EXPECT_LE(filed.size(), 6u);
}

TEST(Logger, ReleasingTheGuardReturnsPromptlyWhileTheWriterIsStuck) {
  Outputs out;
  auto guard = out.install(Level::Info);
  pause_writer_for_test(true);
  info("t", "held");
  guard.release();  // a release that waited for the stuck writer would never return
  pause_writer_for_test(false);
  // Logged after the release with the writer running again; it must still reach standard output,
  // for 2 lines in all.
  info("t", "after release");
  EXPECT_EQ(read_lines(out.stdout_path).size(), 2u) << "standard output keeps working after the release";
}

}  // namespace
}  // namespace trovane::runtime::log
