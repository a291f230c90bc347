// Relay benchmarks, each figure beside a baseline measured in the same run, the two compared as
// bench/rounds.hpp lays out (same dedicated CPU, turns round by round, median and range of the
// ratio over at least 10 rounds, the load average before and after):
//   - TLS forwarding: 10 node pairs pump 1,400-byte frames through one relay thread (per-source
//     limits raised); Gbps per CPU second of the relay thread alone, beside socat relaying one TLS
//     stream to another (Gbps per socat CPU second; plain, and with the relay's own socket options
//     as a second baseline); and the summed ceiling, decrypting, encrypting (`openssl
//     speed -evp aes-256-gcm` at 16 KiB, both ways) and forwarding the same bytes over plain TCP
//     (socat with the relay's socket options), all three measured in each round, with the relay's
//     share of it; and the floor, the least a forwarder on OpenSSL's record layer spends: a bare
//     OpenSSL forwarder written here (SSL_read, then SSL_write of what was read, its records in
//     one send, one thread, receiving as the relay does), taking socat's client stream, with its
//     share of the ceiling (it can pass it) and the relay's figure beside it; and the ceiling as
//     one program, a crypto forwarder written here (plain TCP in and out, each 16 KiB received
//     decrypted and encrypted again in place with AES-256-GCM, no record layer), with its share
//     of the summed ceiling and the relay's share of it; and a relay's floor, a bare relay written
//     here (on OpenSSL, one thread, epoll) doing what the relay must for the same nodes and
//     frames (each frame checked, its source's bucket charged, copied once into its destination's
//     queue, written in batches of at most 16 frames), with its share of the ceiling and the
//     relay's figure beside it; and the same bare relay on tasks, shaped as the relay's sessions
//     must be (a reader and a writer task per node on a strand of its own, Asio's reactor, each
//     queue under a mutex), with its share of the ceiling, its figure against the bare relay's,
//     and the relay's beside it. The sink behind socat and the forwarders checks each byte against
//     the one sent at its place in the stream; the nodes count what the relay and the bare relays
//     deliver. The relay's thread, socat, the forwarders, the bare relay and openssl speed run on
//     the same dedicated CPU (the last one allowed), the nodes and the baselines' client and sink
//     on the others. The nodes run in a process of their own, so that no forwarder shares a
//     process, an allocator or its caches with the load it is measured under;
//   - TLS forwarding both ways: the same 10 pairs, each node pumping frames to the other and
//     counting what arrives, through the relay and through the bare relay, taking turns on the
//     same CPU; Gbps per CPU second of each and the share of the frames the relay queued that it
//     dropped from full queues;
//   - 100 node pairs at the default per-source policy sending half of that peak: frames lost and
//     the relay latency (p50, p99);
//   - RSS per idle relay session with 1,000 sessions attached, in a fresh process that only opens
//     them (clients in a child process);
//   - UDP relay datagrams per CPU second of the receive loop, beside a bare recvmmsg/sendmmsg
//     forwarder, both on the same dedicated CPU, taking turns.
//
//   build/bench/relay_bench [seconds-per-run] [tls|both|latency|idle|udp ...] [rounds=N] [cpu=N]
// (cpu=N puts the relay and its baselines on CPU N instead of the last one, when another
// benchmark already uses that.)

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "commons/crypto/ed25519.hpp"
#include "cpu_time.hpp"
#include "cpus.hpp"
#include "mesh/relay/capability_handshake.hpp"
#include "mesh/relay/relay_frame.hpp"
#include "mesh/relay/relay_listener.hpp"
#include "mesh/relay/udp_relay/udp_relay_loop.hpp"
#include "mesh/transport/tls_transport.hpp"
#include "mesh/wire/constants.hpp"
#include "mesh/wire/signing.hpp"
#include "rounds.hpp"
#include "runtime/counting_allocator.hpp"
#include "runtime/thread_role.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace trovane;
using namespace trovane::mesh::relay;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct AlwaysActive final : RelayMembership {
  bool is_active_node(const NodeId&) override { return true; }
};

NodeId node(int i) {
  NodeId id;
  id.bytes.fill(static_cast<std::uint8_t>(i));
  id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
  return id;
}

using trovane::bench::alternate;
using trovane::bench::cpu_list;
using trovane::bench::pin_thread;
using trovane::bench::Placement;
using trovane::bench::ratios;
using trovane::bench::show;
using trovane::bench::spread;
using trovane::bench::process_cpu_seconds;
using trovane::bench::thread_cpu_seconds;

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A certificate and key in PEM files, made with the openssl tool (socat reads the same files).
fs::path make_certificate() {
  const fs::path dir = fs::temp_directory_path() / ("relay_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost -keyout " +
                          (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "openssl req failed\n");
    std::exit(1);
  }
  return dir;
}

std::shared_ptr<asio::ssl::context> server_context(const fs::path& dir) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file((dir / "cert.pem").string());
  ctx->use_private_key_file((dir / "key.pem").string(), asio::ssl::context::pem);
  mesh::transport::select_alpn(*ctx, mesh::relay::kRelayAlpn);
  return ctx;
}

// The control key the relay trusts; the nodes' tickets are signed with it (also in a child).
const commons::crypto::Ed25519SigningKey& bench_control_key() {
  static const commons::crypto::Ed25519SigningKey key{commons::crypto::Bytes32{9}};
  return key;
}

// A ticket for `id` to the relay under test, valid for an hour.
mesh::wire::RelayTicket bench_ticket(const NodeId& id) {
  mesh::wire::RelayTicket t;
  t.node_id = id;
  t.relay_id = "relay-1";
  t.expires_at_unix_seconds = static_cast<std::int64_t>(time(nullptr)) + 3600;
  mesh::wire::sign_relay_ticket(t, bench_control_key());
  return t;
}

struct RelayUnderTest {
  asio::io_context io{1};
  std::shared_ptr<RelayHub> hub;
  tcp::endpoint endpoint;
  runtime::ShutdownToken token;
  std::thread thread;

  RelayUnderTest(const fs::path& dir, RelayHubSettings hub_settings, std::vector<int> cpus = {}) {
    auto clock = runtime::system_clock();
    hub = std::make_shared<RelayHub>(hub_settings, clock);
    auto settings = std::make_shared<RelayAdmissionSettings>();
    settings->relay_id = "relay-1";
    settings->control_public_key = bench_control_key().public_key();
    settings->membership = std::make_shared<AlwaysActive>();
    auto ctx = std::make_shared<RelayListenerContext>(RelayListenerContext{server_context(dir), {hub, settings, nullptr, clock}, token});
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    acceptor.listen(4096);
    endpoint = acceptor.local_endpoint();
    asio::co_spawn(io, relay_accept_loop(std::move(acceptor), ctx), asio::detached);
    thread = std::thread([this, cpus] {
      if (!cpus.empty()) pin_thread(cpus);
      io.run();
    });
  }
  double cpu_now() {
    return asio::post(io, asio::use_future([] { return thread_cpu_seconds(); })).get();
  }
  ~RelayUnderTest() {
    token.cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    io.stop();
    thread.join();
  }
};

// A node's TLS connection to the relay, admitted.
struct BenchNode {
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  std::unique_ptr<mesh::transport::TlsStream> stream;
  std::unique_ptr<RelayFrameReader> reader;

  asio::awaitable<bool> attach(tcp::endpoint relay, mesh::wire::RelayTicket ticket) {
    stream = std::make_unique<mesh::transport::TlsStream>(co_await asio::this_coro::executor, ctx);
    mesh::transport::offer_alpn(*stream, mesh::relay::kRelayAlpn);
    if (auto [e] = co_await stream->lowest_layer().async_connect(relay, kTuple); e) co_return false;
    if (auto [e] = co_await stream->async_handshake(asio::ssl::stream_base::client, kTuple); e) co_return false;
    std::vector<std::uint8_t> versions(1, 1);
    const std::string json = encode_capability_hello(CapabilityHello{std::move(versions), ticket});
    const RelayFrame hello{RelayFrameKind::CapabilityHello, {}, 0, std::vector<std::uint8_t>(json.begin(), json.end())};
    if (!co_await write_relay_frame(*stream, hello)) co_return false;
    reader = std::make_unique<RelayFrameReader>(*stream, RelayDirection::RelayToEdge);
    auto ack = co_await reader->next();
    co_return ack.has_value();
  }
};

// Nodes 1..count, each connected and admitted one after the other on `clients`.
std::vector<std::unique_ptr<BenchNode>> attach_nodes(const tcp::endpoint& relay, asio::io_context& clients, int count) {
  std::vector<std::unique_ptr<BenchNode>> nodes;
  for (int i = 0; i < count; ++i) {
    nodes.push_back(std::make_unique<BenchNode>());
    auto ok = asio::co_spawn(clients, nodes.back()->attach(relay, bench_ticket(node(i + 1))), asio::use_future);
    clients.run();
    clients.restart();
    if (!ok.get()) {
      std::fprintf(stderr, "node %d was not admitted\n", i);
      std::exit(1);
    }
  }
  return nodes;
}

// Writes 1,400-byte frames to `dst` in batches of 16 until `stop`.
asio::awaitable<void> pump(mesh::transport::TlsStream& stream, NodeId dst, const std::atomic<bool>& stop) {
  std::vector<std::uint8_t> batch;
  std::vector<std::uint8_t> payload(1400, 0x55);
  payload[0] = 4;
  for (int i = 0; i < 16; ++i) (void)append_relay_frame(batch, RelayFrame{RelayFrameKind::WireGuardPacket, dst.bytes, 0, payload});
  while (!stop.load()) {
    if (auto [e, n] = co_await asio::async_write(stream, asio::buffer(batch), kTuple); e) co_return;
  }
}

// Counts the payload bytes arriving on `stream` without taking the frames apart (every frame
// carries 1,400 bytes), so that the receiving nodes keep up with the relay on few threads.
asio::awaitable<void> drain(mesh::transport::TlsStream& stream, std::atomic<std::uint64_t>& bytes) {
  std::vector<std::uint8_t> buffer(65536);
  std::uint64_t wire = 0;
  constexpr std::uint64_t kFrame = 1400 + kRelayFrameHeader;
  for (;;) {
    auto [e, n] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
    if (e) co_return;
    const std::uint64_t frames_before = wire / kFrame;
    wire += n;
    bytes.fetch_add((wire / kFrame - frames_before) * 1400, std::memory_order_relaxed);
  }
}

