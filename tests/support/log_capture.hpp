#pragma once

// The process-wide logger pointed at files of a temporary directory, so that a test can read the
// JSON lines that the code under test logged.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log/logger.hpp"
#include "support/binary.hpp"

namespace trovane::testing {

// A released logger keeps writing its standard-output lines to the descriptor it was given, until
// another logger is installed. Closing that descriptor would let the next file this process opens
// take its number and receive those lines (a store's data file, for one): the number is kept open
// on /dev/null instead.
inline void retire_log_fd(int fd) {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return;
  ::dup3(null_fd, fd, O_CLOEXEC);
  ::close(null_fd);
}

// One log event as an operator filters it: level ("WARN"), target and message, which are part of
// the interface together.
struct LogEvent {
  std::string_view level;
  std::string_view target;
  std::string_view message;
};

// The fields of the lines of `lines` that carry `event` (its level, target and message all
// three), in order. When none does, the test fails at the caller, naming the level and target of
// every line that has the message under another level or target; those lines' fields are returned
// then, so that the caller's checks of the fields still run.
inline std::vector<nlohmann::json> expect_log_event(const std::vector<nlohmann::json>& lines, const LogEvent& event,
                                                    std::source_location where = std::source_location::current()) {
  std::vector<nlohmann::json> found;
  std::vector<nlohmann::json> misfiled;
  std::string elsewhere;
  for (const auto& line : lines) {
    if (!line.contains("fields") || line["fields"].value("message", "") != event.message) continue;
    const std::string level = line.value("level", "");
    const std::string target = line.value("target", "");
    if (level == event.level && target == event.target) {
      found.push_back(line["fields"]);
    } else {
      misfiled.push_back(line["fields"]);
      elsewhere += " " + level + " " + target + ";";
    }
  }
  if (found.empty()) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << "no " << event.level << " \"" << event.message << "\" under " << event.target
        << (elsewhere.empty() ? std::string(" (nor under any other level or target)") : "; logged as:" + elsewhere);
    return misfiled;
  }
  return found;
}

class CapturedLog {
 public:
  explicit CapturedLog(runtime::log::Level level = runtime::log::Level::Info) : level_(level) {}
  ~CapturedLog() {
    guard.release();
    retire_log_fd(fd);
  }

 private:
  runtime::log::Level level_;

 public:
  TempDir dir;
  std::filesystem::path out = dir.path() / "stdout";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  runtime::log::LoggingGuard guard = [this] {
    int file_fd = ::open((dir.path() / "trovane.log").c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    return runtime::log::install_logger({level_, {}, fd, 1000},
                                        std::move(*runtime::log::SizeLimitedLogFile::lock_and_trim(file_fd)));
  }();

  std::vector<nlohmann::json> lines() const {
    std::ifstream in(out);
    std::vector<nlohmann::json> v;
    std::string line;
    while (std::getline(in, line)) {
      // A line the logging thread is still writing has no newline yet: it is read once whole.
      if (in.eof()) break;
      v.push_back(nlohmann::json::parse(line));
    }
    return v;
  }

  // The lines whose message is `message`.
  std::vector<nlohmann::json> with_message(std::string_view message) const {
    std::vector<nlohmann::json> found;
    for (auto& line : lines()) {
      if (line["fields"]["message"] == message) found.push_back(std::move(line));
    }
    return found;
  }

  // The fields of the lines that carry `event`, in order; see `expect_log_event`.
  std::vector<nlohmann::json> expect_event(const LogEvent& event,
                                           std::source_location where = std::source_location::current()) const {
    return expect_log_event(lines(), event, where);
  }

  // The fields of the lines whose message is `message`, in order.
  std::vector<nlohmann::json> fields_with_message(std::string_view message) const {
    std::vector<nlohmann::json> found;
    for (auto& line : with_message(message)) found.push_back(std::move(line["fields"]));
    return found;
  }
};

}  // namespace trovane::testing
