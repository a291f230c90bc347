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
  std::condition_variable stdout_room;
  // The line queue of the file: queued lines back to back, and where each one ends. Kept as one
  // buffer so that queuing a line allocates nothing once the buffer has grown.
  std::string queued;
  std::vector<std::size_t> queued_ends;
  // Lines for standard output not written yet, and whether an emitting thread is writing.
  std::string stdout_pending;
  bool stdout_writing = false;
  bool shutdown_queued = false;
  bool writer_waiting = false;
  bool writer_gone = false;
  bool handshake_taken = false;
  bool paused = false;
};

namespace {

// Emitters wait for the standard-output writer beyond this backlog, as they would wait on a
// blocked standard output if each wrote alone.
constexpr std::size_t kStdoutBacklogBytes = 4 * 1024 * 1024;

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
      return;  // a failed write to standard output costs these lines only
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void run_writer(std::shared_ptr<LoggerState> s) {
  std::string bytes;
  std::vector<std::size_t> ends;
  std::vector<std::string_view> slice;
  std::unique_lock lock(s->mutex);
  for (;;) {
    if ((s->queued_ends.empty() && !s->shutdown_queued) || s->paused) {
      s->writer_waiting = true;
      s->not_empty.wait(lock, [&] { return (!s->queued_ends.empty() || s->shutdown_queued) && !s->paused; });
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
    if (s->queued_ends.empty()) break;  // only the shutdown message is left
    bytes.clear();
    ends.clear();
    bytes.swap(s->queued);
    ends.swap(s->queued_ends);
    s->not_full.notify_all();
    lock.unlock();
    // One hold of the file lock per slice of the batch; a failed write costs its records only.
    constexpr std::size_t kSlice = 512;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      slice.emplace_back(bytes.data() + begin, ends[i] - begin);
      begin = ends[i];
      if (slice.size() == kSlice || i + 1 == ends.size()) {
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
  thread_local std::string out_batch;
  line.clear();
  if (!append_log_line(line, level, std::chrono::system_clock::now(), s->options.offset, target, message, fields)) {
    return;
  }
  std::unique_lock lock(s->mutex, std::defer_lock);
  // The lock is held for a few copies only: spinning briefly is far cheaper than sleeping in the
  // kernel and being woken when several threads log at once.
  for (int spin = 0; spin < 64 && !lock.try_lock(); ++spin) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  if (!lock.owns_lock()) lock.lock();
  // Both outputs take the line under one lock, so standard output and the file keep one order.
  bool wake = false;
  if (s->writer_gone || s->shutdown_queued || s->queued_ends.size() >= s->options.queue_capacity) {
    drop_one();
  } else {
    s->queued.append(line);
    s->queued_ends.push_back(s->queued.size());
    wake = s->writer_waiting;
  }
  s->stdout_room.wait(lock, [&] { return s->stdout_pending.size() < kStdoutBacklogBytes || !s->stdout_writing; });
  s->stdout_pending.append(line);
  if (s->stdout_writing) {
    // The emitting thread that is writing takes this line with its next write.
    lock.unlock();
    if (wake) s->not_empty.notify_one();
    return;
  }
  // This thread writes standard output until nothing is pending; lines that other threads add
  // meanwhile go out together, one write for many.
  s->stdout_writing = true;
  for (;;) {
    out_batch.clear();
    out_batch.swap(s->stdout_pending);
    lock.unlock();
    if (wake) {
      s->not_empty.notify_one();
      wake = false;
    }
    write_stdout(s->options.stdout_fd, out_batch);
    lock.lock();
    if (s->stdout_pending.size() + out_batch.size() >= kStdoutBacklogBytes) s->stdout_room.notify_all();
    if (s->stdout_pending.empty()) break;
  }
  s->stdout_writing = false;
  s->stdout_room.notify_all();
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
                            [&] { return s->queued_ends.size() < s->options.queue_capacity || s->writer_gone; })) {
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