struct TlsFigures {
  double gbps_per_core = 0;
  double frames_per_second = 0;  // delivered, all pairs together
  // Frames taken into the destinations' queues, and of those, dropped from full queues (each to
  // make room for the one that came in its place).
  std::uint64_t queued = 0;
  std::uint64_t dropped = 0;
};

// The nodes' process for 10 pairs, one way or both.
std::vector<std::string> pumping_clients_args(int port, bool both_ways) {
  std::vector<std::string> args{"--pumping-clients", std::to_string(port), "10"};
  if (both_ways) args.emplace_back("both");
  return args;
}

// Replaces this process (a child just forked) with this program run with `args`.
[[noreturn]] void exec_self(std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string self = "relay_bench";
  argv.push_back(self.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  _exit(127);
}

// A benchmark program started again as a child (`relay_bench --<role> …`), its standard input and
// output on pipes. The child answers each byte it reads with one line (a figure of its own) and
// ends when its input closes.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
      std::fprintf(stderr, "pipe failed\n");
      std::exit(1);
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      exec_self(args);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = fdopen(out[0], "r");
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    close(to_);
    waitpid(pid_, nullptr, 0);
    fclose(from_);
  }
  // The child's next line as a number; -1 once it has gone.
  long long query() {
    if (write(to_, "?", 1) != 1) return -1;
    return next_line();
  }
  long long next_line() {
    const auto line = next_text();
    return line ? std::atoll(line->c_str()) : -1;
  }
  // The child's next line as it is, without its end; nothing once it has gone.
  std::optional<std::string> next_text() {
    char line[256];
    if (!fgets(line, sizeof line, from_)) return std::nullopt;
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

// Answers each byte on standard input with `figure()` on a line of its own, until input closes.
template <class Figure>
void answer_queries(Figure figure) {
  char c;
  while (read(0, &c, 1) > 0) {
    std::printf("%lld\n", static_cast<long long>(figure()));
    std::fflush(stdout);
  }
}

// The child side of the throughput run: `pairs` node pairs attach, the first of each pair pumps
// frames to the second (with `both_ways`, each to the other, a node's pump and drain taking turns
// on its stream); each query answers with the payload bytes delivered so far.
int pumping_clients(const char* port, int pairs, bool both_ways) {
  asio::io_context clients;
  const tcp::endpoint relay(asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::atoi(port)));
  auto nodes = attach_nodes(relay, clients, 2 * pairs);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bytes{0};
  for (int i = 0; i < 2 * pairs; i += 2) {
    if (both_ways) {
      for (const int k : {i, i + 1}) {
        const auto stream_turns = asio::make_strand(clients);
        asio::co_spawn(stream_turns, pump(*nodes[k]->stream, node(k == i ? i + 2 : i + 1), stop), asio::detached);
        asio::co_spawn(stream_turns, drain(*nodes[k]->stream, bytes), asio::detached);
      }
      continue;
    }
    asio::co_spawn(clients, pump(*nodes[i]->stream, node(i + 2), stop), asio::detached);
    asio::co_spawn(clients, drain(*nodes[i + 1]->stream, bytes), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { clients.run(); });
  // Attached; what the sessions negotiated (all alike) tells the parent that they are up.
  std::printf("%s %s\n", SSL_get_version(nodes[0]->stream->native_handle()),
              SSL_get_cipher_name(nodes[0]->stream->native_handle()));
  std::fflush(stdout);
  answer_queries([&] { return bytes.load(); });
  stop = true;
  clients.stop();
  for (auto& t : threads) t.join();
  return 0;
}

// What `cpu_now` (CPU seconds) and `bytes_now` (bytes delivered) count over `seconds`, after a
// pause for the stream to settle: {CPU seconds, bytes}.
template <class CpuNow, class BytesNow>
std::pair<double, double> measure_window(double seconds, CpuNow cpu_now, BytesNow bytes_now) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpu0 = cpu_now();
  const auto bytes0 = static_cast<double>(bytes_now());
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return {cpu_now() - cpu0, static_cast<double>(bytes_now()) - bytes0};
}

TlsFigures relay_gbps_per_core(const fs::path& dir, double seconds, const Placement& placement, bool both_ways = false) {
  RelayHubSettings settings;
  settings.per_node_rate_per_sec = 1'000'000'000;
  RelayUnderTest relay(dir, settings, placement.measured);
  ChildProcess clients(pumping_clients_args(relay.endpoint.port(), both_ways));
  const auto negotiated = clients.next_text();
  if (!negotiated) {
    std::fprintf(stderr, "the pumping clients did not attach\n");
    std::exit(1);
  }
  const auto [cpu, moved] = measure_window(seconds, [&] { return relay.cpu_now(); }, [&] { return clients.query(); });
  const auto counters = relay.hub->counters();
  std::printf("  relay: %.2f Gbps delivered, %.2f s relay thread CPU in %.1f s; frames queued %llu, dropped from full queues %llu; %s\n",
              moved * 8 / seconds / 1e9, cpu, seconds, static_cast<unsigned long long>(counters.enqueued_data),
              static_cast<unsigned long long>(counters.queue_full_data), negotiated->c_str());
  if (cpu <= 0) return {};
  return {moved * 8 / cpu / 1e9, moved / 1400 / seconds, counters.enqueued_data + counters.queue_full_data,
          counters.queue_full_data};
}

// Sends `per_second` frames to `dst`, each stamped with its send time, for `seconds`; counts them.
asio::awaitable<void> paced_sender(mesh::transport::TlsStream& stream, NodeId dst, double per_second, double seconds,
                                   std::atomic<std::uint64_t>& sent) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::uint8_t> batch;
  std::vector<std::uint8_t> payload(1400, 0x55);
  payload[0] = 4;
  std::uint64_t mine = 0;
  for (auto tick = start; tick < end; tick += std::chrono::milliseconds(5)) {
    timer.expires_at(tick);
    (void)co_await timer.async_wait(kTuple);
    const double due = per_second * std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    batch.clear();
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (; static_cast<double>(mine) < due; ++mine) {
      std::memcpy(payload.data() + 1, &now, sizeof now);
      (void)append_relay_frame(batch, RelayFrame{RelayFrameKind::WireGuardPacket, dst.bytes, 0, payload});
    }
    if (batch.empty()) continue;
    if (auto [e, n] = co_await asio::async_write(stream, asio::buffer(batch), kTuple); e) co_return;
    sent.fetch_add(batch.size() / (1400 + kRelayFrameHeader), std::memory_order_relaxed);
  }
}

asio::awaitable<void> latency_receiver(RelayFrameReader& reader, std::vector<std::int64_t>& latencies_ns, std::mutex& mutex) {
  for (;;) {
    auto f = co_await reader.next();
    if (!f) co_return;
    std::int64_t stamp = 0;
    std::memcpy(&stamp, f->payload.data() + 1, sizeof stamp);
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::lock_guard lock(mutex);
    latencies_ns.push_back(now - stamp);
  }
}

// 100 node pairs at the default per-source policy (5,000 frames/s): together they send half of the
// peak rate measured above (each source below its policy); every frame must arrive.
void relay_latency_at_half_peak(const fs::path& dir, double peak_frames_per_second, double seconds) {
  constexpr int kPairs = 100;
  const RelayHubSettings settings;  // the default policy
  const double per_source = std::min(peak_frames_per_second / 2 / kPairs, 0.9 * settings.per_node_rate_per_sec);
  RelayUnderTest relay(dir, settings);
  asio::io_context clients;
  auto nodes = attach_nodes(relay.endpoint, clients, 2 * kPairs);
  std::atomic<std::uint64_t> sent{0};
  std::vector<std::int64_t> latencies;
  latencies.reserve(static_cast<std::size_t>(per_source * kPairs * seconds * 1.1) + 1024);
  std::mutex mutex;
  for (int i = 0; i < 2 * kPairs; i += 2) {
    asio::co_spawn(clients, paced_sender(*nodes[i]->stream, node(i + 2), per_source, seconds, sent), asio::detached);
    asio::co_spawn(clients, latency_receiver(*nodes[i + 1]->reader, latencies, mutex), asio::detached);
  }
  std::vector<std::thread> threads;
  const double cpu0 = relay.cpu_now();
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { clients.run(); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // The last frames drain (at most 5 s more).
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mutex);
      if (latencies.size() >= sent.load()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double relay_cpu = relay.cpu_now() - cpu0;
  clients.stop();
  for (auto& t : threads) t.join();
  std::lock_guard lock(mutex);
  std::vector<std::int64_t> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) { return sorted.empty() ? 0.0 : static_cast<double>(sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))]) / 1e3; };
  const auto counters = relay.hub->counters();
  std::printf("100 pairs at the default policy, %.0f frames/s per source (%.0f together, half of the peak above): sent %llu, "
              "delivered %zu, lost %lld (at the relay: rate-limited %llu, dropped from full queues %llu, no session %llu); "
              "latency from sender to receiver p50 %.0f us, p99 %.0f us; relay CPU %.2f s\n",
              per_source, per_source * kPairs, static_cast<unsigned long long>(sent.load()), sorted.size(),
              static_cast<long long>(sent.load()) - static_cast<long long>(sorted.size()),
              static_cast<unsigned long long>(counters.rate_limited), static_cast<unsigned long long>(counters.queue_full_data),
              static_cast<unsigned long long>(counters.no_session), at(0.5), at(0.99), relay_cpu);
}

int free_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// What forwards in a baseline run, between the benchmark's own client and sink, and how.
enum class SocatLeg : std::uint8_t {
  Tls,                   // socat: TLS from the client, re-encrypted to a TLS sink
  TlsRelayOptions,       // the same, with the relay's socket options on both of socat's connections
  PlainTcpRelayOptions,  // plain TCP both ways, the relay's socket options: the kernel's share alone
  BareOpenSsl,           // the bare OpenSSL forwarder below, TLS both ways, the relay's socket options
  CryptoForwarder,       // the crypto forwarder below: the ceiling's three costs in one program
};

// What pump_bytes sends: byte p of the stream is the pattern's byte p modulo its period, a prime,
// which no write, record or read size divides. Bytes lost, repeated or reordered on the way put
// other bytes where the sink expects these. The pattern is followed by its first kLongestPiece
// bytes again, so that a write or a read of up to that many compares with one memcmp.
constexpr std::size_t kPatternPeriod = 65521;
constexpr std::size_t kLongestPiece = 65536;

