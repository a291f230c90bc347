#include "runtime/log/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log/json_line.hpp"

namespace trovane::runtime::log {

struct LoggerState {
  LoggerState(const LoggerOptions& o, SizeLimitedLogFile f) : options(o), file(std::move(f)) {}
  LoggerOptions options;
  SizeLimitedLogFile file;

  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::condition_variable handshake_cv;
  std::deque<std::string> lines;
  bool shutdown_queued = false;
  bool writer_waiting = false;
  bool writer_gone = false;
  bool handshake_taken = false;
  bool paused = false;
};

namespace {

std::atomic<int> g_level{100};  // nothing is recorded before installation
std::atomic<std::uint64_t> g_dropped{0};
std::mutex g_install_mutex;
std::shared_ptr<LoggerState> g_state;  // guarded by g_install_mutex for replacement
std::atomic<LoggerState*> g_active{nullptr};

void drop_one() {
  std::uint64_t v = g_dropped.load(std::memory_order_relaxed);
  while (v != UINT64_MAX && !g_dropped.compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) {
  }
}

void write_stdout(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed write to standard output costs this line only
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void run_writer(std::shared_ptr<LoggerState> s) {
  std::deque<std::string> batch;
  std::unique_lock lock(s->mutex);
  for (;;) {
    if ((s->lines.empty() && !s->shutdown_queued) || s->paused) {
      s->writer_waiting = true;
      s->not_empty.wait(lock, [&] { return (!s->lines.empty() || s->shutdown_queued) && !s->paused; });
      s->writer_waiting = false;
      if (!s->shutdown_queued) {
        // Let a burst gather before draining: emitters only wake a waiting writer, so this
        // keeps the wake-ups (and their system calls on the emitting side) to about one per
        // millisecond under load.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.lock();
      }
      continue;
    }
    if (s->lines.empty()) break;  // only the shutdown message is left
    batch.swap(s->lines);
    s->not_full.notify_all();
    lock.unlock();
    // One hold of the file lock per slice of the batch; a failed write costs its records only.
    constexpr std::size_t k_slice = 512;
    std::vector<std::string> slice;
    slice.reserve(std::min(batch.size(), k_slice));
    while (!batch.empty()) {
      slice.push_back(std::move(batch.front()));
      batch.pop_front();
      if (slice.size() == k_slice || batch.empty()) {
        (void)s->file.write_records(slice);
        slice.clear();
      }
    }
    lock.lock();
  }
  s->writer_gone = true;
  s->handshake_taken = true;
  s->handshake_cv.notify_all();
}

}  // namespace

bool enabled(Level level) { return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed); }

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  LoggerState* s = g_active.load(std::memory_order_acquire);
  if (s == nullptr) return;
  thread_local std::string line;
  line.clear();
  if (!append_log_line(line, level, std::chrono::system_clock::now(), s->options.offset, target, message, fields)) {
    return;
  }
  write_stdout(s->options.stdout_fd, line);
  bool wake = false;
  {
    std::lock_guard lock(s->mutex);
    if (s->writer_gone || s->shutdown_queued || s->lines.size() >= s->options.queue_capacity) {
      drop_one();
      return;
    }
    s->lines.emplace_back(line);
    wake = s->writer_waiting;
  }
  if (wake) s->not_empty.notify_one();
}

LoggingGuard install_logger(const LoggerOptions& options, SizeLimitedLogFile file) {
  auto state = std::make_shared<LoggerState>(options, std::move(file));
  {
    std::lock_guard lock(g_install_mutex);
    g_state = state;  // kept for the life of the process: emitters hold raw pointers
    static std::deque<std::shared_ptr<LoggerState>> retired;
    retired.push_back(state);
    g_active.store(state.get(), std::memory_order_release);
    g_level.store(static_cast<int>(options.level));
  }
  std::thread(run_writer, state).detach();
  return LoggingGuard(state);
}

void LoggingGuard::release() {
  if (!state_) return;
  auto s = std::move(state_);
  std::unique_lock lock(s->mutex);
  if (s->writer_gone) return;
  if (!s->not_full.wait_for(lock, std::chrono::milliseconds(100),
                            [&] { return s->lines.size() < s->options.queue_capacity || s->writer_gone; })) {
    lock.unlock();
    write_stdout(s->options.stdout_fd, "Failed to send shutdown signal to logging worker. Error: Shutdown\n");
    return;
  }
  if (s->writer_gone) return;
  s->shutdown_queued = true;
  s->not_empty.notify_one();
  s->handshake_cv.wait_for(lock, std::chrono::seconds(1), [&] { return s->handshake_taken; });
}

std::uint64_t dropped_file_lines() { return g_dropped.load(); }

void pause_writer_for_test(bool paused) {
  LoggerState* s = g_active.load();
  if (s == nullptr) return;
  std::lock_guard lock(s->mutex);
  s->paused = paused;
  s->not_empty.notify_all();
}

}  // namespace trovane::runtime::log
