// A storm of 10,000 address changes (5,000 adds, then 5,000 deletes) on a physical-looking
// interface in a network namespace of its own, watched at the same time by the network monitor
// and by `ip monitor`. Prints the monitor's CPU seconds, flushes and events beside the CPU
// seconds and lines of `ip monitor`. Needs root (for the namespace); says so and stops otherwise.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/network/monitor.hpp"
#include "runtime/log/logger.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

extern char** environ;

namespace {

using namespace trovane;
using namespace std::chrono_literals;

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::size_t count_lines(const std::string& path, std::string_view needle = {}) {
  std::ifstream in(path);
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) {
    if (needle.empty() || line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

int run(const char* command) { return std::system(command); }

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::puts("network_monitor_bench: needs root for a network namespace; skipped");
    return 0;
  }
  // Before any thread exists, so that every thread and child lives in the namespace.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare");
    return 1;
  }
  if (run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 && "
          "ip link add eth0 type veth peer name eth1 && ip link set eth0 up && ip link set eth1 up && "
          "ip link set lo up") != 0) {
    return 1;
  }
  const std::string dir = "/tmp/trovane-netmon-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string batch = dir + "/storm.batch";
  {
    std::ofstream out(batch);
    for (int i = 0; i < 5000; ++i) out << "addr add 10." << 1 + i / 250 << "." << i % 250 << ".1/32 dev eth0\n";
    for (int i = 0; i < 5000; ++i) out << "addr del 10." << 1 + i / 250 << "." << i % 250 << ".1/32 dev eth0\n";
  }

  // The monitor's log goes to a file; its debug lines count the flushes.
  const std::string log_path = dir + "/monitor.log";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int file_fd = ::open((dir + "/trovane.log").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto guard = runtime::log::install_logger({runtime::log::Level::Debug, {}, log_fd},
                                            std::move(*runtime::log::SizeLimitedLogFile::lock_and_trim(file_fd)));

  runtime::Runtime rt(2);
  platform::network::NetworkEventSender tx(platform::network::kNetworkEventCapacity);
  auto rx = tx.subscribe();
  std::atomic<std::size_t> events = 0;
  std::atomic<bool> done = false;
  std::thread counter([&] {
    rt.block_on([&]() -> boost::asio::awaitable<void> {
      while (!done) {
        auto got = co_await rx.recv();
        if (got) ++events;
        else if (got.error().kind == runtime::BroadcastRecvError::Kind::Closed) break;
      }
    }());
  });
  runtime::ShutdownToken token;
  auto task = runtime::spawn_task(rt.executor(), [&] { return platform::network::run_network_monitor(tx, token); });
  std::this_thread::sleep_for(1s);  // the listener and its first probe are up

  // The baseline watches the same storm.
  const std::string ip_out = dir + "/ip-monitor.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, ip_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {const_cast<char*>("ip"), const_cast<char*>("monitor"), const_cast<char*>("address"),
                  const_cast<char*>("route"), const_cast<char*>("link"), nullptr};
  pid_t ip_monitor = 0;
  posix_spawnp(&ip_monitor, "ip", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  std::this_thread::sleep_for(300ms);

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto started = std::chrono::steady_clock::now();
  if (run(("ip -batch " + batch).c_str()) != 0) return 1;
  auto storm = std::chrono::steady_clock::now() - started;
  std::this_thread::sleep_for(2s);  // the last window flushes
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);

  ::kill(ip_monitor, SIGTERM);
  int status = 0;
  rusage ip_usage{};
  ::wait4(ip_monitor, &status, 0, &ip_usage);

  token.cancel();
  rt.block_on(task.join());
  done = true;
  tx.send(platform::network::ResyncRequired{"bench end"});
  counter.join();
  guard.release();

  std::printf("storm: 10000 address changes in %.2f s\n", std::chrono::duration<double>(storm).count());
  std::printf("network monitor: %.3f CPU s, %zu flushes, %zu events\n", cpu_seconds(after) - cpu_seconds(before),
              count_lines(log_path, "Sending aggregated network change events"), events.load() - 1);
  std::printf("ip monitor (baseline): %.3f CPU s, %zu lines\n", cpu_seconds(ip_usage), count_lines(ip_out));
  std::filesystem::remove_all(dir);
  return 0;
}