const std::vector<std::uint8_t>& sent_pattern() {
  static const std::vector<std::uint8_t> pattern = [] {
    std::vector<std::uint8_t> out(kPatternPeriod + kLongestPiece);
    std::uint32_t x = 1;
    for (std::size_t i = 0; i < kPatternPeriod; ++i) {
      x = x * 1664525u + 1013904223u;
      out[i] = static_cast<std::uint8_t>(x >> 24);
    }
    for (std::size_t i = kPatternPeriod; i < out.size(); ++i) out[i] = out[i - kPatternPeriod];
    return out;
  }();
  return pattern;
}

// Pumps 16 frames' worth of the pattern at a time into `stream` until `stop`.
template <class Stream>
asio::awaitable<void> pump_bytes(Stream& stream, const std::atomic<bool>& stop) {
  constexpr std::size_t kChunk = 16 * 1442;
  static_assert(kChunk <= kLongestPiece);
  const auto& pattern = sent_pattern();
  std::size_t at = 0;
  while (!stop.load()) {
    const auto piece = asio::buffer(pattern.data() + at, kChunk);
    if (auto [e, n] = co_await asio::async_write(stream, piece, kTuple); e) co_return;
    at = (at + kChunk) % kPatternPeriod;
  }
}

// Counts what arrives on `stream` until it ends, and notes a byte that is not the one pump_bytes
// sent at its place in the stream: a forwarder is only weighed by bytes it delivers whole, once
// and in order.
template <class Stream>
asio::awaitable<void> sink_bytes(Stream& stream, std::atomic<std::uint64_t>& bytes, std::atomic<bool>& altered) {
  const auto& pattern = sent_pattern();
  std::vector<std::uint8_t> buf(kLongestPiece);
  std::size_t at = 0;
  for (;;) {
    auto [re, n] = co_await stream.async_read_some(asio::buffer(buf), kTuple);
    if (std::memcmp(buf.data(), pattern.data() + at, n) != 0) altered = true;
    at = (at + n) % kPatternPeriod;
    bytes.fetch_add(n);
    if (re) co_return;
  }
}

// "TLSv1.3 TLS_AES_256_GCM_SHA384": what a TLS session negotiated.
std::string negotiated(const SSL* ssl) {
  return std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
}

// ---- The bare TLS forwarder ----------------------------------------------------------------------

// The least a forwarder that does its TLS in user space with OpenSSL spends per byte: one thread,
// blocking sockets, SSL_read into a 64 KiB buffer of every record already received (waiting for the
// rest of one received in part), and SSL_write of exactly what was read, its records sent together
// in one send (as the relay's socket layer sends a write's records), no frames and no routing. It
// takes the relay's socket options (TCP_NODELAY, TCP_MAXSEG 1000), receives as the relay does (up
// to kRelayReadAheadBytes at once into a buffer of its own, which the session reads its records
// from with its read-ahead off: OpenSSL's read-ahead would move what its buffer still holds to the
// front at every record, a cost the relay does not carry), and negotiates with OpenSSL's defaults,
// as the relay's sessions in this benchmark do. Written against OpenSSL alone, none of trovane's
// code (`relay_bench --bare-tls-forwarder LISTEN-PORT SINK-PORT DIR`, pinned by its parent).
// The baseline this process runs, for its failure messages.
const char* baseline_name = "bare TLS forwarder";

[[noreturn]] void baseline_failed(const char* what) {
  std::fprintf(stderr, "%s: %s failed\n", baseline_name, what);
  ERR_print_errors_fp(stderr);
  _exit(1);
}

void bare_socket_options(int fd) {
  const int one = 1, mss = 1000;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) baseline_failed("TCP_NODELAY");
  if (setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss) != 0) baseline_failed("TCP_MAXSEG");
}

sockaddr_in loopback_port(int port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  return at;
}

// A socket listening on the loopback address at `port` (a free one for 0); -1 with errno set when
// it cannot.
int loopback_listener(int port, int backlog) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return -1;
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in at = loopback_port(port);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(listener, backlog) != 0) {
    const int error = errno;
    close(listener);
    errno = error;
    return -1;
  }
  return listener;
}

// A forwarder's two connections, both with the relay's socket options: {the client's, accepted on
// `listen_port`; the one to the sink on `sink_port`}.
std::pair<int, int> forwarder_sockets(int listen_port, int sink_port) {
  const int listener = loopback_listener(listen_port, 1);
  if (listener < 0) baseline_failed("listen");
  const int in = accept(listener, nullptr, nullptr);
  if (in < 0) baseline_failed("accept");
  bare_socket_options(in);
  const int out = socket(AF_INET, SOCK_STREAM, 0);
  bare_socket_options(out);
  const sockaddr_in at = loopback_port(sink_port);
  if (connect(out, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) baseline_failed("connect");
  return {in, out};
}

// A BIO of `method` (its read or write already set) with `control`, working on `state`, which must
// outlive it; nothing when OpenSSL cannot make it.
BIO* bio_over(BIO_METHOD* method, long (*control)(BIO*, int, long, void*), void* state) {
  if (!BIO_meth_set_ctrl(method, control)) return nullptr;
  BIO* bio = BIO_new(method);
  if (!bio) return nullptr;
  BIO_set_data(bio, state);
  BIO_set_init(bio, 1);
  return bio;
}

// The receiving session's read side: one receive of up to kRelayReadAheadBytes whenever what the
// last one took is used up, the session's reads served from it. On a non-blocking socket with
// nothing to receive, the read is to be retried once it is readable.
struct BareReceive {
  int fd = -1;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kRelayReadAheadBytes);
  std::size_t from = 0;
  std::size_t end = 0;
  bool eof = false;

  static BareReceive& of(BIO* bio) { return *static_cast<BareReceive*>(BIO_get_data(bio)); }

  static int read(BIO* bio, char* data, int len) {
    auto& r = of(bio);
    BIO_clear_retry_flags(bio);
    if (r.from == r.end) {
      ssize_t n = 0;
      do {
        n = recv(r.fd, r.buffer.data(), r.buffer.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        BIO_set_retry_read(bio);
        return -1;
      }
      if (n <= 0) {
        r.eof = n == 0;
        return n == 0 ? 0 : -1;
      }
      r.from = 0;
      r.end = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(static_cast<std::size_t>(len), r.end - r.from);
    std::memcpy(data, r.buffer.data() + r.from, n);
    r.from += n;
    return static_cast<int>(n);
  }

  static long control(BIO* bio, int command, long, void*) {
    switch (command) {
      case BIO_CTRL_FLUSH: return 1;
      case BIO_CTRL_EOF: return of(bio).eof ? 1 : 0;
      default: return 0;
    }
  }

  // A BIO reading through `r`, which must outlive it.
  static BIO* make(BareReceive& r) {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bare receive");
    if (!method || !BIO_meth_set_read(method, &read)) return nullptr;
    return bio_over(method, &control, &r);
  }
};

// The sending session's write side: the records of a counted SSL_write (or of several, the last
// of them counted as such) go in one send, those before the last kept together and the last sent
// from OpenSSL's own buffer behind them, as the relay's socket layer does; as there, the records
// kept never pass TlsStream::kHeldBytes (the one that would goes out with them). Records written
// outside a counted write (the handshake's) are kept until OpenSSL flushes its write side. What a
// non-blocking socket does not take is kept, to be sent by flush() once it is writable.
struct BareSend {
  int fd = -1;
  std::vector<std::uint8_t> records;
  std::size_t records_due = 0;  // records the current SSL_write has still to write
  bool send_last = false;       // whether the current SSL_write's last record goes out at once
  bool broken = false;

  static BareSend& of(BIO* bio) { return *static_cast<BareSend*>(BIO_get_data(bio)); }

  // The next SSL_write writes `bytes` of plaintext: one record per full-sized fragment, the last
  // sent with those kept when `send` (otherwise kept too, for a write that follows).
  void expect(std::size_t bytes, bool send = true) {
    records_due = (bytes + SSL3_RT_MAX_PLAIN_LENGTH - 1) / SSL3_RT_MAX_PLAIN_LENGTH;
    send_last = send;
  }

  static int write(BIO* bio, const char* data, int len) {
    auto& s = of(bio);
    // As bytes, not chars: a copy of chars into bytes goes one byte at a time.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    const auto size = static_cast<std::size_t>(len);
    const bool last = s.records_due == 1 && s.send_last;
    if (s.records_due > 0) --s.records_due;
    if (last || s.records.size() + size > mesh::transport::TlsStream::kHeldBytes) {
      s.send_with(bytes, size);
      return s.broken ? -1 : len;
    }
    s.records.insert(s.records.end(), bytes, bytes + size);
    return len;
  }

  // Sends the records kept and then `size` bytes at `last`, in one system call where the socket
  // takes them all; keeps what it does not take.
  void send_with(const std::uint8_t* last, std::size_t size) {
    iovec parts[2] = {{records.data(), records.size()}, {const_cast<std::uint8_t*>(last), size}};
    std::size_t at = 0;  // the first part with bytes left to send
    while (at < 2 && parts[at].iov_len == 0) ++at;
    while (at < 2) {
      msghdr message{};
      message.msg_iov = parts + at;
      message.msg_iovlen = 2 - at;
      const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        broken = true;
        return;
      }
      auto sent = static_cast<std::size_t>(n);
      while (at < 2 && sent >= parts[at].iov_len) sent -= parts[at++].iov_len;
      if (at < 2) {
        parts[at].iov_base = static_cast<std::uint8_t*>(parts[at].iov_base) + sent;
        parts[at].iov_len -= sent;
      }
    }
    // What is left: the rest of the records kept, then the rest of the last.
    const std::size_t records_left = at == 0 ? parts[0].iov_len : 0;
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(records_left));
    if (at < 2) {
      const auto* rest = static_cast<const std::uint8_t*>(parts[1].iov_base);
      records.insert(records.end(), rest, rest + parts[1].iov_len);
    }
  }

  // Sends what is kept, as far as the socket takes it; false once the connection broke.
  bool flush() {
    if (!records.empty()) send_with(nullptr, 0);
    return !broken;
  }

  static long control(BIO* bio, int command, long, void*) {
    // The handshake's flights go out whenever OpenSSL flushes its write side.
    if (command == BIO_CTRL_FLUSH) return of(bio).flush() ? 1 : 0;
    if (command == BIO_CTRL_WPENDING) return static_cast<long>(of(bio).records.size());
    return 0;
  }

  // A BIO writing through `s`, which must outlive it.
  static BIO* make(BareSend& s) {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bare send");
    if (!method || !BIO_meth_set_write(method, &write)) return nullptr;
    return bio_over(method, &control, &s);
  }
};

