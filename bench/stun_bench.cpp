// STUN Binding replies per CPU second of one server thread, beside coturn (Debian package
// `coturn`, run STUN only) answering the same requests in the same run. Our STUN thread and coturn
// run on the same dedicated CPU, taking turns round by round, the clients on the other CPUs; the
// ratio is given as the median and range of the rounds (bench/rounds.hpp). Clients on loopback keep
// a window of requests in flight; the per-address limiter is raised for the run, since every
// client shares 127.0.0.1.
//
//   build/bench/stun_bench [seconds-per-run] [rounds=N]

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.hpp"
#include "cpus.hpp"
#include "mesh/stun/stun_server.hpp"
#include "mesh/wire/constants.hpp"
#include "rounds.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace trovane;
using asio::ip::udp;

constexpr int kClients = 4;
constexpr int kWindow = 32;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// The mesh's Binding request: SOFTWARE with the mesh's tag, then FINGERPRINT.
std::vector<std::uint8_t> binding_request(std::uint32_t id) {
  const std::string_view tag = mesh::wire::kStunSoftwareTag;
  std::vector<std::uint8_t> out;
  put16(out, mesh::stun::kBindingRequest);
  put16(out, static_cast<std::uint16_t>(4 + tag.size() + 8));
  put32(out, mesh::stun::kMagicCookie);
  put32(out, id);
  put32(out, 0x6d657368);
  put32(out, ~id);
  put16(out, 0x8022);
  put16(out, static_cast<std::uint16_t>(tag.size()));
  out.insert(out.end(), tag.begin(), tag.end());
  const std::uint32_t crc = mesh::stun::stun_crc32(out);
  put16(out, mesh::stun::kAttrFingerprint);
  put16(out, 4);
  put32(out, crc ^ mesh::stun::kFingerprintXor);
  return out;
}

using trovane::bench::Placement;
using trovane::bench::pin_thread;
using trovane::bench::process_cpu_seconds;
using trovane::bench::thread_cpu_seconds;

// Clients that keep `kWindow` requests each in flight against `server` for `seconds`; returns the
// replies received while `counting` was set.
struct Load {
  std::atomic<bool> stop{false};
  std::atomic<bool> counting{false};
  std::atomic<std::uint64_t> replies{0};
  std::vector<std::thread> threads;

