#pragma once

// The process's log output: every recorded event becomes one JSON line written to standard
// output by the emitting thread and queued (128,000 lines at most, dropped when full) for the
// one writer thread that appends it to the size-limited log file.

#include <cstdint>
#include <memory>

#include "runtime/log/local_offset.hpp"
#include "runtime/log/log.hpp"
#include "runtime/log/size_limited_file.hpp"

namespace trovane::runtime::log {

inline constexpr std::size_t kLineQueueCapacity = 128'000;

struct LoggerState;

// Keeps the writer thread of the log file. Releasing it queues the shutdown message (waiting at
// most 100 ms for room) and waits at most 1 s for the writer to finish the lines queued before.
class LoggingGuard {
 public:
  LoggingGuard() = default;
  explicit LoggingGuard(std::shared_ptr<LoggerState> state) : state_(std::move(state)) {}
  LoggingGuard(LoggingGuard&&) noexcept = default;
  LoggingGuard& operator=(LoggingGuard&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ~LoggingGuard() { release(); }
  void release();

 private:
  std::shared_ptr<LoggerState> state_;
};

struct LoggerOptions {
  Level level = Level::Info;
  LocalUtcOffset offset;
  int stdout_fd = 1;
  std::size_t queue_capacity = kLineQueueCapacity;
};

// Installs the process-wide logger with the file writer over `file`. Installed once per
// process; a second install replaces the outputs (tests only).
LoggingGuard install_logger(const LoggerOptions& options, SizeLimitedLogFile file);

// Lines dropped for the file because the queue was full or the writer was gone.
std::uint64_t dropped_file_lines();

// Pauses or resumes the writer thread between records (tests: a writer stalled on the lock).
void pause_writer_for_test(bool paused);

}  // namespace trovane::runtime::log