// A server context with the benchmark's certificate and key (the files in `dir`), as the
// baselines written here take them.
SSL_CTX* bare_server_context(const fs::path& dir) {
  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  if (!server) baseline_failed("SSL_CTX_new");
  if (SSL_CTX_use_certificate_chain_file(server, (dir / "cert.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(server, (dir / "key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
    baseline_failed("loading the certificate");
  }
  return server;
}

int bare_tls_forwarder(int listen_port, int sink_port, const fs::path& dir) {
  SSL_CTX* server = bare_server_context(dir);
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  if (!client) baseline_failed("SSL_CTX_new");
  const auto [in, out] = forwarder_sockets(listen_port, sink_port);
  SSL* from = SSL_new(server);
  SSL* to = SSL_new(client);
  if (!from || !to) baseline_failed("SSL_new");
  BareReceive receive{.fd = in};
  BIO* received = BareReceive::make(receive);
  BIO* sent = BIO_new_socket(in, BIO_NOCLOSE);
  BareSend send{.fd = out, .records = {}};
  BIO* to_sink = BareSend::make(send);
  if (!received || !sent || !to_sink) baseline_failed("BIO_new");
  SSL_set_bio(from, received, sent);
  BIO* from_sink = BIO_new_socket(out, BIO_NOCLOSE);
  if (!from_sink) baseline_failed("BIO_new");
  SSL_set_bio(to, from_sink, to_sink);
  SSL_set_read_ahead(from, 0);
  if (SSL_accept(from) != 1) baseline_failed("SSL_accept");
  if (SSL_connect(to) != 1) baseline_failed("SSL_connect");
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    // A read takes every record the receive already holds, up to the buffer's size, and waits for
    // the rest of one it holds only part of: one thread with one stream, it has nothing else to do
    // meanwhile, and the fewer sends a byte takes, the less it spends.
    std::size_t total = 0;
    bool ended = false;
    do {
      std::size_t n = 0;
      if (SSL_read_ex(from, buffer.data() + total, buffer.size() - total, &n) != 1) {
        ended = true;
        break;
      }
      total += n;
    } while (total < buffer.size() && (SSL_has_pending(from) == 1 || receive.from < receive.end));
    // What was read before the stream ended still goes.
    std::size_t written = 0;
    send.expect(total);
    if (total != 0 && (SSL_write_ex(to, buffer.data(), total, &written) != 1 || written != total || !send.flush())) break;
    if (ended) break;
  }
  return 0;
}

// ---- The bare relay ----------------------------------------------------------------------------

// A relay's floor: what the relay must do for the benchmark's nodes, written against OpenSSL, on
// one thread with epoll; none of trovane's code on the frames' way through it (the nodes'
// acknowledgement is made with the relay's own encoder). It takes the same nodes (admitted
// without a check: the k-th to connect is node k+1, as they attach one after another). Each
// session receives as the bare forwarder does (up to kRelayReadAheadBytes at once into its own
// buffer, its records read from that), but from a non-blocking socket, kFill bytes of plaintext
// at most per fill and four fills a turn; each frame is taken apart where it was read (length,
// version, kind, flags, payload length), charged to its source's bucket and copied once, its node
// id made the source's, into its destination's queue (at most 256 frames, the oldest dropped when
// full). Once the ready sessions have been read, each destination writes what waits in it in
// writes of at most 16 frames or 64 KiB, their records sent together as the relay's socket layer
// sends them (BareSend); what the socket does not take waits for it to be writable, and the queue
// behind it fills meanwhile (`relay_bench --bare-relay LISTENING-FD DIR NODES`, pinned by its
// parent, which listens).
namespace bare_relay {

constexpr std::size_t kQueueFrames = 256;
constexpr std::size_t kBatchFrames = 16;
constexpr std::size_t kBatchBytes = 65536;
constexpr std::size_t kMaxFrame = 4 + kRelayMaxFrameLen;
// Plaintext a fill reads before it stops (its last read may bring up to kMaxFrame bytes more).
constexpr std::size_t kFill = 65536;
// Each source's bucket, as generous as the relay's in this benchmark: frames per second, and its
// capacity.
constexpr double kRate = 1e9;
constexpr double kBucket = 1e9;

// A destination's frames, back to back as they go out, with their sizes; written from the start
// again whenever it is drained. Room for as many frames of the largest size as it holds.
struct Queue {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kQueueFrames * kMaxFrame);
  std::size_t read = 0;
  std::size_t end = 0;
  std::array<std::uint16_t, kQueueFrames> sizes{};
  std::size_t head = 0;
  std::size_t count = 0;
  std::uint64_t dropped = 0;

  void drop_oldest() {
    read += sizes[head];
    head = (head + 1) % kQueueFrames;
    --count;
    if (count == 0) read = end = 0;
  }

  // Room for one more frame of `size` bytes at the end: the oldest dropped when the queue is full,
  // what it holds moved to the front when the end has no room (with fewer frames than it holds,
  // the front has).
  std::uint8_t* room(std::size_t size) {
    if (count == kQueueFrames) {
      drop_oldest();
      ++dropped;
    }
    if (bytes.size() - end < size) {
      std::memmove(bytes.data(), bytes.data() + read, end - read);
      end -= read;
      read = 0;
    }
    return bytes.data() + end;
  }

  void pushed(std::size_t size) {
    end += size;
    sizes[(head + count) % kQueueFrames] = static_cast<std::uint16_t>(size);
    ++count;
  }
};

struct Session {
  int fd = -1;
  SSL* ssl = nullptr;
  BareReceive receive;
  BareSend send;
  commons::crypto::Bytes32 id{};
  // Plaintext read and not yet taken apart.
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kFill + kMaxFrame);
  std::size_t in_end = 0;
  Queue queue;
  bool dirty = false;  // frames were queued for it since it last wrote
  bool waiting_writable = false;
  bool left_input = false;  // its last turn stopped with input it may still hold
  bool read_now = false;
  // The source's bucket: frames it may still send, refilled with the clock.
  double tokens = kBucket;
  std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();
  std::uint64_t forwarded = 0;
};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Reads into the session's plaintext buffer until nothing waits or it holds kFill bytes; false when
// the stream ended or broke.
bool fill(Session& s) {
  while (s.in_end < kFill) {
    std::size_t n = 0;
    if (SSL_read_ex(s.ssl, s.in.data() + s.in_end, s.in.size() - s.in_end, &n) == 1) {
      s.in_end += n;
      continue;
    }
    return SSL_get_error(s.ssl, 0) == SSL_ERROR_WANT_READ;
  }
  return true;
}

// Takes apart the whole frames `from` read and queues each on its destination; keeps a frame that
// has not fully arrived. False on a frame that does not decode. `target` learns each destination
// before its frames are queued, and nullptr once the pass is over (the relay on tasks locks and
// wakes the destination there; here it does nothing).
template <class Target>
bool route(Session& from, std::vector<Session>& sessions, std::chrono::steady_clock::time_point now, Target&& target) {
  from.tokens = std::min(kBucket, from.tokens + kRate * std::chrono::duration<double>(now - from.refilled).count());
  from.refilled = now;
  std::size_t at = 0;
  Session* last = nullptr;
  while (from.in_end - at >= 4) {
    const std::uint8_t* f = from.in.data() + at;
    const std::uint32_t frame_len = be32(f);
    if (frame_len < kRelayFrameLenBase || frame_len > kRelayMaxFrameLen) {
      target(nullptr);
      return false;
    }
    const std::size_t size = 4 + frame_len;
    if (from.in_end - at < size) break;
    const std::size_t payload_len = (std::size_t{f[40]} << 8) | f[41];
    if (f[4] != kRelayFrameVersion || f[5] != static_cast<std::uint8_t>(RelayFrameKind::WireGuardPacket) ||
        (f[6] | f[7]) != 0 || kRelayFrameLenBase + payload_len != frame_len) {
      target(nullptr);
      return false;
    }
    at += size;
    if (from.tokens < 1) continue;
    from.tokens -= 1;
    if (!last || std::memcmp(last->id.data(), f + 8, 32) != 0) {
      last = nullptr;
      for (Session& s : sessions) {
        if (std::memcmp(s.id.data(), f + 8, 32) == 0) last = &s;
      }
      if (!last) continue;
      target(last);
    }
    std::uint8_t* out = last->queue.room(size);
    std::memcpy(out, f, 8);
    std::memcpy(out + 8, from.id.data(), 32);
    std::memcpy(out + 40, f + 40, 2 + payload_len);
    last->queue.pushed(size);
    last->dirty = true;
    ++from.forwarded;
  }
  target(nullptr);
  std::memmove(from.in.data(), from.in.data() + at, from.in_end - at);
  from.in_end -= at;
  return true;
}

// Writes what waits in the session's queue in writes of at most kBatchFrames frames or
// kBatchBytes, the last one's records sent with those kept; false when the stream broke. What the
// socket did not take stays in s.send.records.
bool write_queued(Session& s) {
  Queue& q = s.queue;
  while (q.count != 0) {
    std::size_t frames = 0, bytes = 0;
    while (frames < q.count && frames < kBatchFrames && bytes < kBatchBytes) {
      bytes += q.sizes[(q.head + frames) % kQueueFrames];
      ++frames;
    }
    s.send.expect(bytes, frames == q.count);
    std::size_t written = 0;
    if (SSL_write_ex(s.ssl, q.bytes.data() + q.read, bytes, &written) != 1 || written != bytes) return false;
    for (std::size_t i = 0; i < frames; ++i) q.drop_oldest();
  }
  return true;
}

// Writes what waits in the session's queue while its socket takes it; false when the stream broke.
bool drain(Session& s, int epoll) {
  if (s.waiting_writable) return true;
  if (!write_queued(s)) return false;
  // The last write sent what was kept; what the socket did not take waits for it.
  if (!s.send.records.empty()) {
    s.waiting_writable = true;
    epoll_event e{.events = EPOLLIN | EPOLLOUT, .data = {.ptr = &s}};
    epoll_ctl(epoll, EPOLL_CTL_MOD, s.fd, &e);
  }
  return true;
}

