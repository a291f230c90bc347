/*
 * Exercises SizeLimitedLogFile on real files. It checks when opening trims an oversized file and
 * when a write cuts the file down to its newest part. It checks how a record too large for any
 * file becomes a marker line, and how batches and two processes on one path stay under kMaxBytes.
 * It also covers a cut that reads short or stops before shortening. Most tests prefill the file
 * with numbered_lines, so whatever survives a cut can be checked as a suffix of the old content
 * that starts at a line boundary.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "runtime/log/size_limited_file.hpp"
#include "support/binary.hpp"
#include "support/log_capture.hpp"

namespace trovane::runtime::log {
namespace {

using trovane::testing::TempDir;
// By the case names below, the cap is 5,000,000 + 242,880 = 5,242,880 bytes, and a file may reach
// it exactly.
constexpr std::uint64_t kMax = SizeLimitedLogFile::kMaxBytes;
constexpr std::uint64_t kRetain = SizeLimitedLogFile::kRetainBytes;

// Reads the whole file as bytes; binary mode keeps line feeds as they are.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lines "line-000001\n"... of a fixed width, until `size` bytes.
std::string numbered_lines(std::uint64_t size) {
  std::string s;
  // Each line is 12 bytes ("line-", six digits, a line feed), added while a whole one still fits.
  // The rest is 'x' padding with no line feed, so numbered_lines(30) is two lines and six 'x'. 8
  // MiB holds 699,050 lines, within six digits.
  for (int i = 0; s.size() + 12 <= size; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "line-%06d\n", i);
    s += buf;
  }
  s.append(size - s.size(), 'x');
  return s;
}

// Opens with O_APPEND as the logger does, lets lock_and_trim cut an oversized file, and turns a
// failure into an exception that stops the test.
SizeLimitedLogFile open_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  auto f = SizeLimitedLogFile::lock_and_trim(fd);
  if (!f) throw std::runtime_error(f.error().message());
  return std::move(*f);
}

TEST(SizeLimitedLogFile, CutsOnlyWhenTheRecordWouldPassTheCap) {
  struct Case {
    const char* name;
    std::uint64_t existing;
    std::uint64_t record;
    bool cut;
  };
  // The first two cases straddle the cap by one byte; the last shows that even a small record cuts
  // once the sum passes it.
  const Case cases[] = {
      {"exactly at the cap", 5'000'000, 242'880, false},
      {"one byte over", 5'000'000, 242'881, true},
      {"small file", 1000, 100, false},
      {"just under the cap, small record", kMax - 10, 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.path() / "trovane.log";
    std::string old = numbered_lines(c.existing);
    std::ofstream(path, std::ios::binary) << old;
    auto file = open_file(path);
    // A record of exactly c.record bytes, ending in a line feed like every log line.
    std::string record(c.record - 1, 'r');
    record += '\n';
    // write_record returns an error code, and false means the write succeeded.
    ASSERT_FALSE(file.write_record(record));
    std::string now = read_all(path);
    ASSERT_TRUE(now.ends_with(record));
    std::string kept = now.substr(0, now.size() - record.size());
    // Without a cut, the old content precedes the record untouched. After a cut, what is left is
    // at most kRetainBytes, a suffix of the old content, and starts at a whole line.
    if (!c.cut) {
      EXPECT_EQ(kept, old);
    } else {
      EXPECT_LE(now.size(), kMax);
      EXPECT_LE(kept.size(), kRetain);
      EXPECT_TRUE(old.ends_with(kept)) << "the newest part survives";
      EXPECT_TRUE(kept.empty() || kept.starts_with("line-")) << "and starts at a line boundary";
    }
  }
}

TEST(SizeLimitedLogFile, AnOversizedFileIsCutAtStartUp) {
  TempDir dir;
  auto path = dir.path() / "trovane.log";
  // 8 MiB is over the cap, so opening alone must cut it.
  std::string old = numbered_lines(8 * 1024 * 1024);
  std::ofstream(path, std::ios::binary) << old;
  { auto file = open_file(path); }
  std::string now = read_all(path);
  EXPECT_LE(now.size(), kRetain);
  // The cut keeps close to kRetainBytes, not far less.
  EXPECT_GT(now.size(), kRetain - 100);
  EXPECT_TRUE(now.starts_with("line-"));
  EXPECT_TRUE(old.ends_with(now));

  auto small = dir.path() / "small.log";
  // A file of exactly the cap is not cut at start-up and stays byte for byte the same.
  std::string five = numbered_lines(kMax);
  std::ofstream(small, std::ios::binary) << five;
  { auto file = open_file(small); }
  EXPECT_EQ(read_all(small), five);
}

TEST(SizeLimitedLogFile, ATailWithoutLineFeedIsDropped) {
  TempDir dir;
  auto path = dir.path() / "trovane.log";
  // 3 MiB with no line feed: 3,145,728 + 2,300,000 passes the cap, and the retained tail has no
  // line boundary to start from. So all of it goes, and the file ends up holding the record alone.
  std::ofstream(path, std::ios::binary) << std::string(3 * 1024 * 1024, 'z');
  auto file = open_file(path);
  std::string record(2'300'000, 'r');
  record.back() = '\n';
  ASSERT_FALSE(file.write_record(record));
  EXPECT_EQ(read_all(path), record);
}

TEST(SizeLimitedLogFile, AnOversizedRecordBecomesAValidMarkerLine) {
  TempDir dir;
  auto path = dir.path() / "trovane.log";
  std::ofstream(path, std::ios::binary) << "{\"a\":1}\n";
  auto file = open_file(path);
  // Over 6,000,000 bytes, above the cap itself, so no cut could make room for it.
  std::string record = "{\"fields\":{\"message\":\"" + std::string(6'000'000, 'm') + "\"}}\n";
  ASSERT_FALSE(file.write_record(record));
  std::string now = read_all(path);
  std::istringstream lines(now);
  std::string line;
  std::vector<nlohmann::json> docs;
  while (std::getline(lines, line)) docs.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(docs.size(), 2u) << "the old line stays, the record is replaced by one short line";
  const auto marker = trovane::testing::expect_log_event(
      {docs[1]}, {"WARN", "trovane::runtime::log", "Log record too large for the log file; record replaced"});
  ASSERT_EQ(marker.size(), 1u);
  // The marker records the size of the record it replaced.
  EXPECT_EQ(marker[0]["record_bytes"], record.size());
  EXPECT_LT(now.size(), 1000u);
}

// A file whose content ends before the size it reports (as when it shrinks under a cut) fails the
// cut with its own text rather than a generic I/O error, and nothing is rewritten.
TEST(SizeLimitedLogFile, ACutThatReadsShortFailsToFillTheWholeBuffer) {
  // Pseudo-files report a size of one page but hold a few bytes only.
  int fd = ::open("/sys/devices/system/cpu/online", O_RDONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no pseudo-file to read short from";
  auto file = SizeLimitedLogFile::lock_and_trim(fd);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  // trim_tail is called directly with a size under the cap; the short read makes it return this
  // specific error text.
  EXPECT_EQ(file->trim_tail(kMax - 100).message(), "failed to fill whole buffer");
}

TEST(SizeLimitedLogFile, ACutInterruptedBeforeShorteningKeepsTheNewestLines) {
  TempDir dir;
  auto path = dir.path() / "trovane.log";
  std::string old = numbered_lines(kMax);
  std::ofstream(path, std::ios::binary) << old;
  auto file = open_file(path);
  // Makes the cut stop after the newest part is written over the head and before the file is
  // shortened; write_record then returns an error.
  SizeLimitedLogFile::stop_before_truncate_for_test(true);
  auto ec = file.write_record("{\"new\":1}\n");
  // Cleared before any check can fail and skip it, so later writes run normally.
  SizeLimitedLogFile::stop_before_truncate_for_test(false);
  EXPECT_TRUE(ec);
  std::string now = read_all(path);
  // The newest 2 MiB were written over the head first: nothing of them is lost.
  std::string tail = old.substr(old.size() - kRetain);
  // The retained part begins after the first line feed in the newest kRetainBytes, so its leading
  // partial line is dropped.
  tail = tail.substr(tail.find('\n') + 1);
  EXPECT_TRUE(now.starts_with(tail));
}

TEST(SizeLimitedLogFile, ABatchKeepsTheCapAndTheOrderOfItsRecords) {
  TempDir dir;
  auto path = dir.path() / "trovane.log";
  std::ofstream(path, std::ios::binary) << numbered_lines(kMax - 1000);
  auto file = open_file(path);
  std::vector<std::string> batch;
  // 3000 records of a little over 2000 bytes each come to about 6 MB, more than the cap, so the
  // batch must cut while it is being written.
  for (int i = 0; i < 3000; ++i) batch.push_back("{\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string(2000, 'p') + "\"}\n");
  // Next comes a record above the cap, which must become its marker line, then a last small record
  // that must end the file.
  batch.push_back("{\"huge\":\"" + std::string(6'000'000, 'h') + "\"}\n");
  batch.push_back("{\"last\":true}\n");
  std::vector<std::string_view> views(batch.begin(), batch.end());
  ASSERT_FALSE(file.write_records(views));
  std::string now = read_all(path);
  EXPECT_LE(now.size(), kMax);
  EXPECT_TRUE(now.ends_with("{\"last\":true}\n"));
  std::istringstream lines(now);
  std::string line;
  int previous = -1;
  bool marker = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("line-")) continue;  // survivors of the first cut
    auto doc = nlohmann::json::parse(line);
    if (doc.contains("i")) {
      // Surviving i records must keep rising; previous ends at 2999 only if the newest one
      // survived the cuts.
      EXPECT_GT(doc["i"].get<int>(), previous);
      previous = doc["i"];
    }
    if (doc.contains("fields")) marker = true;
  }
  EXPECT_TRUE(marker) << "the oversized record became its marker line";
  EXPECT_EQ(previous, 2999);
}

TEST(SizeLimitedLogFile, TwoWriterProcessesStayUnderTheCapWithWholeLines) {
  TempDir dir;
  auto path = dir.path() / "shared.log";
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    // Each child opens its own descriptor and runs lock_and_trim on the same path, so the two
    // processes share only the file.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      auto f = SizeLimitedLogFile::lock_and_trim(fd);
      // Exit codes 3 and 4 tell an open failure from a write failure; _exit ends the forked copy
      // of the test process without running its exit handlers.
      if (!f) _exit(3);
      // Writer 0 pads by 900 bytes and writer 1 by 1200, each with its own letter. 6000 lines come
      // to over 5 MB per writer, so each writer alone passes the cap.
      std::string payload(900 + p * 300, 'a' + p);
      for (int i = 0; i < 6000; ++i) {
        std::string line = "{\"writer\":" + std::to_string(p) + ",\"i\":" + std::to_string(i) + ",\"pad\":\"" + payload + "\"}\n";
        if (f->write_record(line)) _exit(4);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    // Each child must have exited normally with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string now = read_all(path);
  EXPECT_LE(now.size(), kMax);
  std::istringstream lines(now);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // Every line must be one whole JSON value; a torn or interleaved line fails to parse.
    EXPECT_TRUE(nlohmann::json::accept(line)) << line.substr(0, 80);
  }
  // Over 1000 whole lines, roughly a megabyte at these sizes, must remain after the cuts.
  EXPECT_GT(count, 1000);
}

}  // namespace
}  // namespace trovane::runtime::log