  explicit Load(const udp::endpoint& server) {
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([this, server, c] {
        asio::io_context io;
        udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
        timeval timeout{0, 100'000};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const auto request = binding_request(static_cast<std::uint32_t>(c));
        std::uint8_t buffer[128];
        while (!stop.load()) {
          for (int i = 0; i < kWindow; ++i) socket.send_to(asio::buffer(request), server);
          // Refill the window as replies come; a timeout starts a fresh window.
          while (!stop.load()) {
            const ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            if (counting.load(std::memory_order_relaxed)) replies.fetch_add(1, std::memory_order_relaxed);
            socket.send_to(asio::buffer(request), server);
          }
        }
      });
    }
  }
  ~Load() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

struct Figure {
  double per_cpu_second = 0;
  double per_second = 0;
};

Figure measure(const udp::endpoint& server, double seconds, const std::function<double()>& server_cpu) {
  Load load(server);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpu0 = server_cpu();
  load.counting = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  load.counting = false;
  const double cpu = server_cpu() - cpu0;
  const auto replies = static_cast<double>(load.replies.load());
  return Figure{cpu > 0 ? replies / cpu : 0, replies / seconds};
}

Figure ours(double seconds, const Placement& placement) {
  runtime::Runtime rt{1, 1};
  // The worker thread that runs the receive loop goes to the measured CPU; the rest stays with the load.
  asio::post(rt.executor(), asio::use_future([&] { pin_thread(placement.measured); })).get();
  auto clock = runtime::system_clock();
  // The run's clients all come from 127.0.0.1: a bucket that never runs dry.
  auto limiter = std::make_shared<mesh::stun::StunSourceLimiter>(1e12, 1e12);
  auto counters = std::make_shared<mesh::stun::StunServerCounters>();
  runtime::ShutdownToken token;
  auto sockets = mesh::stun::bind_stun_sockets(rt.executor(), *commons::net::parse_socket_address("127.0.0.1:0"));
  if (sockets.empty()) return {};
  const udp::endpoint server = sockets[0].local_endpoint();
  auto done = asio::co_spawn(rt.executor(),
                             mesh::stun::stun_server_recv_loop(std::move(sockets[0]), limiter, counters, clock, token),
                             asio::use_future);
  // The worker thread's own CPU clock, read on that thread.
  auto cpu = [&] { return asio::post(rt.executor(), asio::use_future([] { return thread_cpu_seconds(); })).get(); };
  const Figure figure = measure(server, seconds, cpu);
  token.cancel();
  done.get();
  std::printf("  trovane: %.0f replies/s, %.0f per CPU second (%llu answered, %llu limited, %llu dropped)\n",
              figure.per_second, figure.per_cpu_second,
              static_cast<unsigned long long>(counters->binding_success_total.load()),
              static_cast<unsigned long long>(counters->rate_limited_total.load()),
              static_cast<unsigned long long>(counters->dropped_malformed_total.load() +
                                              counters->dropped_non_trovane_usage_total.load()));
  return figure;
}

int free_udp_port() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

// Whether a Binding request to `server` is answered within a few seconds.
bool answers(const udp::endpoint& server) {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  timeval timeout{0, 100'000};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const auto request = binding_request(99);
  std::uint8_t buffer[256];
  for (int attempt = 0; attempt < 50; ++attempt) {
    socket.send_to(asio::buffer(request), server);
    if (::recv(socket.native_handle(), buffer, sizeof buffer, 0) > 0) return true;
  }
  return false;
}

Figure coturn(double seconds, const Placement& placement) {
  const int port = free_udp_port();
  const pid_t pid = fork();
  if (pid == 0) {
    pin_thread(placement.measured);
    freopen("/dev/null", "w", stderr);  // it reports the SCTP listener it cannot open
    const std::string port_text = std::to_string(port);
    execlp("turnserver", "turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-L", "127.0.0.1",
           "-p", port_text.c_str(), "--relay-threads", "1", "--no-stdout-log", "--log-file", "/dev/null",
           "--simple-log", static_cast<char*>(nullptr));
    _exit(127);
  }
  const udp::endpoint server(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  Figure figure;
  if (answers(server)) {
    figure = measure(server, seconds, [pid] { return process_cpu_seconds(pid); });
    std::printf("  coturn:  %.0f replies/s, %.0f per CPU second\n", figure.per_second, figure.per_cpu_second);
  } else {
    std::printf("  coturn:  not answering (is the coturn package installed? scripts/install-deps.sh)\n");
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return figure;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int rounds = argc > 2 ? trovane::bench::rounds_asked(argv[2]) : trovane::bench::kMinRounds;
  trovane::bench::print_load_average("before");
  const Placement placement = trovane::bench::place(1);
  pin_thread(placement.load);
  std::printf("STUN Binding replies, %d loopback clients with %d requests in flight each; our STUN thread and coturn on "
              "%s; %d rounds of %.1f s, the two taking turns:\n",
              kClients, kWindow, trovane::bench::describe(placement).c_str(), rounds, seconds);
  const auto figures = trovane::bench::alternate(rounds, {[&] { return ours(seconds, placement).per_cpu_second; },
                                                          [&] { return coturn(seconds, placement).per_cpu_second; }});
  using trovane::bench::show;
  using trovane::bench::spread;
  std::printf("STUN: %s replies per server CPU second; coturn: %s; ours/coturn %s\n",
              show(spread(figures[0]), "", "%.0f").c_str(), show(spread(figures[1]), "", "%.0f").c_str(),
              show(spread(trovane::bench::ratios(figures[0], figures[1])), "x").c_str());
  trovane::bench::print_load_average("after");
  return 0;
}