// Reads the node's hello (whatever it holds) and answers it with an acknowledgement.
bool admit(Session& s) {
  for (;;) {
    std::size_t n = 0;
    if (SSL_read_ex(s.ssl, s.in.data() + s.in_end, s.in.size() - s.in_end, &n) != 1) return false;
    s.in_end += n;
    if (s.in_end >= 4 && s.in_end >= 4 + be32(s.in.data())) break;
  }
  const std::size_t hello = 4 + be32(s.in.data());
  std::memmove(s.in.data(), s.in.data() + hello, s.in_end - hello);
  s.in_end -= hello;
  const std::string json = encode_capability_ack(CapabilityAck{kRelayFrameVersion, std::nullopt});
  std::vector<std::uint8_t> ack;
  if (!append_relay_frame(ack, RelayFrame{RelayFrameKind::CapabilityAck, {}, 0, {json.begin(), json.end()}})) return false;
  s.send.expect(ack.size());
  std::size_t written = 0;
  return SSL_write_ex(s.ssl, ack.data(), ack.size(), &written) == 1 && s.send.flush();
}

// One turn of reading `s`: up to four fills, as the relay's reader takes, each taken apart and
// queued. Leaves `left_input` set when the last fill stopped at kFill: the session may hold
// records the socket will not announce again.
template <class Target>
void read_turn(Session& s, std::vector<Session>& sessions, std::chrono::steady_clock::time_point now, Target&& target) {
  s.left_input = false;
  for (int turn = 0; turn < 4; ++turn) {
    if (!fill(s)) baseline_failed("reading a node's stream (it ended or broke)");
    const bool more = s.in_end >= kFill;
    if (!route(s, sessions, now, target)) baseline_failed("taking a node's frame apart");
    s.left_input = more;
    if (!more) break;
  }
}

// Takes the nodes' connections and their TLS handshakes and admits each (the k-th to connect is
// node k+1), one after the other; their sockets are non-blocking from then on.
std::vector<Session> accept_nodes(int listener, SSL_CTX* server, const std::vector<commons::crypto::Bytes32>& ids) {
  std::vector<Session> sessions(ids.size());
  for (std::size_t k = 0; k < ids.size(); ++k) {
    Session& s = sessions[k];
    s.id = ids[k];
    s.fd = accept(listener, nullptr, nullptr);
    if (s.fd < 0) baseline_failed("accept");
    bare_socket_options(s.fd);
    s.receive.fd = s.send.fd = s.fd;
    s.ssl = SSL_new(server);
    BIO* received = BareReceive::make(s.receive);
    BIO* sent = BareSend::make(s.send);
    if (!s.ssl || !received || !sent) baseline_failed("SSL_new");
    SSL_set_bio(s.ssl, received, sent);
    SSL_set_read_ahead(s.ssl, 0);
    if (SSL_accept(s.ssl) != 1) baseline_failed("SSL_accept");
    if (!admit(s)) baseline_failed("admitting a node");
    if (fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK) != 0) baseline_failed("a node's socket");
  }
  return sessions;
}

// Prints what the sessions forwarded and dropped, as the relay's run does.
void print_forwarded(const std::vector<Session>& sessions) {
  std::uint64_t queued = 0, dropped = 0;
  for (const Session& s : sessions) queued += s.forwarded, dropped += s.queue.dropped;
  std::printf("  %s: frames queued %llu, dropped from full queues %llu\n", baseline_name,
              static_cast<unsigned long long>(queued), static_cast<unsigned long long>(dropped));
  std::fflush(stdout);
}

int run(int listener, const fs::path& dir, const std::vector<commons::crypto::Bytes32>& ids) {
  baseline_name = "bare relay";
  SSL_CTX* server = bare_server_context(dir);
  std::vector<Session> sessions = accept_nodes(listener, server, ids);
  const int epoll = epoll_create1(0);
  if (epoll < 0) baseline_failed("epoll_create1");
  for (Session& s : sessions) {
    epoll_event e{.events = EPOLLIN, .data = {.ptr = &s}};
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, s.fd, &e) != 0) baseline_failed("watching a node's socket");
  }
  // Asked to stop, it prints what it forwarded and dropped, as the relay's run does.
  static volatile sig_atomic_t stopping = 0;
  struct sigaction on_term{};
  on_term.sa_handler = [](int) { stopping = 1; };
  sigaction(SIGTERM, &on_term, nullptr);
  std::array<epoll_event, 64> events;
  bool input_left = false;
  for (;;) {
    // Sessions that hold input of their own are read again at once, with whatever else is ready.
    const int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), input_left ? 0 : -1);
    if (stopping) {
      print_forwarded(sessions);
      return 0;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) baseline_failed("epoll_wait");
    const auto now = std::chrono::steady_clock::now();
    for (Session& s : sessions) s.read_now = s.left_input;
    for (int i = 0; i < n; ++i) {
      Session& s = *static_cast<Session*>(events[i].data.ptr);
      if (events[i].events & EPOLLOUT) {
        if (!s.send.flush()) baseline_failed("sending to a node");
        if (s.send.records.empty()) {
          s.waiting_writable = false;
          epoll_event e{.events = EPOLLIN, .data = {.ptr = &s}};
          epoll_ctl(epoll, EPOLL_CTL_MOD, s.fd, &e);
          s.dirty = true;
        }
      }
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) s.read_now = true;
    }
    input_left = false;
    for (Session& s : sessions) {
      if (!s.read_now) continue;
      read_turn(s, sessions, now, [](Session*) {});
      input_left = input_left || s.left_input;
    }
    for (Session& s : sessions) {
      if (!s.dirty) continue;
      s.dirty = false;
      if (!drain(s, epoll)) baseline_failed("writing to a node");
    }
  }
}

}  // namespace bare_relay

// ---- The bare relay on tasks -------------------------------------------------------------------

// The bare relay's work shaped as a relay session must be: a reader task and a writer task per
// node, on a strand of the session's own (one thread runs them all here), the destination's queue
// between them under its own mutex. A reader takes turns as the bare relay's does (up to four
// fills, then it lets the others run, or waits for its socket), queues each frame for its
// destination under that destination's lock, taken once for each run of frames to one
// destination, and wakes the destination's writer when it waits; a writer writes its queue as the
// bare relay does and waits for its socket when that is full, or for a reader to wake it. Asio's
// reactor and strands, no trovane code on the frames' way (`relay_bench --task-relay LISTENING-FD
// DIR NODES`, pinned by its parent, which listens).
namespace task_relay {

using bare_relay::Session;

struct Tasks {
  Tasks(asio::io_context& io, int fd) : strand(asio::make_strand(io)), socket(strand, tcp::v4(), fd) {}
  asio::strand<asio::io_context::executor_type> strand;
  tcp::socket socket;  // the session's descriptor, for its waits
  std::mutex mutex;  // guards the session's queue and `parked`
  // The writer, while it waits for frames: resuming it posts it to its strand.
  std::move_only_function<void()> parked;
};

asio::awaitable<void> reader(asio::io_context& io, Session& s, std::vector<Session>& sessions,
                             std::vector<std::unique_ptr<Tasks>>& tasks) {
  Tasks& own = *tasks[static_cast<std::size_t>(&s - sessions.data())];
  // The destination whose lock the pass holds; a writer found waiting is woken once the pass lets go.
  Session* locked = nullptr;
  const auto target = [&](Session* next) {
    if (locked) {
      Tasks& t = *tasks[static_cast<std::size_t>(locked - sessions.data())];
      auto writer = std::exchange(t.parked, nullptr);
      t.mutex.unlock();
      if (writer) writer();
    }
    locked = next;
    if (locked) tasks[static_cast<std::size_t>(locked - sessions.data())]->mutex.lock();
  };
  for (;;) {
    bare_relay::read_turn(s, sessions, std::chrono::steady_clock::now(), target);
    if (s.left_input) {
      // Its turn given up through the io_context's own queue, as the relay's reader gives up its
      // own: the other sessions and the writers woken meanwhile run first.
      co_await asio::post(io.get_executor(), asio::use_awaitable);
    } else if (auto [e] = co_await own.socket.async_wait(tcp::socket::wait_read, kTuple); e) {
      baseline_failed("waiting for a node's socket");
    }
  }
}

asio::awaitable<void> writer(Session& s, Tasks& own) {
  for (;;) {
    {
      std::unique_lock lock(own.mutex);
      if (s.queue.count == 0) {
        // Parked under the lock that found the queue empty: the reader that queues next wakes it.
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [&own, &lock](auto handler) {
              own.parked = [handler = std::move(handler)]() mutable {
                const auto executor = asio::get_associated_executor(handler);
                asio::post(executor, std::move(handler));
              };
              lock.unlock();
            },
            asio::use_awaitable);
        continue;
      }
      if (!bare_relay::write_queued(s)) baseline_failed("writing to a node");
    }
    while (!s.send.records.empty()) {
      if (auto [e] = co_await own.socket.async_wait(tcp::socket::wait_write, kTuple); e) {
        baseline_failed("waiting for a node's socket");
      }
      if (!s.send.flush()) baseline_failed("sending to a node");
    }
  }
}

int run(int listener, const fs::path& dir, const std::vector<commons::crypto::Bytes32>& ids) {
  baseline_name = "bare relay on tasks";
  SSL_CTX* server = bare_server_context(dir);
  std::vector<Session> sessions = bare_relay::accept_nodes(listener, server, ids);
  asio::io_context io{1};
  std::vector<std::unique_ptr<Tasks>> tasks;
  for (Session& s : sessions) tasks.push_back(std::make_unique<Tasks>(io, s.fd));
  for (std::size_t k = 0; k < sessions.size(); ++k) {
    asio::co_spawn(tasks[k]->strand, reader(io, sessions[k], sessions, tasks), asio::detached);
    asio::co_spawn(tasks[k]->strand, writer(sessions[k], *tasks[k]), asio::detached);
  }
  // Asked to stop, it prints what it forwarded and dropped.
  asio::signal_set stop(io, SIGTERM);
  stop.async_wait([&](const boost::system::error_code&, int) {
    bare_relay::print_forwarded(sessions);
    std::_Exit(0);
  });
  io.run();
  return 0;
}

}  // namespace task_relay

// ---- The crypto forwarder ----------------------------------------------------------------------

