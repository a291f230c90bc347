// Logging throughput and caller-side latency of our JSON-lines logger beside spdlog's
// asynchronous logger writing the same events to the same two destinations (a file standing in
// for redirected standard output, and the log file).
//
//   build/bench/logging_bench [events-per-thread]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log/logger.hpp"

#ifdef TROVANE_BENCH_SPDLOG
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Measures how many events per second each logger accepts and how long each call keeps the caller
// waiting, first with one thread and then with four. run starts the workers together, times every
// emit call, then runs a drain step inside the timed span so that throughput includes writing out
// what is still queued. main then sets how many lines reached the log file: from the trovane
// logger's drop counter, or by counting newlines in the spdlog file. print reports both the
// accepted rate and the kept rate. Each run uses fresh files in a temporary directory named after
// the process id, and that directory is removed at the end.
struct Figures {
  // Every emitted event divided by the time from releasing the workers to the end of drain, so
  // events dropped later still count here.
  double events_per_second = 0;
  double p50_ns = 0;
  double p99_ns = 0;
  double p999_ns = 0;
  // run leaves this at zero; main fills it in afterwards.
  std::uint64_t file_lines = 0;
};

// Counts newline bytes in 64 KiB chunks. A file that cannot be opened gives 0, and a final line
// without a trailing newline is not counted.
std::uint64_t count_lines(const fs::path& p) {
  FILE* f = std::fopen(p.c_str(), "r");
  if (f == nullptr) return 0;
  std::uint64_t n = 0;
  char buf[65536];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) n += static_cast<std::uint64_t>(std::count(buf, buf + got, '\n'));
  std::fclose(f);
  return n;
}

// Each thread records into its own vector, reserved before it reports ready, so recording in the
// timed loop takes no lock and needs no reallocation.
template <typename Emit, typename Drain>
Figures run(int threads, int per_thread, Emit emit, Drain drain) {
  std::vector<std::vector<std::uint32_t>> samples(static_cast<std::size_t>(threads));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto& s = samples[static_cast<std::size_t>(t)];
      s.reserve(static_cast<std::size_t>(per_thread));
      // The threads busy-wait on go rather than block, so each starts emitting as soon as main
      // flips it.
      ++ready;
      while (!go.load()) {
      }
      for (int i = 0; i < per_thread; ++i) {
        auto t0 = Clock::now();
        emit(t, i);
        // Latencies are kept as uint32 nanoseconds, which holds calls of up to about 4.29 s.
        s.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
      }
    });
  }
  // The clock starts only after every worker has reserved its buffer, so thread creation stays out
  // of the timed span.
  while (ready.load() != threads) {
  }
  auto start = Clock::now();
  go = true;
  for (auto& w : workers) w.join();
  // Inside the timed span: for trovane this releases the logger guard, and for spdlog it flushes
  // and shuts down.
  drain();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<std::uint32_t> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.events_per_second = static_cast<double>(all.size()) / seconds;
  // With 800000 samples (four threads), p50 is all[400000], p99 is all[792000] and p99.9 is
  // all[799200].
  f.p50_ns = all[all.size() / 2];
  f.p99_ns = all[all.size() * 99 / 100];
  f.p999_ns = all[all.size() * 999 / 1000];
  return f;
}

// For example, 800000 events accepted at 2,000,000/s with 600000 file lines gives 1,500,000
// kept/s.
void print(const char* name, int threads, const Figures& f, std::uint64_t total) {
  // Events that reached the log file per second: an event dropped on the way does not count.
  const double kept_per_second = f.events_per_second * static_cast<double>(f.file_lines) / static_cast<double>(total);
  std::printf("%-8s threads=%d  events/s=%10.0f  kept/s=%10.0f  caller p50=%6.0f ns  p99=%7.0f ns  p99.9=%8.0f ns  "
              "file lines=%llu/%llu\n",
              name, threads, f.events_per_second, kept_per_second, f.p50_ns, f.p99_ns, f.p999_ns,
              static_cast<unsigned long long>(f.file_lines), static_cast<unsigned long long>(total));
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for a non-numeric argument.
  int per_thread = argc > 1 ? std::atoi(argv[1]) : 200000;
  fs::path dir = fs::temp_directory_path() / ("trovane-logging-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // For example, four threads at the default 200000 events each give 800000.
  for (int threads : {1, 4}) {
    std::uint64_t total = static_cast<std::uint64_t>(threads) * static_cast<std::uint64_t>(per_thread);
    {
      fs::path out = dir / "trovane.stdout";
      fs::path file = dir / "trovane.log";
      // Removing the files first makes each thread count start from empty files.
      fs::remove(out);
      fs::remove(file);
      // BENCH_DISCARD_STDOUT=1 measures the logger without the cost of the standard-output file.
      int out_fd = std::getenv("BENCH_DISCARD_STDOUT") ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                                     : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int file_fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      using namespace trovane::runtime::log;
      // The counter is cumulative, so subtracting this reading leaves only the drops from this
      // run.
      const std::uint64_t dropped_before = dropped_file_lines();
      auto guard = install_logger({Level::Info, {}, out_fd, kLineQueueCapacity},
                                  std::move(*SizeLimitedLogFile::lock_and_trim(file_fd)));
      auto f = run(
          threads, per_thread,
          [](int t, int i) {
            info("mesh.relay.udp", "Relay frame forwarded", {{"session", t}, {"seq", i}, {"peer", "node-7f3a"}});
          },
          [&] { guard.release(); });
      // The file is capped at 5 MiB: count what reached it through drops reported by the logger.
      f.file_lines = total - (dropped_file_lines() - dropped_before);
      print("trovane", threads, f, total);
      ::close(out_fd);
    }
#ifdef TROVANE_BENCH_SPDLOG
    // Two overflow policies: overrun_oldest never makes the caller wait but loses events once
    // its queue is full; block keeps every event and makes the caller wait for room.
    for (auto policy : {spdlog::async_overflow_policy::overrun_oldest, spdlog::async_overflow_policy::block}) {
      const bool blocks = policy == spdlog::async_overflow_policy::block;
      fs::path out = dir / "spdlog.stdout";
      fs::path file = dir / "spdlog.log";
      fs::remove(out);
      fs::remove(file);
      // A new pool is created for each policy because the previous run's drain called
      // spdlog::shutdown. It has 128000 queue slots and one worker thread.
      spdlog::init_thread_pool(128000, 1);
      auto out_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(out.string());
      auto file_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string());
      auto logger = std::make_shared<spdlog::async_logger>("mesh.relay.udp", spdlog::sinks_init_list{out_sink, file_sink},
                                                           spdlog::thread_pool(), policy);
      // The pattern builds a JSON line around the message, and the message text itself supplies
      // the remaining fields.
      logger->set_pattern(R"({"timestamp":"%Y-%m-%dT%H:%M:%S.%fZ","level":"%^%l%$","fields":{"message":%v},"target":"%n"})",
                          spdlog::pattern_time_type::utc);
      auto f = run(
          threads, per_thread,
          [&](int t, int i) {
            logger->info(R"("Relay frame forwarded","session":{},"seq":{},"peer":"{}")", t, i, "node-7f3a");
          },
          [&] {
            logger->flush();
            spdlog::shutdown();
          });
      // Here the kept count comes from counting the file's lines.
      f.file_lines = count_lines(file);
      print(blocks ? "spdlog/b" : "spdlog/o", threads, f, total);
    }
#endif
  }
  // Removes both loggers' files along with the directory.
  fs::remove_all(dir);
  return 0;
}