// The ceiling as one program instead of a sum of three measurements: plain TCP in and out with the
// relay's socket options, one thread, blocking sockets, receives of up to kRelayReadAheadBytes as
// the relay's, and in each 16 KiB piece of what was received what a TLS record costs both ways
// and nothing else: AES-256-GCM decryption in place (the record's 5-byte header as additional
// data, the tag checked), then encryption in place with the same key and nonce (the tag made), so
// that the bytes leave as they came and the sink can check them; then one send of all of them. No
// record layer, no framing, no copy: what a relay that did no more than its cipher and its sockets
// would spend, with the caches and the scheduler it shares them with. Written against OpenSSL's
// EVP alone (`relay_bench --crypto-forwarder LISTEN-PORT SINK-PORT`, pinned by its parent).
int crypto_forwarder(int listen_port, int sink_port) {
  baseline_name = "crypto forwarder";
  const auto [in, out] = forwarder_sockets(listen_port, sink_port);
  EVP_CIPHER_CTX* decrypt = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* encrypt = EVP_CIPHER_CTX_new();
  const std::array<unsigned char, 32> key{7};
  std::array<unsigned char, 12> nonce{9};
  const std::array<unsigned char, 5> header{23, 3, 3, 0x40, 0x11};
  if (!decrypt || !encrypt || EVP_DecryptInit_ex(decrypt, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptInit_ex(encrypt, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    baseline_failed("EVP_CipherInit_ex");
  }
  constexpr std::size_t kRecord = 16384;
  std::vector<unsigned char> buffer(kRelayReadAheadBytes);
  std::array<unsigned char, 16> tag{};
  std::uint64_t records = 0;
  for (;;) {
    ssize_t n = 0;
    do {
      n = recv(in, buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    for (std::size_t at_byte = 0; at_byte < static_cast<std::size_t>(n); at_byte += kRecord) {
      unsigned char* piece = buffer.data() + at_byte;
      const int len = static_cast<int>(std::min(kRecord, static_cast<std::size_t>(n) - at_byte));
      std::memcpy(nonce.data() + 4, &++records, sizeof records);
      int done = 0;
      // The tag cannot match bytes that were never encrypted: the check is made and its outcome
      // left aside.
      EVP_DecryptInit_ex(decrypt, nullptr, nullptr, nullptr, nonce.data());
      EVP_DecryptUpdate(decrypt, nullptr, &done, header.data(), header.size());
      EVP_DecryptUpdate(decrypt, piece, &done, piece, len);
      EVP_CIPHER_CTX_ctrl(decrypt, EVP_CTRL_GCM_SET_TAG, tag.size(), tag.data());
      (void)EVP_DecryptFinal_ex(decrypt, piece + len, &done);
      EVP_EncryptInit_ex(encrypt, nullptr, nullptr, nullptr, nonce.data());
      EVP_EncryptUpdate(encrypt, nullptr, &done, header.data(), header.size());
      EVP_EncryptUpdate(encrypt, piece, &done, piece, len);
      EVP_EncryptFinal_ex(encrypt, piece + len, &done);
      EVP_CIPHER_CTX_ctrl(encrypt, EVP_CTRL_GCM_GET_TAG, tag.size(), tag.data());
    }
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t m = send(out, buffer.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return 0;
      sent += m;
    }
  }
  return 0;
}

// socat (or the bare or the crypto forwarder) forwarding one client's stream to a sink (`leg` says
// how): Gbps per CPU second of the forwarding process. The relay's socket options are what it sets
// on each of its streams: TCP_NODELAY and TCP_MAXSEG 1000.
double socat_gbps_per_core(const fs::path& dir, double seconds, const Placement& placement, SocatLeg leg) {
  const bool tls = leg != SocatLeg::PlainTcpRelayOptions && leg != SocatLeg::CryptoForwarder;
  asio::io_context io;
  auto sink_ctx = server_context(dir);
  tcp::acceptor sink(io, {asio::ip::address_v4::loopback(), 0});
  const int sink_port = sink.local_endpoint().port();
  const int listen_port = free_port();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!placement.measured.empty()) pin_thread(placement.measured);
    if (leg == SocatLeg::BareOpenSsl) {
      std::vector<std::string> args{"--bare-tls-forwarder", std::to_string(listen_port), std::to_string(sink_port), dir.string()};
      exec_self(args);
    }
    if (leg == SocatLeg::CryptoForwarder) {
      std::vector<std::string> args{"--crypto-forwarder", std::to_string(listen_port), std::to_string(sink_port)};
      exec_self(args);
    }
    const std::string options = leg == SocatLeg::Tls ? "" : ",nodelay,mss=1000";
    const std::string tls_options =
        ",cert=" + (dir / "cert.pem").string() + ",key=" + (dir / "key.pem").string() + ",verify=0";
    const std::string listen =
        tls ? "OPENSSL-LISTEN:" + std::to_string(listen_port) + ",reuseaddr" + tls_options + options
            : "TCP-LISTEN:" + std::to_string(listen_port) + ",reuseaddr" + options;
    const std::string connect = tls ? "OPENSSL:127.0.0.1:" + std::to_string(sink_port) + ",verify=0" + options
                                    : "TCP:127.0.0.1:" + std::to_string(sink_port) + options;
    execlp("socat", "socat", "-b65536", listen.c_str(), connect.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> altered{false};
  std::string client_tls, sink_tls;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto [e, socket] = co_await sink.async_accept(kTuple);
    if (e) co_return;
    if (!tls) {
      co_await sink_bytes(socket, bytes, altered);
      co_return;
    }
    mesh::transport::TlsStream stream(std::move(socket), *sink_ctx);
    if (auto [he] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple); he) co_return;
    sink_tls = negotiated(stream.native_handle());
    co_await sink_bytes(stream, bytes, altered);
  }, asio::detached);
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    mesh::transport::TlsStream stream(io, client_ctx);
    // socat may take a while to listen on a loaded machine.
    const tcp::endpoint socat_endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(listen_port));
    asio::steady_timer retry(io);
    for (int attempt = 0;; ++attempt) {
      auto [e] = co_await stream.lowest_layer().async_connect(socat_endpoint, kTuple);
      if (!e) break;
      if (attempt == 100 || stop.load()) co_return;
      stream.lowest_layer().close();
      retry.expires_after(std::chrono::milliseconds(50));
      (void)co_await retry.async_wait(kTuple);
    }
    if (!tls) {
      co_await pump_bytes(stream.next_layer(), stop);
      co_return;
    }
    if (auto [e] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple); e) co_return;
    client_tls = negotiated(stream.native_handle());
    co_await pump_bytes(stream, stop);
  }, asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  for (int i = 0; i < 100 && bytes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto [cpu, moved] =
      measure_window(seconds, [&] { return process_cpu_seconds(pid); }, [&] { return bytes.load(); });
  stop = true;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  io.stop();
  for (auto& t : threads) t.join();
  const char* label = leg == SocatLeg::Tls                    ? "socat"
                      : leg == SocatLeg::TlsRelayOptions      ? "socat (nodelay, mss=1000)"
                      : leg == SocatLeg::PlainTcpRelayOptions ? "socat plain TCP (nodelay, mss=1000)"
                      : leg == SocatLeg::CryptoForwarder      ? "crypto forwarder (nodelay, mss=1000)"
                                                              : "bare OpenSSL forwarder (nodelay, mss=1000)";
  std::printf("  %s: %.2f Gbps delivered, %.2f s %s CPU in %.1f s%s%s\n", label,
              static_cast<double>(moved) * 8 / seconds / 1e9, cpu,
              leg == SocatLeg::BareOpenSsl || leg == SocatLeg::CryptoForwarder ? "forwarder" : "socat",
              seconds, tls ? "; " : "", tls ? (client_tls + " from the client, " + sink_tls + " to the sink").c_str() : "");
  if (altered) {
    std::printf("  %s did not deliver the bytes sent, each once and in order: the round has no figure\n", label);
    return 0;
  }
  return cpu > 0 ? static_cast<double>(moved) * 8 / cpu / 1e9 : 0;
}

// The bare relay (on tasks with `on_tasks`) forwarding 10 pairs of the same nodes as the relay's
// run: Gbps per CPU second of its process; no figure for a round in which it stopped before it was
// asked to.
double bare_relay_gbps_per_core(const fs::path& dir, double seconds, const Placement& placement, bool both_ways = false,
                                bool on_tasks = false) {
  const char* name = on_tasks ? "bare relay on tasks" : "bare relay";
  // Listening before the bare relay starts, the nodes cannot come before it.
  const int listener = loopback_listener(0, 64);
  sockaddr_in at{};
  socklen_t at_size = sizeof at;
  if (listener < 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&at), &at_size) != 0) {
    std::fprintf(stderr, "the bare relay's listening socket: %s\n", std::strerror(errno));
    std::exit(1);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (!placement.measured.empty()) pin_thread(placement.measured);
    std::vector<std::string> args{on_tasks ? "--task-relay" : "--bare-relay", std::to_string(listener), dir.string(), "20"};
    exec_self(args);
  }
  close(listener);
  double cpu = 0, moved = 0;
  int status = 0;
  std::string negotiated;
  {
    ChildProcess clients(pumping_clients_args(ntohs(at.sin_port), both_ways));
    const auto attached = clients.next_text();
    if (!attached) {
      std::fprintf(stderr, "the pumping clients did not attach to the %s\n", name);
      std::exit(1);
    }
    negotiated = *attached;
    std::tie(cpu, moved) =
        measure_window(seconds, [&] { return process_cpu_seconds(pid); }, [&] { return clients.query(); });
    // Its own line (what it queued and dropped) comes after what this process printed so far.
    std::fflush(stdout);
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
  }
  std::printf("  %s: %.2f Gbps delivered, %.2f s %s CPU in %.1f s; %s\n", name, moved * 8 / seconds / 1e9, cpu, name,
              seconds, negotiated.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("  the %s stopped before it was asked to: the round has no figure\n", name);
    return 0;
  }
  return cpu > 0 ? moved * 8 / cpu / 1e9 : 0;
}

// AES-256-GCM at 16 KiB records on the measured CPU, encrypting or decrypting: Gbps per CPU second
// (openssl speed counts its own CPU time).
double openssl_speed_gbps(const Placement& placement, bool decrypt) {
  const std::string pin = placement.measured.empty() ? "" : "taskset -c " + cpu_list(placement.measured) + " ";
  const std::string cmd = pin + "openssl speed " + std::string(decrypt ? "-decrypt " : "") +
                          "-evp aes-256-gcm -bytes 16384 -seconds 1 2>/dev/null | tail -1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512] = {};
  const bool read = fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  if (!read) return 0;
  const std::string text(line);
  const auto end = text.find_last_of("0123456789.");
  auto start = text.find_last_not_of("0123456789.", end);
  return std::stod(text.substr(start + 1, end - start)) * 1000 * 8 / 1e9;
}

// Connects `count` nodes to the relay and keeps them until stdin closes (the child side of the
// idle-session measurement).
int idle_clients(const char* port, int count) {
  asio::io_context io;
  const tcp::endpoint relay(asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::atoi(port)));
  std::vector<std::unique_ptr<BenchNode>> nodes;
  for (int i = 0; i < count; ++i) {
    nodes.push_back(std::make_unique<BenchNode>());
    asio::co_spawn(io, nodes.back()->attach(relay, bench_ticket(node(i + 1))), asio::detached);
  }
  io.run();
  answer_queries([] { return 0; });
  return 0;
}

// RSS per idle session with 1,000 sessions attached, beside the heap bytes the sessions hold (as
// requested from the allocator). It runs in a process of its own that does nothing else
// (`relay_bench --idle-session-rss DIR`): after the TLS phases, the sessions would reuse what those
// left freed in the heap, and the RSS figure would say more about them than about a session.
int idle_session_rss(const fs::path& dir) {
  runtime::configure_heap(runtime::available_cpus());
  constexpr std::size_t kSessions = 1000;
  RelayUnderTest relay(dir, RelayHubSettings{});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = rss_kib();
  const std::uint64_t heap_before = runtime::allocation_snapshot().allocated_bytes;
  std::size_t live = 0;
  long after = 0;
  std::uint64_t heap_after = 0;
  {
    ChildProcess clients({"--idle-clients", std::to_string(relay.endpoint.port()), std::to_string(kSessions)});
    for (int i = 0; i < 300 && relay.hub->relay_hub_status().live_sessions < kSessions; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    live = relay.hub->relay_hub_status().live_sessions;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    after = rss_kib();
    heap_after = runtime::allocation_snapshot().allocated_bytes;
  }
  const auto per = [&](double total) { return live ? total / static_cast<double>(live) : 0.0; };
  std::printf("idle relay sessions, in a fresh process: %zu attached, RSS %ld KiB -> %ld KiB: %.1f KiB per session "
              "(target 48 KiB or less); heap held: %.1f KiB per session\n",
              live, before, after, per(static_cast<double>(after - before)),
              per(static_cast<double>(heap_after - heap_before) / 1024));
  std::fflush(stdout);
  return 0;
}

// Runs this program again with `args`, sharing its standard output, and waits for it.
void run_self(std::vector<std::string> args) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    exec_self(args);
  }
  waitpid(pid, nullptr, 0);
}

// ---- UDP ----------------------------------------------------------------------------------------

// Sends "ORU1" data datagrams from `from` to `to` in batches until `stop`.
void blast(int fd, const udp::endpoint& to, const std::vector<std::uint8_t>& datagram, const std::atomic<bool>& stop) {
  constexpr int kBatch = 32;
  mmsghdr msgs[kBatch] = {};
  iovec iov{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
  for (auto& m : msgs) {
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
    m.msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
    m.msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
  }
  while (!stop.load(std::memory_order_relaxed)) (void)sendmmsg(fd, msgs, kBatch, 0);
}

// The bare forwarder: whatever arrives goes on to `to`, 32 datagrams per system call each way.
void bare_forwarder(int fd, const udp::endpoint& to, const std::atomic<bool>& stop,
                    std::atomic<std::uint64_t>& forwarded) {
  constexpr int kBatch = 32;
  static std::uint8_t buffers[kBatch][2112];
  mmsghdr in[kBatch] = {}, out[kBatch] = {};
  iovec iov_in[kBatch], iov_out[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iov_in[i] = {buffers[i], sizeof buffers[i]};
    in[i].msg_hdr.msg_iov = &iov_in[i];
    in[i].msg_hdr.msg_iovlen = 1;
    out[i].msg_hdr.msg_iov = &iov_out[i];
    out[i].msg_hdr.msg_iovlen = 1;
    out[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
    out[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
  }
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (!stop.load(std::memory_order_relaxed)) {
    const int n = recvmmsg(fd, in, kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) iov_out[i] = {buffers[i], in[i].msg_len};
    const int sent = sendmmsg(fd, out, static_cast<unsigned>(n), 0);
    if (sent > 0) forwarded.fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_relaxed);
  }
}

void drain_udp(int fd, const std::atomic<bool>& stop) {
  static std::uint8_t buffer[2112];
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (!stop.load(std::memory_order_relaxed)) (void)recv(fd, buffer, sizeof buffer, 0);
}

// Two loopback sockets with large buffers: the nodes' ends of a UDP run.
struct UdpEnds {
  asio::io_context io{1};
  udp::socket sender{io, {asio::ip::address_v4::loopback(), 0}};
  udp::socket receiver{io, {asio::ip::address_v4::loopback(), 0}};
  std::vector<std::uint8_t> datagram;
  std::atomic<bool> stop{false};

  UdpEnds() {
    for (udp::socket* s : {&sender, &receiver}) enlarge(*s);
    std::vector<std::uint8_t> packet(1200, 0x44);
    packet[0] = 4;
    datagram = udp_relay_data_to_relay(node(2).bytes, packet);
  }
  static void enlarge(udp::socket& s) {
    const int big = 4 << 20;
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  }
  // Blasts at `to` and drains the receiver, on the load CPUs, until `stop`.
  std::vector<std::thread> drive(const udp::endpoint& to) {
    std::vector<std::thread> threads;
    threads.emplace_back([this, to] { blast(sender.native_handle(), to, datagram, stop); });
    threads.emplace_back([this] { drain_udp(receiver.native_handle(), stop); });
    return threads;
  }
};

// Datagrams forwarded per CPU second of `forwarder`, the relay's thread and the bare forwarder's
// weighed alike: the same 200 ms for the sockets' queues to fill and the caches to warm left out,
// then `seconds` in which the count and the thread's CPU clock are read from outside it at the same
// two moments.
template <class Count>
double forwarded_per_cpu_second(std::thread& forwarder, Count count, double seconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double cpu0 = thread_cpu_seconds(forwarder.native_handle());
  const std::uint64_t count0 = count();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = thread_cpu_seconds(forwarder.native_handle()) - cpu0;
  const std::uint64_t forwarded = count() - count0;
  return cpu > 0 ? static_cast<double>(forwarded) / cpu : 0;
}

// The relay's UDP receive loop on one thread pinned to `measured`, both nodes bound: datagrams
// forwarded per CPU second of that thread over `seconds`.
double udp_relay_round(double seconds, const Placement& placement) {
  UdpEnds ends;
  RelayHubSettings settings;
  settings.per_node_rate_per_sec = 1'000'000'000;
  auto clock = runtime::system_clock();
  auto hub = std::make_shared<RelayHub>(settings, clock);
  asio::io_context io{1};
  udp::socket relay_socket(io, {asio::ip::address_v4::loopback(), 0});
  UdpEnds::enlarge(relay_socket);
  const udp::endpoint relay_endpoint = relay_socket.local_endpoint();
  auto sidecar = std::make_shared<udp_relay::UdpRelaySidecar>(std::move(relay_socket),
                                                             config::MeshRelayUdpSidecarPacingConfig{config::RelayUdpSidecarPacingMode::Unlimited, 0, 0});
  hub->set_udp_relay_sidecar(sidecar);
  for (int i : {1, 2}) {
    const auto session = hub->attach_relay_session(node(i)).value();
    UdpRelayNonce nonce{};
    nonce.fill(static_cast<std::uint8_t>(i));
    sidecar->note_register(nonce, i == 1 ? ends.sender.local_endpoint() : ends.receiver.local_endpoint(), clock->steady_now());
    (void)sidecar->complete_registration(node(i), session.session_id, nonce, clock->steady_now());
  }
  runtime::ShutdownToken token;
  asio::co_spawn(io, udp_relay::relay_udp_receive_loop(sidecar, hub, token, clock), asio::detached);
  std::thread relay_thread([&] {
    pin_thread(placement.measured);
    io.run();
  });
  auto load = ends.drive(relay_endpoint);
  const double figure = forwarded_per_cpu_second(
      relay_thread, [&] { return sidecar->stats().data_tx.load(); }, seconds);
  token.cancel();
  ends.stop = true;
  for (auto& t : load) t.join();
  io.stop();
  relay_thread.join();
  return figure;
}

// The bare forwarder on one thread pinned to `measured`, between the same kind of ends.
double udp_bare_round(double seconds, const Placement& placement) {
  UdpEnds ends;
  udp::socket bare(ends.io, {asio::ip::address_v4::loopback(), 0});
  UdpEnds::enlarge(bare);
  std::atomic<bool> stop_forwarder{false};
  std::atomic<std::uint64_t> forwarded{0};
  std::thread forwarder([&] {
    pin_thread(placement.measured);
    bare_forwarder(bare.native_handle(), ends.receiver.local_endpoint(), stop_forwarder, forwarded);
  });
  auto load = ends.drive(bare.local_endpoint());
  const double figure = forwarded_per_cpu_second(
      forwarder, [&] { return forwarded.load(); }, seconds);
  ends.stop = true;
  stop_forwarder = true;
  for (auto& t : load) t.join();
  forwarder.join();
  return figure;
}

void udp_forwarding(double seconds, int rounds, const Placement& placement) {
  std::printf("UDP relay, 1,200-byte datagrams, the relay's receive loop and the bare recvmmsg/sendmmsg forwarder on "
              "%s; %d rounds of %.1f s, the two taking turns:\n",
              trovane::bench::describe(placement).c_str(), rounds, seconds);
  const auto figures = alternate(rounds, {[&] { return udp_relay_round(seconds, placement); },
                                          [&] { return udp_bare_round(seconds, placement); }});
  std::printf("UDP relay: %s datagrams per CPU second; bare forwarder: %s; relay/bare %s\n",
              show(spread(figures[0]), "", "%.0f").c_str(), show(spread(figures[1]), "", "%.0f").c_str(),
              show(spread(ratios(figures[0], figures[1])), "x").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && std::string(argv[1]) == "--idle-clients") return idle_clients(argv[2], std::atoi(argv[3]));
  if ((argc == 4 || (argc == 5 && std::string(argv[4]) == "both")) && std::string(argv[1]) == "--pumping-clients") {
    return pumping_clients(argv[2], std::atoi(argv[3]), argc == 5);
  }
  if (argc == 3 && std::string(argv[1]) == "--idle-session-rss") return idle_session_rss(argv[2]);
  if (argc == 5 && std::string(argv[1]) == "--bare-tls-forwarder") {
    return bare_tls_forwarder(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  }
  if (argc == 5 && std::string(argv[1]) == "--bare-relay") {
    std::vector<commons::crypto::Bytes32> ids;
    for (int i = 0; i < std::atoi(argv[4]); ++i) ids.push_back(node(i + 1).bytes);
    return bare_relay::run(std::atoi(argv[2]), argv[3], ids);
  }
  if (argc == 5 && std::string(argv[1]) == "--task-relay") {
    std::vector<commons::crypto::Bytes32> ids;
    for (int i = 0; i < std::atoi(argv[4]); ++i) ids.push_back(node(i + 1).bytes);
    return task_relay::run(std::atoi(argv[2]), argv[3], ids);
  }
  if (argc == 4 && std::string(argv[1]) == "--crypto-forwarder") return crypto_forwarder(std::atoi(argv[2]), std::atoi(argv[3]));
  // The relay's heap laid out as the server lays out its own.
  runtime::configure_heap(runtime::available_cpus());
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  // Further arguments pick phases: tls, latency, idle, udp (all when none is named), the rounds of
  // the TLS and UDP comparisons (rounds=N) and the measured CPU (cpu=N).
  int rounds = trovane::bench::kMinRounds;
  int measured_cpu = -1;
  bool any_phase = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("rounds=")) {
      rounds = trovane::bench::rounds_asked(arg);
    } else if (arg.starts_with("cpu=")) {
      measured_cpu = std::atoi(argv[i] + 4);
    } else {
      any_phase = true;
    }
  }
  auto phase = [&](std::string_view name) {
    if (!any_phase) return true;
    for (int i = 2; i < argc; ++i) {
      if (name == argv[i]) return true;
    }
    return false;
  };
  trovane::bench::print_load_average("before");
  const fs::path dir = make_certificate();
  const Placement placement = trovane::bench::place(1, 0, measured_cpu);
  // Everything this process starts from here on (threads, the nodes' process) runs on the load CPUs.
  pin_thread(placement.load);

  TlsFigures tls;
  if (phase("tls")) {
    std::printf(
        "TLS relay throughput, 10 pairs of nodes, 1,400-byte frames, one relay thread; the relay, socat and openssl "
        "speed on %s; %d rounds of %.1f s, the relay, the socat baselines, the bare OpenSSL forwarder, the ceiling's "
        "parts, the crypto forwarder, the bare relay and the bare relay on tasks taking turns:\n",
        trovane::bench::describe(placement).c_str(), rounds, seconds);
    std::vector<double> frames, plain_tcp, encrypting, decrypting;
    const auto figures = alternate(
        rounds, {[&] {
                   const TlsFigures r = relay_gbps_per_core(dir, seconds, placement);
                   if (r.gbps_per_core > 0) frames.push_back(r.frames_per_second);
                   return r.gbps_per_core;
                 },
                 [&] { return socat_gbps_per_core(dir, seconds, placement, SocatLeg::Tls); },
                 [&] { return socat_gbps_per_core(dir, seconds, placement, SocatLeg::TlsRelayOptions); },
                 [&] { return socat_gbps_per_core(dir, seconds, placement, SocatLeg::BareOpenSsl); },
                 [&] {
                   // The summed ceiling: per byte, the cost of decrypting, encrypting and forwarding
                   // the bytes over TCP, each measured alone in the round. A program doing the three
                   // at once can pass it (the crypto forwarder does).
                   const double tcp_gbps = socat_gbps_per_core(dir, seconds, placement, SocatLeg::PlainTcpRelayOptions);
                   const double encrypt = openssl_speed_gbps(placement, false);
                   const double decrypt = openssl_speed_gbps(placement, true);
                   plain_tcp.push_back(tcp_gbps);
                   encrypting.push_back(encrypt);
                   decrypting.push_back(decrypt);
                   if (tcp_gbps <= 0 || encrypt <= 0 || decrypt <= 0) return 0.0;
                   return 1 / (1 / encrypt + 1 / decrypt + 1 / tcp_gbps);
                 },
                 [&] { return socat_gbps_per_core(dir, seconds, placement, SocatLeg::CryptoForwarder); },
                 [&] { return bare_relay_gbps_per_core(dir, seconds, placement); },
                 [&] { return bare_relay_gbps_per_core(dir, seconds, placement, false, true); }});
    const auto& relay = figures[0];
    const auto& socat = figures[1];
    const auto& socat_relay_options = figures[2];
    const auto& bare = figures[3];
    const auto& ceiling = figures[4];
    const auto& crypto_forwarder = figures[5];
    const auto& bare_relay = figures[6];
    const auto& task_relay = figures[7];
    tls = {spread(relay).median, spread(frames).median};
    std::printf("TLS relay: %s per relay core; socat: %s per core; relay/socat %s (target 1.35x or more)\n",
                show(spread(relay), " Gbps").c_str(), show(spread(socat), " Gbps").c_str(),
                show(spread(ratios(relay, socat)), "x").c_str());
    std::printf("  second baseline, socat with the relay's socket options (nodelay, mss=1000): %s per core; relay/it %s\n",
                show(spread(socat_relay_options), " Gbps").c_str(),
                show(spread(ratios(relay, socat_relay_options)), "x").c_str());
    std::printf("  openssl speed aes-256-gcm 16 KiB, one core: encrypting %s, decrypting %s\n",
                show(spread(encrypting), " Gbps").c_str(), show(spread(decrypting), " Gbps").c_str());
    // a[i] / b[i] in percent, for each round in which both gave a figure: its median and range.
    const auto share = [](const std::vector<double>& a, const std::vector<double>& b) {
      std::vector<double> percent = ratios(a, b);
      for (double& p : percent) p *= 100;
      return show(spread(percent), "%", "%.0f");
    };
    std::printf(
        "  ceiling (decrypt, encrypt and plain-TCP forwarding of the same bytes, socat with the relay's socket "
        "options: %s per core): %s per core; relay's share of it %s (target 90%% or more)\n",
        show(spread(plain_tcp), " Gbps").c_str(), show(spread(ceiling), " Gbps").c_str(),
        share(relay, ceiling).c_str());
    std::printf(
        "  floor, a bare OpenSSL forwarder (one thread, blocking sockets, receives of up to 128 KiB into its own "
        "buffer, SSL_read into 64 KiB of the records received and SSL_write of what was read, its records in one "
        "send; nodelay, mss=1000): %s per core; its share of "
        "the ceiling %s; relay/it %s\n",
        show(spread(bare), " Gbps").c_str(), share(bare, ceiling).c_str(), show(spread(ratios(relay, bare)), "x").c_str());
    std::printf(
        "  the ceiling as one program, a crypto forwarder (plain TCP both ways, nodelay, mss=1000; receives of up "
        "to 128 KiB, each 16 KiB of them decrypted and encrypted again in place with AES-256-GCM, one send; no "
        "record layer, no frames, no copy): %s per core; its share of the ceiling %s; the relay's share of it %s\n",
        show(spread(crypto_forwarder), " Gbps").c_str(), share(crypto_forwarder, ceiling).c_str(),
        share(relay, crypto_forwarder).c_str());
    std::printf(
        "  a relay's floor, a bare relay (OpenSSL, one thread, epoll; the same nodes and frames; receives as the "
        "bare forwarder, each frame checked and copied once into its destination's queue, writes of at most 16 "
        "frames, their records sent as the relay sends them): %s per core; its share of the ceiling %s; relay/it %s\n",
        show(spread(bare_relay), " Gbps").c_str(), share(bare_relay, ceiling).c_str(),
        show(spread(ratios(relay, bare_relay)), "x").c_str());
    std::printf(
        "  the same bare relay on tasks, as a relay session runs (a reader and a writer task per node on a strand of "
        "its own, Asio's reactor, each queue under a mutex, a waiting writer woken by the reader that queues for it): "
        "%s per core; its share of the ceiling %s; it/the bare relay %s; relay/it %s\n",
        show(spread(task_relay), " Gbps").c_str(), share(task_relay, ceiling).c_str(),
        show(spread(ratios(task_relay, bare_relay)), "x").c_str(), show(spread(ratios(relay, task_relay)), "x").c_str());
  } else if (phase("latency")) {
    std::printf("TLS relay throughput (the peak the latency run sends half of), 10 pairs of nodes, one relay thread:\n");
    tls = relay_gbps_per_core(dir, seconds, placement);
  }
  if (phase("both")) {
    std::printf(
        "TLS relay both ways, the same 10 pairs of nodes, each node sending 1,400-byte frames to the other and counting "
        "what arrives; the relay and the bare relay on %s, %d rounds of %.1f s, taking turns:\n",
        trovane::bench::describe(placement).c_str(), rounds, seconds);
    std::uint64_t queued = 0, dropped = 0;
    const auto figures = alternate(rounds, {[&] {
                                              const TlsFigures r = relay_gbps_per_core(dir, seconds, placement, true);
                                              queued += r.queued;
                                              dropped += r.dropped;
                                              return r.gbps_per_core;
                                            },
                                            [&] { return bare_relay_gbps_per_core(dir, seconds, placement, true); }});
    std::printf(
        "TLS relay both ways: %s per relay core, %llu of the %llu frames it queued in all rounds (%.2f%%) dropped from "
        "full queues; the bare relay: %s per core; relay/it %s\n",
        show(spread(figures[0]), " Gbps").c_str(), static_cast<unsigned long long>(dropped),
        static_cast<unsigned long long>(queued), queued > 0 ? 100.0 * static_cast<double>(dropped) / static_cast<double>(queued) : 0.0,
        show(spread(figures[1]), " Gbps").c_str(), show(spread(ratios(figures[0], figures[1])), "x").c_str());
  }
  if (phase("latency")) relay_latency_at_half_peak(dir, tls.frames_per_second, seconds);
  if (phase("idle")) run_self({"--idle-session-rss", dir.string()});
  if (phase("udp")) udp_forwarding(seconds, rounds, placement);
  fs::remove_all(dir);
  trovane::bench::print_load_average("after");
  return 0;
}
