// Control plane under load, the real `trovane start` as the server and the nodes in a process of
// their own (this program again, with --nodes) on 4 cores of their own, so that the nodes' CPU and
// memory stay out of the server's figures and they can drive even a bare server past the rates
// measured. Each figure beside a baseline measured in the same run:
//   - joins with 100 and 1,000 nodes joining at once (TLS, hello, challenge, join, durable commit,
//     push to every live session): server CPU per join beside a bare Asio TLS server that runs the
//     same exchange with as many nodes at once and nothing else (the handshake, the sizes of the
//     hello, challenge and join frames, then as many bytes as a node received from the server in
//     the burst) on the same core, once over our TLS stream and once over Asio's own ssl::stream,
//     so that the stream's share shows. Bursts and bare servers take turns for at least 10 rounds
//     and each figure is the median and range of the rounds (bench/rounds.hpp). The target: server
//     CPU per join at most 1.3 times the bare server's per connection, plus the Ed25519 work a join
//     needs (key check, the nonce's signature, the first relay ticket's signature), measured on the
//     server's core and printed on its own; beside them, OpenSSL's full handshakes alone and the
//     store's first joins from many threads at once (group commit) on the same disk. A join cannot
//     avoid a durable commit, though several joins share one: each burst's count of the server's
//     commits (LMDB's last transaction id before the nodes start and after the last join), the
//     least CPU those commits cost on the server's core (made again through the store, as many,
//     one after the other, each writing its share of the burst's node records and their index
//     entries and once the token's usage record, which lists every node joined and so grows with
//     the mesh; in a process of their own on the servers' filesystem, right after each burst), and
//     the join less its Ed25519 work and its share of its own burst's commits, over the bare
//     server, round by round: how close a join comes to what it cannot avoid; and the page faults
//     per join beside the bare server's per connection (the memory each first touches);
//   - 1,500 live sessions: server RSS per session (target 32 KiB or less, TLS included) beside the
//     same count of idle TLS connections held by a bare Asio server; heartbeat round trips of
//     liveness_v1 sessions at 40 heartbeats per second in total (target p99 under 5 ms and at
//     most 1.5 times the bare server's p99), with the server's CPU per answer, taking turns round
//     by round (10 rounds each, on the same core) with the same round trips to the bare Asio
//     server answering each one with as many bytes as a liveness update of every session holds
//     (what the machine, TLS and the bytes cost without the control plane): each side's p99 over
//     all its round trips, and each round's p99 with the median and range of their ratio;
//   - convergence with 1,000 live sessions: time from one join until each session has the new
//     peer map, against the floor that the hub-wide budget of 50 flushes per second sets;
//   - 1,000 connections that never authenticate, each announcing a 1 MiB body and stalling: the
//     server's RSS growth beside the cap on what the frame buffers of such connections hold
//     together (and beside the same connections before they sent a byte); then the same with
//     200 KiB of each body sent, and how many the cap closed;
//   - GET /api/v1/mesh/nodes of the server's Admin API with 100 and 1,000 nodes joined and live
//     (the mesh settled), in requests per second of wrk on the nodes' cores, beside the Admin API
//     benchmark's bare Beast server answering a body of the same size on the same core, taking
//     turns (target at 1,000 nodes: 0.25 times the bare server or more).
//
//   build/bench/control_plane_bench [server-cores] [sessions|joins|preauth|listing] [rounds=N]
//   (default 1 core; the nodes get four more; "sessions" runs only the live-session figures and
//   their bare TLS baseline, "joins" only the joins, their baselines and the convergence, "preauth"
//   only the connections that never authenticate, "listing" only the node listing; rounds=N the
//   rounds of the joins and of the listing, 10 at least)
//   build/bench/control_plane_bench [server-cores] burst [repeat] [perf-dir] [nodes]   the 100-node
//   burst (or one of `nodes` nodes) alone, `repeat` times (default 5) against fresh servers, for
//   profiling the cost of a join (server CPU, page faults and durable commits of each burst); with
//   a directory, `perf record` samples the server during each burst into it.
//   TROVANE_BENCH_SERVER=<path> runs that trovane executable as the server (a before/after pair).

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <fmt/format.h>
#include <lmdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "admin/admin_token.hpp"
#include "admin/client/admin_client.hpp"
#include "commons/crypto/ed25519.hpp"
#include "commons/expected.hpp"
#include "cpu_time.hpp"
#include "cpus.hpp"
#include "mesh/control/session/control_listener.hpp"
#include "mesh/roles/tls_config.hpp"
#include "mesh/store/database.hpp"
#include "mesh/store/open_store.hpp"
#include "mesh/store/records.hpp"
#include "mesh/transport/tls_transport.hpp"
#include "mesh/wire/constants.hpp"
#include "mesh/wire/encode.hpp"
#include "mesh/wire/frame.hpp"
#include "rounds.hpp"
#include "support/binary.hpp"
#include "support/test_certificate.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;
namespace wire = trovane::mesh::wire;
namespace store = trovane::mesh::store;
using trovane::mesh::transport::TlsStream;
using SteadyClock = std::chrono::steady_clock;
using trovane::bench::allowed_cpus;
using trovane::bench::cpu_list;
using trovane::bench::pin_thread;

constexpr std::string_view kJoinToken = "bench-join-token-0123456789";
constexpr std::uint32_t kMeshPool = 0x64400000;  // 100.64.0.0/10, the default pool
constexpr int kPoolPrefix = 10;
constexpr double kHubFlushesPerSecond = 50;
constexpr double kHubFlushBurst = 50;
constexpr int kHeartbeatsPerSecond = 40;
constexpr int kHeartbeatSeconds = 15;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

double seconds_since(SteadyClock::time_point t0) { return std::chrono::duration<double>(SteadyClock::now() - t0).count(); }

// ---- processes and cores ---------------------------------------------------------------------

void raise_fd_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Starts `argv` on `cpus`, its standard output to `out_fd` (or a file), standard input from a pipe
// whose write end is returned in `stdin_fd` when asked for.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<int>& cpus, int out_fd, int* stdin_fd = nullptr) {
  int in_pipe[2] = {-1, -1};
  if (stdin_fd && ::pipe(in_pipe) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    pin_thread(cpus);
    if (out_fd >= 0) ::dup2(out_fd, 1);
    if (stdin_fd) {
      ::dup2(in_pipe[0], 0);
      ::close(in_pipe[1]);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (stdin_fd) {
    ::close(in_pipe[0]);
    *stdin_fd = in_pipe[1];
  }
  return pid;
}

// Waits for the child at most `limit`, then kills it.
void reap(pid_t pid, std::chrono::seconds limit) {
  const auto until = SteadyClock::now() + limit;
  while (SteadyClock::now() < until) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Two loopback ports that were free a moment ago, distinct.
std::pair<std::uint16_t, std::uint16_t> free_ports() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::acceptor b(io, {asio::ip::address_v4::loopback(), 0});
  return {a.local_endpoint().port(), b.local_endpoint().port()};
}

// What a child writes to the pipe `fd` until it closes its end; closes ours.
std::string read_until_closed(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The next line a child writes to the pipe `fd`, without its end; what came before the pipe closed
// when it ends without one.
std::string read_line(int fd) {
  std::string line;
  for (char c; ::read(fd, &c, 1) == 1 && c != '\n';) line.push_back(c);
  return line;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// ---- the server ------------------------------------------------------------------------------

struct Workspace {
  fs::path dir;
  fs::path cert;
  fs::path key;
};

class Server {
 public:
  // With `admin_token_hash`, the Admin API listens too, on admin_port.
  Server(const Workspace& ws, const std::string& name, const std::vector<int>& cpus,
         const std::string& admin_token_hash = {}) {
    dir_ = ws.dir / name;
    fs::create_directories(dir_);
    const auto [control_port, relay_port] = free_ports();
    port = control_port;
    std::string admin;
    if (!admin_token_hash.empty()) {
      admin_port = free_ports().first;
      admin = fmt::format(R"(
[listeners.admin]
enabled = true
bind_addr = "127.0.0.1:{}"

[admin]
rate_limit_per_minute = 4000000000

[admin.auth]
mode = "bearer"
token_hash = "{}"
)",
                          admin_port, admin_token_hash);
    }
    const fs::path config = dir_ / "config.toml";
    write_file(config, fmt::format(R"(version = 1

[general]
log_level = "info"

[dns]

[dns.rules]
default = "reject"

[proxy]

[mesh]
enabled = true
node_name = "hub"
roles = ["control", "relay"]

[mesh.control]
listen = "127.0.0.1:{}"
tls = {{ cert_path = "{}", key_path = "{}" }}

[[mesh.control.join_tokens]]
token = "{}"
reusable = true

[mesh.relay]
listen = "127.0.0.1:{}"
public_endpoint = "relay.bench.example:7444"
tls = {{ cert_path = "{}", key_path = "{}" }}
{})",
                                   port, ws.cert.string(), ws.key.string(), kJoinToken, relay_port,
                                   ws.cert.string(), ws.key.string(), admin));
    log_ = dir_ / "server.log";
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // TROVANE_BENCH_SERVER runs another build of the server against the same nodes (before/after).
    const char* other = std::getenv("TROVANE_BENCH_SERVER");
    const std::string binary = other && *other ? std::string(other) : trovane::testing::trovane_binary().string();
    pid = spawn({binary, "--state-dir", (dir_ / "state").string(), "--config",
                 config.string(), "start"},
                cpus, fd);
    ::close(fd);
  }
  ~Server() {
    if (pid > 0 && !exited()) {
      ::kill(pid, SIGTERM);
      reap(pid, std::chrono::seconds(20));
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The control store's file: the default name in the state directory, as the configuration
  // above names no other.
  fs::path store_path() const { return dir_ / "state" / store::kDefaultStoreFileName; }

  bool wait_started() {
    for (int i = 0; i < 600; ++i) {
      if (read_file(log_).find("mesh supervisor started") != std::string::npos) return true;
      if (exited()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "server did not start:\n%s\n", read_file(log_).c_str());
    return false;
  }

  // True once the server has ended by itself; `status` then holds how.
  bool exited() {
    if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) pid = -1;
    return pid <= 0;
  }

  pid_t pid = -1;
  int status = 0;
  std::uint16_t port = 0;
  std::uint16_t admin_port = 0;

 private:
  fs::path dir_;
  fs::path log_;
};

// ---- baselines -------------------------------------------------------------------------------

// Full TLS handshakes per CPU second of the server side, OpenSSL alone over memory BIOs, with the
// listener's own server configuration (certificate, key, ALPN) and a client that offers the
// control protocol. Both ends run in this thread; only the server's calls are timed.
double openssl_handshakes_per_cpu_second(const Workspace& ws, double seconds) {
  auto server_context = trovane::mesh::roles::build_tls_server_config(ws.cert.string(), ws.key.string(),
                                                                            wire::kControlAlpn);
  if (!server_context) return 0;
  ssl::context client_context(ssl::context::tls_client);
  client_context.set_verify_mode(ssl::verify_none);
  const std::string alpn = std::string(1, static_cast<char>(wire::kControlAlpn.size())) + std::string(wire::kControlAlpn);
  double server_cpu = 0;
  int done = 0;
  const auto start = SteadyClock::now();
  while (seconds_since(start) < seconds) {
    SSL* server = SSL_new((*server_context)->native_handle());
    SSL* client = SSL_new(client_context.native_handle());
    SSL_set_alpn_protos(client, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size()));
    BIO* server_side = nullptr;
    BIO* client_side = nullptr;
    BIO_new_bio_pair(&server_side, 0, &client_side, 0);
    SSL_set_bio(server, server_side, server_side);
    SSL_set_bio(client, client_side, client_side);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    bool server_done = false;
    bool client_done = false;
    for (int round = 0; round < 16 && !(server_done && client_done); ++round) {
      if (!client_done) client_done = SSL_do_handshake(client) == 1;
      const double t0 = trovane::bench::thread_cpu_seconds();
      if (!server_done) server_done = SSL_do_handshake(server) == 1;
      server_cpu += trovane::bench::thread_cpu_seconds() - t0;
    }
    if (server_done && client_done) ++done;
    SSL_free(server);
    SSL_free(client);
  }
  ERR_clear_error();
  return server_cpu > 0 ? done / server_cpu : 0;
}

// The crypto a join needs besides its TLS handshake, in server CPU microseconds on this thread: the
// check of the new Ed25519 key, the verification of its signature over the 32-byte nonce, and the
// signature of the first relay ticket (a message of about its size). Random keys and messages, so
// that nothing is cached between rounds.
struct JoinCrypto {
  double key_check_us = 0;
  double verify_us = 0;
  double ticket_sign_us = 0;
  double total_us() const { return key_check_us + verify_us + ticket_sign_us; }
};

JoinCrypto join_crypto_micros(double seconds_each) {
  namespace crypto = trovane::commons::crypto;
  constexpr int kKeys = 64;
  std::vector<std::unique_ptr<crypto::Ed25519SigningKey>> keys;
  std::vector<std::array<std::uint8_t, 32>> nonces(kKeys);
  std::vector<crypto::Ed25519Signature> signatures;
  for (int i = 0; i < kKeys; ++i) {
    crypto::Bytes32 secret{};
    for (auto& b : secret) b = static_cast<std::uint8_t>(std::rand());
    for (auto& b : nonces[i]) b = static_cast<std::uint8_t>(std::rand());
    keys.push_back(std::make_unique<crypto::Ed25519SigningKey>(secret));
    signatures.push_back(keys.back()->sign(crypto::ByteView(nonces[i].data(), nonces[i].size())));
  }
  std::vector<std::uint8_t> ticket(256, 0x5a);
  auto per_call = [&](auto&& call) {
    int calls = 0;
    bool sink = true;
    const double t0 = trovane::bench::thread_cpu_seconds();
    const auto start = SteadyClock::now();
    while (seconds_since(start) < seconds_each) {
      for (int i = 0; i < kKeys; ++i, ++calls) sink = call(i) && sink;
    }
    if (!sink) std::printf("join crypto: a check failed\n");
    return 1e6 * (trovane::bench::thread_cpu_seconds() - t0) / std::max(calls, 1);
  };
  JoinCrypto r;
  r.key_check_us = per_call([&](int i) { return crypto::ed25519_public_key_valid(keys[i]->public_key()); });
  r.verify_us = per_call([&](int i) {
    return crypto::ed25519_verify(keys[i]->public_key(), crypto::ByteView(nonces[i].data(), nonces[i].size()),
                                  signatures[i]);
  });
  r.ticket_sign_us = per_call([&](int i) {
    ticket[0] = static_cast<std::uint8_t>(i);
    const crypto::Ed25519Signature signature = keys[i]->sign(crypto::ByteView(ticket.data(), ticket.size()));
    return signature.size() == 64;
  });
  return r;
}

// First joins per second of the store, `joins` of them from `threads` threads at once: concurrent
// write transactions share their durable commits, which is what the control's blocking pool
// gives a burst of joins.
double store_group_commit_rate(const fs::path& dir, std::uint32_t joins, int threads) {
  const fs::path path = dir / "group-commit.lmdb";
  store::OpenStoreRequest request;
  request.control_state_path = path;
  request.control_address_pool = store::Ipv4Network{kMeshPool, kPoolPrefix};
  request.mesh_domain = "bench.mesh";
  request.control_public_key.fill(0xc0);
  request.control_node_id = store::NodeId{store::blake3_hash(request.control_public_key)};
  trovane::config::MeshJoinToken token;
  token.token = std::string(kJoinToken);
  token.reusable = true;
  request.join_tokens = {token};
  auto opened = store::open_control_store(request);
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().message().c_str());
    return 0;
  }
  const store::Bytes32 token_hash = store::hash_join_token(std::string(kJoinToken));
  std::atomic<std::uint32_t> next{0};
  std::atomic<int> failed{0};
  const auto start = SteadyClock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::uint32_t i; (i = next++) < joins;) {
        store::FirstJoinRequest r;
        r.ed25519_public_key.fill(0x5a);
        for (int b = 0; b < 4; ++b) r.ed25519_public_key[b] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
        r.wireguard_public_key = fmt::format("{:064x}", i);
        r.node_name = fmt::format("node-{}", i);
        r.roles = {"edge"};
        auto out = opened->store->first_join(token_hash, store::NodeId{store::blake3_hash(r.ed25519_public_key)}, 1700000000,
                                             *opened->static_join_tokens, *request.control_address_pool, r);
        if (!out) ++failed;
      }
    });
  }
  for (auto& w : workers) w.join();
  const double elapsed = seconds_since(start);
  opened = {};
  fs::remove(path);
  fs::remove(path.string() + "-lock");
  if (failed) std::fprintf(stderr, "store: %d joins failed\n", failed.load());
  return joins / elapsed;
}

// The LMDB file at `path` through an environment of this process opened read-only, which LMDB
// allows beside the server's own writer; closed with this object.
class ReadOnlyStore {
 public:
  explicit ReadOnlyStore(const fs::path& path) {
    if (mdb_env_create(&env_) != MDB_SUCCESS) {
      env_ = nullptr;
      return;
    }
    open_ = mdb_env_set_maxdbs(env_, store::kTableCount) == MDB_SUCCESS &&
            mdb_env_open(env_, path.c_str(), MDB_RDONLY | MDB_NOSUBDIR, 0600) == MDB_SUCCESS;
  }
  ~ReadOnlyStore() {
    if (env_ != nullptr) mdb_env_close(env_);
  }
  ReadOnlyStore(const ReadOnlyStore&) = delete;
  ReadOnlyStore& operator=(const ReadOnlyStore&) = delete;

  MDB_env* env() const { return open_ ? env_ : nullptr; }

 private:
  MDB_env* env_ = nullptr;
  bool open_ = false;
};

// The id of the last transaction committed to the LMDB file at `path`: each durable commit of a
// write takes the next one. Asking for the environment's info takes no reader slot, so the
// server's writes never wait for it.
std::optional<std::uint64_t> last_txnid(const fs::path& path) {
  const ReadOnlyStore store(path);
  MDB_envinfo info{};
  if (store.env() == nullptr || mdb_env_info(store.env(), &info) != MDB_SUCCESS) return std::nullopt;
  return info.me_last_txnid;
}

// What a burst's commits wrote to the store at `path`, read once the last join is answered (and the
// server's CPU read) in a read transaction, which takes a reader slot for the moment of the read:
// the nodes stored with the mean size of their records, and the largest token usage record (the
// burst's one token, listing every node that joined with it). Nothing when a table cannot be read
// to its end.
struct StoreShape {
  std::size_t nodes = 0;
  double node_record_bytes = 0;
  std::size_t usage_record_bytes = 0;
};

std::optional<StoreShape> store_shape(const fs::path& path) {
  const ReadOnlyStore store(path);
  MDB_txn* txn = nullptr;
  if (store.env() == nullptr || mdb_txn_begin(store.env(), nullptr, MDB_RDONLY, &txn) != MDB_SUCCESS) {
    return std::nullopt;
  }
  StoreShape s;
  std::size_t node_bytes = 0;
  bool read = true;
  for (store::Table t : {store::Table::Nodes, store::Table::TokenUsage}) {
    MDB_dbi dbi = 0;
    MDB_cursor* cursor = nullptr;
    if (mdb_dbi_open(txn, store::table_name(t), 0, &dbi) != MDB_SUCCESS ||
        mdb_cursor_open(txn, dbi, &cursor) != MDB_SUCCESS) {
      read = false;
      break;
    }
    MDB_val k{}, v{};
    int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
    for (; rc == MDB_SUCCESS; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      if (t == store::Table::Nodes) {
        ++s.nodes;
        node_bytes += v.mv_size;
      } else {
        s.usage_record_bytes = std::max(s.usage_record_bytes, v.mv_size);
      }
    }
    mdb_cursor_close(cursor);
    if (rc != MDB_NOTFOUND) {
      read = false;
      break;
    }
  }
  mdb_txn_abort(txn);
  if (!read || s.nodes == 0) return std::nullopt;
  s.node_record_bytes = static_cast<double>(node_bytes) / static_cast<double>(s.nodes);
  return s;
}

// A node id as the store keys it: a BLAKE3 hash (of a public key there, of `index` here), so that
// keys spread over the table as real ones do.
std::string node_key(std::uint32_t index) {
  const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
                                          static_cast<std::uint8_t>(index >> 16), static_cast<std::uint8_t>(index >> 24)};
  const wire::Bytes32 id = store::blake3_hash(bytes);
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

// The least CPU the durable commits of a burst cost on this core and disk: as many write
// transactions as the burst's server committed (during a burst of joins only joins commit), one
// after the other, through the store's own database (its LMDB flags and write path, each returning
// once its commit is durable as a join's does), writing what those commits had to write and no
// more: each its share of the joins' node records (of their mean size, under keys spread as node
// ids are) with both index entries of each, once the token's usage record, which lists every node
// joined so far and grows with them to its size at the burst's end, and one counter. The server
// writes more than that (the usage record once per join, two counters per join, mesh addresses
// spread over their index), so this is a floor. Keys are made before the clock starts. Prints the
// process's CPU time over the commits (user and system: the syncs' kernel work is charged to the
// caller, as it is to the server) and their wall time.
int durable_commits_main(const fs::path& dir, int commits, int joins, std::size_t node_bytes,
                         std::size_t usage_bytes) {
  const fs::path path = dir / "durable-commits.lmdb";
  write_file(path, "");  // the database takes its own lock on a file that exists
  auto db = store::Database::open(path);
  if (!db) {
    std::fprintf(stderr, "durable commits: %s\n", db.error().message().c_str());
    return 1;
  }
  const std::string node_value(node_bytes, 'v');
  const std::string usage_key = node_key(0xffffffffu);
  struct JoinKeys {
    std::string id;
    std::array<char, 4> ip;
    std::string name;
  };
  std::vector<JoinKeys> keys;
  keys.reserve(static_cast<std::size_t>(joins));
  for (int j = 0; j < joins; ++j) {
    // Mesh addresses keyed first octet first, as the store keys them; node names as the nodes'
    // process gives them.
    const std::uint32_t ip = 0x0a140000u + static_cast<std::uint32_t>(j);
    keys.push_back({node_key(static_cast<std::uint32_t>(j)),
                    {static_cast<char>(ip >> 24), static_cast<char>(ip >> 16), static_cast<char>(ip >> 8),
                     static_cast<char>(ip)},
                    fmt::format("bench-{}", j + 1)});
  }
  auto commit = [&](int i) {
    return (*db)->write([&](store::Txn& txn) -> std::expected<void, store::ControlStoreError> {
      // The first write opens the tables, as the store's first write does; it is not counted.
      if (i < 0) {
        TROVANE_TRY((*db)->open_tables(txn));
        return txn.commit();
      }
      const int first = static_cast<int>(static_cast<long long>(i) * joins / commits);
      const int end = static_cast<int>(static_cast<long long>(i + 1) * joins / commits);
      for (int j = first; j < end; ++j) {
        const JoinKeys& k = keys[static_cast<std::size_t>(j)];
        TROVANE_TRY(txn.put(store::Table::Nodes, k.id, node_value));
        TROVANE_TRY(txn.put(store::Table::IpIndex, std::string_view(k.ip.data(), k.ip.size()), k.id));
        TROVANE_TRY(txn.put(store::Table::NameIndex, k.name, k.id));
      }
      const std::size_t usage = std::max<std::size_t>(1, usage_bytes * static_cast<std::size_t>(end) /
                                                             static_cast<std::size_t>(joins));
      std::span<char> bytes;
      TROVANE_TRY_ASSIGN(bytes, txn.put_reserved(store::Table::TokenUsage, usage_key, usage));
      std::fill(bytes.begin(), bytes.end(), 'u');
      const std::uint64_t counter = static_cast<std::uint64_t>(i);
      TROVANE_TRY(txn.put(store::Table::Metadata, "peer_map_epoch",
                          std::string_view(reinterpret_cast<const char*>(&counter), sizeof counter)));
      return txn.commit();
    });
  };
  if (auto first = commit(-1); !first) {
    std::fprintf(stderr, "durable commits: %s\n", first.error().message().c_str());
    return 1;
  }
  const double cpu_before = trovane::bench::process_cpu_seconds(::getpid());
  const auto start = SteadyClock::now();
  for (int i = 0; i < commits; ++i) {
    if (auto done = commit(i); !done) {
      std::fprintf(stderr, "durable commits: commit %d: %s\n", i, done.error().message().c_str());
      return 1;
    }
  }
  std::printf("commits %d\ncpu_seconds %.6f\nwall_seconds %.6f\n", commits,
              trovane::bench::process_cpu_seconds(::getpid()) - cpu_before, seconds_since(start));
  return 0;
}

// ---- the nodes (the second process) ----------------------------------------------------------

wire::Bytes32 node_seed(std::uint32_t index, std::uint8_t salt) {
  wire::Bytes32 out{};
  out.fill(salt);
  for (int b = 0; b < 4; ++b) out[b] = static_cast<std::uint8_t>(index >> (8 * b));
  return out;
}

struct Node {
  std::uint32_t index = 0;
  asio::io_context* io = nullptr;
  std::unique_ptr<TlsStream> stream;
  std::atomic<std::int64_t> joined_ns{0};
  std::atomic<std::uint64_t> peer_map_epoch{0};
  std::atomic<std::int64_t> peer_map_ns{0};  // when the newest peer map arrived
  std::atomic<std::int64_t> converged_ns{0};
  std::atomic<std::int64_t> heartbeat_sent_ns{0};
  std::atomic<std::int64_t> last_beat_ns{0};  // the join, then the last heartbeat sent
  std::atomic<bool> closed{false};  // the server ended the session after the join
  // On the node's own thread: a heartbeat is being written, and whether another one waits for it.
  bool writing = false;
  bool beat_again = false;
  bool measure_next = false;
};

struct Fleet {
  explicit Fleet(int threads, std::uint16_t port) : server(asio::ip::address_v4::loopback(), port) {
    tls.set_verify_mode(ssl::verify_none);
    for (int i = 0; i < threads; ++i) {
      ios.push_back(std::make_unique<asio::io_context>(1));
      guards.emplace_back(ios.back()->get_executor());
    }
    for (auto& io : ios) runners.emplace_back([&io] { io->run(); });
  }
  ~Fleet() {
    for (auto& io : ios) io->stop();
    for (auto& t : runners) t.join();
  }

  asio::ip::tcp::endpoint server;
  ssl::context tls{ssl::context::tls_client};
  std::vector<std::string> capabilities;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> runners;
  std::vector<std::unique_ptr<Node>> nodes;
  std::atomic<int> joined{0};
  std::atomic<int> failed{0};
  std::atomic<int> closed{0};
  std::atomic<std::uint64_t> converge_target{0};
  // Bytes of the frames the nodes received while the burst of joins lasted.
  std::atomic<bool> joining{true};
  std::atomic<std::uint64_t> received_while_joining{0};
  std::mutex mutex;
  std::string first_error;
  std::vector<double> heartbeat_rtt_ms;
};

asio::awaitable<boost::system::error_code> read_frame(TlsStream& stream, std::vector<std::uint8_t>& frame) {
  std::array<std::uint8_t, 4> prefix{};
  std::size_t have = 0;
  if (auto error = co_await trovane::mesh::transport::read_counted(stream, prefix, have)) co_return error;
  frame.resize(4 + wire::control_frame_body_len(prefix));
  std::copy(prefix.begin(), prefix.end(), frame.begin());
  co_return co_await trovane::mesh::transport::read_counted(stream, frame, have);
}

constexpr std::string_view kJoinResultTag = R"({"type":"join_result",)";
constexpr std::string_view kPeerMapTag = R"({"type":"peer_map_snapshot",)";

// The peer-map epoch of a frame whose body begins with `tag`, read where the member lies instead of
// decoding the frame: a join result and a peer map list every node, and decoding them all would
// make the nodes' process, not the server, set the pace of a run. The server's frames are checked
// by its tests; here only their arrival and epoch count.
std::optional<std::uint64_t> peer_map_epoch_of(const std::vector<std::uint8_t>& frame, std::string_view tag) {
  constexpr std::string_view kMember = R"("peer_map_epoch":)";
  const std::string_view body(reinterpret_cast<const char*>(frame.data()) + std::min(frame.size(), wire::kControlFramePrefix),
                              frame.size() - std::min(frame.size(), wire::kControlFramePrefix));
  if (!body.starts_with(tag)) return std::nullopt;
  const std::size_t at = body.find(kMember);
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t epoch = 0;
  const char* first = body.data() + at + kMember.size();
  const auto [end, error] = std::from_chars(first, body.data() + body.size(), epoch);
  if (error != std::errc{} || end == first) return std::nullopt;
  return epoch;
}

// Connects `stream` to the fleet's server and runs its client handshake, offering the control's
// ALPN, as a node does before its first frame.
asio::awaitable<void> connect_to_server(const Fleet& fleet, TlsStream& stream) {
  trovane::mesh::transport::offer_alpn(stream, wire::kControlAlpn);
  co_await stream.lowest_layer().async_connect(fleet.server, asio::use_awaitable);
  co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
}

// Adds the `i`th of a set of bare connections to `streams`, on the fleet's threads in turn, and
// runs `exchange` on it once it is connected; `done` sees how the two ended.
template <class Exchange, class Done>
void spawn_bare_connection(Fleet& fleet, std::vector<std::unique_ptr<TlsStream>>& streams, std::size_t i,
                           Exchange exchange, Done done) {
  auto& io = *fleet.ios[i % fleet.ios.size()];
  streams.push_back(std::make_unique<TlsStream>(io, fleet.tls));
  asio::co_spawn(
      io,
      [&fleet, stream = streams.back().get(), exchange]() -> asio::awaitable<void> {
        co_await connect_to_server(fleet, *stream);
        co_await exchange(*stream);
      },
      std::move(done));
}

asio::awaitable<void> run_node(Fleet& fleet, Node& node) {
  auto fail = [&](std::string text) {
    std::lock_guard lock(fleet.mutex);
    if (fleet.first_error.empty()) fleet.first_error = fmt::format("node {}: {}", node.index, text);
    ++fleet.failed;
  };
  try {
    auto& stream = *node.stream;
    co_await connect_to_server(fleet, stream);
    const trovane::commons::crypto::Ed25519SigningKey key(node_seed(node.index, 0xa5));
    const wire::ControlMessage hello{wire::Hello{1, fmt::format("bench-{}", node.index), {"edge"}, fleet.capabilities}};
    if (auto sent = co_await trovane::mesh::transport::write_control_frame(stream, hello); !sent) {
      co_return fail(sent.error().message());
    }
    std::vector<std::uint8_t> frame;
    auto count_received = [&] {
      if (fleet.joining) fleet.received_while_joining += frame.size();
    };
    if (auto error = co_await read_frame(stream, frame)) co_return fail(error.message());
    count_received();
    auto challenge = wire::decode_control_frame(frame);
    if (!challenge || !std::holds_alternative<wire::Challenge>(challenge->body)) co_return fail("no challenge");
    const auto& nonce = std::get<wire::Challenge>(challenge->body).nonce;
    const wire::ControlMessage join{
        wire::Join{std::string(kJoinToken), key.public_key(), key.sign(nonce), node_seed(node.index, 0x3c), {}}};
    if (auto sent = co_await trovane::mesh::transport::write_control_frame(stream, join); !sent) {
      co_return fail(sent.error().message());
    }
    if (auto error = co_await read_frame(stream, frame)) co_return fail(error.message());
    count_received();
    const std::optional<std::uint64_t> joined_epoch = peer_map_epoch_of(frame, kJoinResultTag);
    if (!joined_epoch) {
      auto result = wire::decode_control_frame(frame);
      co_return fail(result && std::holds_alternative<wire::Error>(result->body)
                         ? std::get<wire::Error>(result->body).message
                         : "no join result");
    }
    node.peer_map_epoch = *joined_epoch;
    node.joined_ns = now_ns();
    node.last_beat_ns = node.joined_ns.load();
    ++fleet.joined;
    for (;;) {
      if (auto error = co_await read_frame(stream, frame)) {
        node.closed = true;
        ++fleet.closed;
        co_return;
      }
      const std::int64_t arrived = now_ns();
      count_received();
      // A liveness update lists every node and only its arrival counts here: it is recognised by
      // its leading tag instead of being decoded, which would keep this thread from the frames of
      // the other nodes it serves and add to their round trips.
      constexpr std::string_view kLivenessTag = R"({"type":"liveness_update")";
      if (frame.size() >= wire::kControlFramePrefix + kLivenessTag.size() &&
          std::string_view(reinterpret_cast<const char*>(frame.data()) + wire::kControlFramePrefix,
                           kLivenessTag.size()) == kLivenessTag) {
        const std::int64_t sent = node.heartbeat_sent_ns.exchange(0);
        if (sent != 0) {
          std::lock_guard lock(fleet.mutex);
          fleet.heartbeat_rtt_ms.push_back((arrived - sent) / 1e6);
        }
        continue;
      }
      if (const auto epoch = peer_map_epoch_of(frame, kPeerMapTag)) {
        node.peer_map_ns = arrived;
        node.peer_map_epoch = *epoch;
        const std::uint64_t target = fleet.converge_target.load();
        if (target != 0 && *epoch >= target && node.converged_ns == 0) node.converged_ns = arrived;
      }
    }
  } catch (const boost::system::system_error& e) {
    fail(e.code().message());
  }
}

Node& add_node(Fleet& fleet, std::uint32_t index) {
  auto node = std::make_unique<Node>();
  node->index = index;
  node->io = fleet.ios[index % fleet.ios.size()].get();
  node->stream = std::make_unique<TlsStream>(*node->io, fleet.tls);
  Node& ref = *node;
  fleet.nodes.push_back(std::move(node));
  asio::co_spawn(*ref.io, run_node(fleet, ref), asio::detached);
  return ref;
}

// One heartbeat; a measured one records when it left, and the node's next liveness update ends it.
// A node writes one frame at a time: a heartbeat asked for while one is being written follows it.
void heartbeat(Node& node, bool measured) {
  node.last_beat_ns = now_ns();
  asio::co_spawn(
      *node.io,
      [&node, measured]() -> asio::awaitable<void> {
        node.measure_next = node.measure_next || measured;
        if (node.writing) {
          node.beat_again = true;
          co_return;
        }
        node.writing = true;
        do {
          node.beat_again = false;
          const wire::ControlMessage beat{wire::Heartbeat{0, "", 0, {}}};
          if (std::exchange(node.measure_next, false)) node.heartbeat_sent_ns = now_ns();
          (void)co_await trovane::mesh::transport::write_control_frame(*node.stream, beat);
        } while (node.beat_again);
        node.writing = false;
      },
      asio::detached);
}

// Sessions end after 90 s without a heartbeat; a run waits longer than that in places.
void keep_alive(Fleet& fleet) {
  const std::int64_t stale = now_ns() - std::chrono::nanoseconds(std::chrono::seconds(40)).count();
  for (auto& n : fleet.nodes) {
    if (!n->closed && n->last_beat_ns != 0 && n->last_beat_ns < stale) heartbeat(*n, false);
  }
}

template <class Done>
bool wait_until(Fleet& fleet, Done done, std::chrono::seconds limit) {
  const auto until = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() > until) return false;
    keep_alive(fleet);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Round trips at a steady pace of kHeartbeatsPerSecond, kHeartbeatsPerSecond * kHeartbeatSeconds
// to each of two servers, which take turns for trovane::bench::kMinRounds rounds each (the order
// turned every pair of rounds): this machine has spells of seconds in which every loopback round
// trip between two of its cores takes some 6 ms longer, a bare ping-pong as well, and taking
// turns lets such a spell reach both servers alike. `beat(side, i)` starts a round trip to server
// `side` (0 or 1) on its connection i, spread over `count` connections so that none has two
// outstanding, and says whether it could; `answered(side)` counts the round trips of that side
// recorded so far, in the order they ended. Returns, for each side, how many were started and the
// recorded round trips each of its rounds ended with (the first index after the round).
struct PacedRounds {
  std::array<int, 2> sent{};
  std::array<std::vector<std::size_t>, 2> round_ends;
};

template <class Beat, class Answered>
PacedRounds paced_rounds(std::size_t count, Beat beat, Answered answered) {
  constexpr int kRounds = trovane::bench::kMinRounds;
  constexpr int kPerRound = kHeartbeatsPerSecond * kHeartbeatSeconds / kRounds;
  const auto period = std::chrono::microseconds(1'000'000 / kHeartbeatsPerSecond);
  PacedRounds paced;
  std::array<std::size_t, 2> next_connection{};
  for (int round = 0; round < 2 * kRounds; ++round) {
    const int side = (round % 2) ^ ((round / 2) % 2);  // 0 1 1 0 0 1 1 0 ...
    auto next = SteadyClock::now();
    int sent = 0;
    for (int i = 0; i < kPerRound; ++i) {
      std::this_thread::sleep_until(next);
      next += period;
      if (beat(side, (next_connection[side]++ * 7) % count)) ++sent;
    }
    // The round's last answers come in before the other server's round starts.
    const auto until = SteadyClock::now() + std::chrono::seconds(1);
    const std::size_t expected = (paced.round_ends[side].empty() ? 0 : paced.round_ends[side].back()) + sent;
    while (answered(side) < expected && SteadyClock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    paced.sent[side] += sent;
    paced.round_ends[side].push_back(answered(side));
  }
  return paced;
}

// The round trips of one side: all of them, then each round's p99 ("a,b,c").
void print_round_trips(const char* prefix, int sent, const std::vector<double>& rtt_ms,
                       const std::vector<std::size_t>& round_ends) {
  std::printf("%s_sent %d\n%s_answered %zu\n%s_p50 %.3f\n%s_p99 %.3f\n%s_max %.3f\n", prefix, sent, prefix,
              rtt_ms.size(), prefix, percentile(rtt_ms, 50), prefix, percentile(rtt_ms, 99), prefix,
              percentile(rtt_ms, 100));
  std::string rounds;
  std::size_t from = 0;
  for (const std::size_t end : round_ends) {
    const std::vector<double> round(rtt_ms.begin() + static_cast<std::ptrdiff_t>(std::min(from, end)),
                                    rtt_ms.begin() + static_cast<std::ptrdiff_t>(end));
    rounds += fmt::format("{}{:.3f}", rounds.empty() ? "" : ",", percentile(round, 99));
    from = end;
  }
  std::printf("%s_round_p99 %s\n", prefix, rounds.c_str());
}

// Every live session has the peer map of the newest epoch that any join gave. A node whose join
// failed has no session and never gets one.
bool settled(const Fleet& fleet) {
  std::uint64_t newest = 0;
  for (const auto& n : fleet.nodes) newest = std::max(newest, n->peer_map_epoch.load());
  return std::all_of(fleet.nodes.begin(), fleet.nodes.end(), [&](const auto& n) {
    return n->closed || n->joined_ns == 0 || n->peer_map_epoch.load() == newest;
  });
}

// Body bytes that each connection of the "stalled-body" scenario sends after its prefix: its buffer
// then has room for 256 KiB, so that the cap, not the connection count, bounds what the server holds.
constexpr std::size_t kStalledBodyBytes = 200 * 1024;

// Waits until the server has dealt with what it was sent: a quarter second in which it used less
// than a twentieth of a core, 20 s at most (well inside the handshake deadline that would close
// the connections measured).
void wait_until_server_idle(pid_t server) {
  constexpr auto kWindow = std::chrono::milliseconds(250);
  const auto until = SteadyClock::now() + std::chrono::seconds(20);
  double before = trovane::bench::process_cpu_seconds(server);
  while (SteadyClock::now() < until) {
    std::this_thread::sleep_for(kWindow);
    const double now = trovane::bench::process_cpu_seconds(server);
    if (now - before < 0.05 * std::chrono::duration<double>(kWindow).count()) return;
    before = now;
  }
}

// The "stalled" scenarios' side: opens `count` TLS connections that never authenticate, then has
// each announce a body of the largest size and send `body_bytes` of it, and stall. Prints the
// server's RSS growth once the connections are up and once they have stalled, and how many the
// server closed meanwhile.
int stalled_main(std::uint16_t port, pid_t server, int count, int threads, std::size_t body_bytes) {
  Fleet fleet(threads, port);
  const long rss_before = status_kib(server, "VmRSS");
  std::vector<std::unique_ptr<TlsStream>> streams;
  std::atomic<int> connected{0};
  std::atomic<int> failed{0};
  for (int i = 0; i < count; ++i) {
    spawn_bare_connection(
        fleet, streams, static_cast<std::size_t>(i), [](TlsStream&) -> asio::awaitable<void> { co_return; },
        [&](std::exception_ptr error) { ++(error ? failed : connected); });
  }
  wait_until(fleet, [&] { return connected + failed >= count; }, std::chrono::seconds(60));
  wait_until_server_idle(server);
  const long rss_connected = status_kib(server, "VmRSS") - rss_before;

  const std::uint32_t announced = wire::kMaxControlFrameBody;
  std::string bytes{static_cast<char>(announced >> 24), static_cast<char>(announced >> 16),
                    static_cast<char>(announced >> 8), static_cast<char>(announced)};
  bytes.append(body_bytes, ' ');
  std::atomic<int> sent{0};
  std::atomic<int> closed{0};
  for (auto& stream : streams) {
    asio::co_spawn(
        stream->get_executor(),
        [&, s = stream.get()]() -> asio::awaitable<void> {
          auto [write_error, n] =
              co_await asio::async_write(*s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
          ++sent;
          if (write_error) {
            ++closed;
            co_return;
          }
          // The server says nothing to a connection it keeps; a read that ends is a close.
          std::uint8_t byte = 0;
          auto [read_error, got] =
              co_await s->async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
          if (read_error) ++closed;
        },
        asio::detached);
  }
  wait_until(fleet, [&] { return sent >= connected; }, std::chrono::seconds(60));
  // The writes end once the bytes are in the socket buffers, mostly before the server has read them.
  wait_until_server_idle(server);
  std::printf("connected %d\nfailed %d\nrss_connected_kib %ld\nrss_stalled_kib %ld\nclosed %d\n", connected.load(),
              failed.load(), rss_connected, status_kib(server, "VmRSS") - rss_before, closed.load());
  std::fflush(stdout);
  // The connections end with the process.
  std::_Exit(0);
}

// The bytes of a liveness update listing `nodes` nodes, every one online and seen recently.
std::size_t liveness_update_bytes(int nodes) {
  wire::LivenessUpdate update{1'700'000'000, {}};
  for (int i = 0; i < nodes; ++i) {
    update.peers.push_back(wire::LivenessPeerEntry{wire::NodeId{node_seed(static_cast<std::uint32_t>(i), 0x5e)}, true,
                                                   1'700'000'000 + i});
  }
  const auto frame = wire::encode_control_frame(wire::ControlMessage{std::move(update)});
  return frame ? frame->size() : 0;
}

// Opens `count` bare connections to the fleet's server into `streams`; returns how many connected
// within a minute.
int connect_bare(Fleet& fleet, std::vector<std::unique_ptr<TlsStream>>& streams, int count) {
  struct Counts {
    std::atomic<int> connected{0};
    std::atomic<int> failed{0};
  };
  // Shared with the connections, which may end after this returns.
  auto counts = std::make_shared<Counts>();
  for (int i = 0; i < count; ++i) {
    spawn_bare_connection(
        fleet, streams, static_cast<std::size_t>(i), [](TlsStream&) -> asio::awaitable<void> { co_return; },
        [counts](std::exception_ptr error) { ++(error ? counts->failed : counts->connected); });
  }
  wait_until(fleet, [&] { return counts->connected + counts->failed >= count; }, std::chrono::seconds(60));
  return counts->connected.load();
}

// One round trip of the bare baseline on `stream`: a byte out, `answer_bytes` back, recorded
// with the fleet's round trips.
void bare_round_trip(Fleet& fleet, TlsStream& stream, std::size_t answer_bytes) {
  asio::co_spawn(
      stream.get_executor(),
      [&fleet, &stream, answer_bytes]() -> asio::awaitable<void> {
        static constexpr std::array<std::uint8_t, 1> kBeat{1};
        std::vector<std::uint8_t> answer(answer_bytes);
        const std::int64_t sent_at = now_ns();
        co_await asio::async_write(stream, asio::buffer(kBeat), asio::use_awaitable);
        co_await asio::async_read(stream, asio::buffer(answer), asio::use_awaitable);
        const std::int64_t arrived = now_ns();
        std::lock_guard lock(fleet.mutex);
        fleet.heartbeat_rtt_ms.push_back((arrived - sent_at) / 1e6);
      },
      [](std::exception_ptr) {});
}

// The nodes' side: joins `count` nodes at once, then runs `scenario`; prints "key value" lines.
// The "sessions" scenario's heartbeats take turns with round trips to the bare server on
// `bare_port`.
int nodes_main(std::uint16_t port, pid_t server, const std::string& scenario, int count, int threads,
               const fs::path& store_path, std::uint16_t bare_port) {
  if (scenario == "stalled") return stalled_main(port, server, count, threads, 0);
  if (scenario == "stalled-body") return stalled_main(port, server, count, threads, kStalledBodyBytes);
  Fleet fleet(threads, port);
  if (scenario == "sessions") fleet.capabilities = {std::string(wire::kCapabilityLiveness)};
  const long rss_before = status_kib(server, "VmRSS");
  const long anon_before = status_kib(server, "RssAnon");
  const double cpu_before = trovane::bench::process_cpu_seconds(server);
  const double faults_before = trovane::bench::process_minor_faults(server);
  const double own_cpu_before = trovane::bench::process_cpu_seconds(::getpid());
  const std::optional<std::uint64_t> txnid_before = last_txnid(store_path);
  // Joins at once, or with at most `window` in flight: a connection waits at most 30 s for its
  // handshakes, so a burst larger than the server joins in that time is refused in part.
  const int window = scenario == "sessions" ? 200 : count;
  const auto start = SteadyClock::now();
  int launched = 0;
  wait_until(
      fleet,
      [&] {
        while (launched < count && launched - (fleet.joined + fleet.failed) < window) {
          add_node(fleet, static_cast<std::uint32_t>(++launched));
        }
        return fleet.joined + fleet.failed >= count;
      },
      std::chrono::seconds(300));
  std::int64_t last = 0;
  for (const auto& n : fleet.nodes) last = std::max(last, n->joined_ns.load());
  const double elapsed = (last - std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()) / 1e9;
  fleet.joining = false;
  std::printf("joined %d\nfailed %d\njoin_seconds %.3f\nserver_join_cpu %.3f\nnodes_join_cpu %.3f\n"
              "closed_after_join %d\nreceived_per_join %.0f\nserver_join_faults %.0f\n",
              fleet.joined.load(), fleet.failed.load(), elapsed, trovane::bench::process_cpu_seconds(server) - cpu_before,
              trovane::bench::process_cpu_seconds(::getpid()) - own_cpu_before, fleet.closed.load(),
              static_cast<double>(fleet.received_while_joining.load()) / std::max(1, fleet.joined.load()),
              trovane::bench::process_minor_faults(server) - faults_before);
  // The server's durable commits while the joins lasted.
  if (const auto txnid = last_txnid(store_path); txnid && txnid_before) {
    std::printf("commits %llu\n", static_cast<unsigned long long>(*txnid - *txnid_before));
  }
  if (const auto shape = store_shape(store_path)) {
    std::printf("stored_nodes %zu\nnode_record_bytes %.0f\nusage_record_bytes %zu\n", shape->nodes,
                shape->node_record_bytes, shape->usage_record_bytes);
  }
  if (!fleet.first_error.empty()) std::printf("first_error %s\n", fleet.first_error.c_str());
  std::fflush(stdout);
  if (fleet.joined == 0) std::_Exit(1);

  if (scenario == "converge") {
    const auto settle_start = SteadyClock::now();
    const bool quiet = wait_until(fleet, [&] { return settled(fleet); }, std::chrono::seconds(60));
    std::printf("settle_seconds %.3f\nsettled %d\n", seconds_since(settle_start), quiet ? 1 : 0);
    for (auto& n : fleet.nodes) {
      if (!n->closed) heartbeat(*n, false);
    }
    const int live = fleet.joined - fleet.closed;
    // One more join; every node already live must get the peer map that has it.
    fleet.converge_target = std::numeric_limits<std::uint64_t>::max();
    Node& late = add_node(fleet, static_cast<std::uint32_t>(count + 1));
    wait_until(fleet, [&] { return late.joined_ns != 0 || fleet.failed > 0; }, std::chrono::seconds(30));
    const std::int64_t t0 = late.joined_ns.load();
    if (t0 == 0) std::_Exit(1);
    fleet.converge_target = late.peer_map_epoch.load();
    // A node that got the new map before the target was published counts from when it got it.
    for (auto& n : fleet.nodes) {
      if (n.get() != &late && n->peer_map_epoch >= fleet.converge_target && n->converged_ns == 0) {
        n->converged_ns = std::max(t0, n->peer_map_ns.load());
      }
    }
    auto converged = [&] {
      return std::all_of(fleet.nodes.begin(), fleet.nodes.end(),
                         [&](const auto& n) { return n.get() == &late || n->closed || n->converged_ns != 0; });
    };
    wait_until(fleet, converged, std::chrono::seconds(60));
    std::vector<double> seconds;
    for (const auto& n : fleet.nodes) {
      if (n.get() != &late && n->converged_ns != 0) seconds.push_back((n->converged_ns - t0) / 1e9);
    }
    std::printf("live %d\nconverged %zu\nconverge_p50 %.3f\nconverge_p90 %.3f\nconverge_p99 %.3f\nconverge_max %.3f\n",
                live, seconds.size(), percentile(seconds, 50), percentile(seconds, 90), percentile(seconds, 99),
                percentile(seconds, 100));
  }

  if (scenario == "hold") {
    // The sessions stay live on a settled mesh, heartbeating, until standard input closes.
    const bool quiet = wait_until(fleet, [&] { return settled(fleet); }, std::chrono::seconds(150));
    for (auto& n : fleet.nodes) {
      if (!n->closed) heartbeat(*n, false);
    }
    std::printf("settled %d\nheld %d\n", quiet ? 1 : 0, fleet.joined - fleet.closed);
    std::fflush(stdout);
    pollfd in{0, POLLIN, 0};
    wait_until(fleet, [&] { return ::poll(&in, 1, 0) != 0; }, std::chrono::hours(1));
  }

  // The bare server's connections of the "sessions" scenario, as many as the sessions; they end
  // with the process, as the sessions do, so that no round trip still under way outlives them.
  std::optional<Fleet> bare;
  std::vector<std::unique_ptr<TlsStream>> bare_streams;
  if (scenario == "sessions") {
    std::printf("rss_joined_kib %ld\n", status_kib(server, "VmRSS") - rss_before);
    const auto settle_start = SteadyClock::now();
    // The heartbeats are measured on a settled mesh: every session has the newest peer map, so the
    // flushes that the joins started no longer hold the hub's push budget. At 50 flushes a second
    // that takes 30 s and more after the last join.
    const bool quiet = wait_until(fleet, [&] { return settled(fleet); }, std::chrono::seconds(150));
    std::printf("settle_seconds %.3f\nsettled %d\n", seconds_since(settle_start), quiet ? 1 : 0);
    std::printf("live %d\nrss_kib %ld\nanon_kib %ld\n", fleet.joined - fleet.closed,
                status_kib(server, "VmRSS") - rss_before, status_kib(server, "RssAnon") - anon_before);
    std::fflush(stdout);
    // Every session heartbeats now, so that none comes near the server's 90 s limit while the
    // rounds last (only the measured ones heartbeat in them); the answers are out before the
    // server's idle share is taken.
    for (auto& n : fleet.nodes) {
      if (!n->closed) heartbeat(*n, false);
    }
    bare.emplace(2, bare_port);
    std::printf("bare_connected %d\n", connect_bare(*bare, bare_streams, count));
    wait_until_server_idle(server);
    const std::size_t answer_bytes = liveness_update_bytes(count);
    // What the server spends with nothing asked of it, to take out of its CPU per answer.
    constexpr double kIdleSeconds = 2;
    const double idle_before = trovane::bench::process_cpu_seconds(server);
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
    const double idle_share = (trovane::bench::process_cpu_seconds(server) - idle_before) / kIdleSeconds;
    std::printf("heartbeats_after_join_seconds %.3f\n", (now_ns() - last) / 1e9);
    const double cpu_before = trovane::bench::process_cpu_seconds(server);
    const double faults_before = trovane::bench::process_minor_faults(server);
    const auto phase_start = SteadyClock::now();
    const PacedRounds paced = paced_rounds(
        fleet.nodes.size(),
        [&](int side, std::size_t i) {
          if (side == 1) {
            bare_round_trip(*bare, *bare_streams[i], answer_bytes);
            return true;
          }
          Node& node = *fleet.nodes[i];
          if (node.closed || node.joined_ns == 0) return false;
          heartbeat(node, true);
          return true;
        },
        [&](int side) {
          Fleet& f = side == 0 ? fleet : *bare;
          std::lock_guard lock(f.mutex);
          return f.heartbeat_rtt_ms.size();
        });
    // The server is idle in the bare server's rounds: its idle share over the whole phase comes out.
    const double cpu = trovane::bench::process_cpu_seconds(server) - cpu_before - idle_share * seconds_since(phase_start);
    const double faults = trovane::bench::process_minor_faults(server) - faults_before;
    std::scoped_lock lock(fleet.mutex, bare->mutex);
    print_round_trips("heartbeat", paced.sent[0], fleet.heartbeat_rtt_ms, paced.round_ends[0]);
    print_round_trips("echo", paced.sent[1], bare->heartbeat_rtt_ms, paced.round_ends[1]);
    const double answers = std::max<double>(1, static_cast<double>(fleet.heartbeat_rtt_ms.size()));
    std::printf("heartbeat_server_cpu_ms %.3f\nserver_idle_share %.4f\nheartbeat_server_faults %.2f\n",
                1e3 * cpu / answers, idle_share, faults / answers);
  }
  std::fflush(stdout);
  // The connections end with the process; tearing down a thousand live coroutines first would only
  // cost time.
  std::_Exit(0);
}

// ---- the bare TLS baseline (a process of its own) --------------------------------------------

// Accepts TLS connections on a loopback port with the listener's configuration and no-delay set (as
// the control listener does: without it an answer waits for the peer's delayed ACK), and runs
// `connection` on each stream once its handshake is done, in a coroutine of its own. Prints its
// port, then serves until stdin closes. `Stream` is our TLS stream or Asio's own ssl::stream, both
// on the same context.
template <class Stream, class Connection>
int serve_bare_tls(const std::string& cert, const std::string& key, Connection connection) {
  auto context = trovane::mesh::roles::build_tls_server_config(cert, key, wire::kControlAlpn);
  if (!context) return 1;
  asio::io_context io(1);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  std::printf("%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto socket = co_await acceptor.async_accept(asio::use_awaitable);
          socket.set_option(asio::ip::tcp::no_delay(true));
          asio::co_spawn(
              io,
              [stream = std::make_unique<Stream>(std::move(socket), **context),
               &connection]() -> asio::awaitable<void> {
                try {
                  co_await stream->async_handshake(ssl::stream_base::server, asio::use_awaitable);
                  co_await connection(*stream);
                } catch (const boost::system::system_error&) {
                }
              },
              asio::detached);
        }
      },
      asio::detached);
  std::thread serve([&] { io.run(); });
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  io.stop();
  serve.join();
  return 0;
}

// Holds each connection with one pending read, as little as a TLS connection can cost in Asio, and
// answers every byte read with `answer_bytes` bytes.
int bare_tls_main(const std::string& cert, const std::string& key, std::size_t answer_bytes) {
  const std::string answer(answer_bytes, 'x');
  return serve_bare_tls<TlsStream>(cert, key, [&answer](TlsStream& stream) -> asio::awaitable<void> {
    std::array<char, 1> byte{};
    for (;;) {
      co_await stream.async_read_some(asio::buffer(byte), asio::use_awaitable);
      co_await asio::async_write(stream, asio::buffer(answer), asio::use_awaitable);
    }
  });
}

// Holds `count` TLS connections to `port`, prints "connected N" and waits until stdin closes.
int bare_clients_main(std::uint16_t port, int count) {
  Fleet fleet(2, port);
  std::vector<std::unique_ptr<TlsStream>> streams;
  std::printf("connected %d\n", connect_bare(fleet, streams, count));
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// The exchange of a join without the control plane: the sizes of the frames each side writes.
struct BareJoinSizes {
  std::size_t hello = 0;      // node to server
  std::size_t challenge = 0;  // server to node
  std::size_t join = 0;       // node to server
  std::size_t answer = 0;     // server to node: what a node received from the server in a burst, less the challenge
};

using AsioTlsStream = ssl::stream<asio::ip::tcp::socket>;

// The stream under the bare server of a join: ours, or Asio's own, to show what ours adds or saves.
enum class BareStream { Ours, Asio };

// Fills `into` from the stream, each stream as its own users read a frame: ours as the control
// sessions do, taking what its session already holds without a trip through the executor.
asio::awaitable<boost::system::error_code> read_exactly(TlsStream& stream, std::span<std::uint8_t> into) {
  std::size_t have = 0;
  co_return co_await trovane::mesh::transport::read_counted(stream, into, have);
}

asio::awaitable<boost::system::error_code> read_exactly(AsioTlsStream& stream, std::span<std::uint8_t> into) {
  const auto [error, n] = co_await asio::async_read(stream, asio::buffer(into), asio::as_tuple(asio::use_awaitable));
  co_return error;
}

// On each connection: reads `hello` bytes, writes `challenge` bytes, reads `join` bytes, writes
// `answer` bytes, then holds the connection with one pending read until the peer closes it.
int bare_join_server_main(BareStream kind, const std::string& cert, const std::string& key, BareJoinSizes sizes) {
  const std::vector<std::uint8_t> challenge(sizes.challenge, 'c');
  const std::vector<std::uint8_t> answer(sizes.answer, 'a');
  const auto exchange = [&challenge, &answer, sizes](auto& stream) -> asio::awaitable<void> {
    std::vector<std::uint8_t> in(std::max(sizes.hello, sizes.join));
    if (co_await read_exactly(stream, std::span(in).first(sizes.hello))) co_return;
    co_await asio::async_write(stream, asio::buffer(challenge), asio::use_awaitable);
    if (co_await read_exactly(stream, std::span(in).first(sizes.join))) co_return;
    co_await asio::async_write(stream, asio::buffer(answer), asio::use_awaitable);
    std::array<char, 1> byte{};
    co_await stream.async_read_some(asio::buffer(byte), asio::use_awaitable);
  };
  return kind == BareStream::Asio ? serve_bare_tls<AsioTlsStream>(cert, key, exchange)
                                  : serve_bare_tls<TlsStream>(cert, key, exchange);
}

// The name of a stream on the bare join server's command line.
std::string_view bare_stream_name(BareStream kind) { return kind == BareStream::Asio ? "asio" : "ours"; }

// `rounds` times: `count` nodes at once, each connecting, running the bare exchange of a join and
// keeping its connection until the round is over. Prints "done N" and "seconds S" (the rounds' wall
// time, from the first connection to the last answer of each round).
int bare_joiners_main(std::uint16_t port, int count, int rounds, BareJoinSizes sizes, int threads) {
  Fleet fleet(std::max(1, threads), port);
  const std::vector<std::uint8_t> hello(sizes.hello, 'h');
  const std::vector<std::uint8_t> join(sizes.join, 'j');
  std::atomic<int> done{0};
  double seconds = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::unique_ptr<TlsStream>> streams;
    std::atomic<int> finished{0};
    std::atomic<std::int64_t> last{0};
    const std::int64_t start = now_ns();
    for (int i = 0; i < count; ++i) {
      spawn_bare_connection(
          fleet, streams, static_cast<std::size_t>(i),
          [&](TlsStream& stream) -> asio::awaitable<void> {
            co_await asio::async_write(stream, asio::buffer(hello), asio::use_awaitable);
            std::vector<std::uint8_t> in(std::max(sizes.challenge, sizes.answer));
            co_await asio::async_read(stream, asio::buffer(in.data(), sizes.challenge), asio::use_awaitable);
            co_await asio::async_write(stream, asio::buffer(join), asio::use_awaitable);
            co_await asio::async_read(stream, asio::buffer(in.data(), sizes.answer), asio::use_awaitable);
            ++done;
            const std::int64_t now = now_ns();
            for (std::int64_t seen = last.load(); seen < now && !last.compare_exchange_weak(seen, now);) {
            }
          },
          [&](std::exception_ptr e) {
            if (e) {
              try {
                std::rethrow_exception(e);
              } catch (const std::exception& error) {
                std::lock_guard lock(fleet.mutex);
                if (fleet.first_error.empty()) fleet.first_error = error.what();
              }
              ++fleet.failed;
            }
            ++finished;
          });
    }
    wait_until(fleet, [&] { return finished >= count; }, std::chrono::seconds(120));
    seconds += (last.load() - start) / 1e9;
    // The connections close on their own threads, before the next round.
    for (std::size_t t = 0; t < fleet.ios.size(); ++t) {
      std::promise<void> closed;
      asio::post(*fleet.ios[t], [&] {
        for (std::size_t i = t; i < streams.size(); i += fleet.ios.size()) {
          boost::system::error_code ignored;
          streams[i]->lowest_layer().close(ignored);
        }
        closed.set_value();
      });
      closed.get_future().wait();
    }
    for (std::size_t t = 0; t < fleet.ios.size(); ++t) {
      std::promise<void> drained;
      asio::post(*fleet.ios[t], [&] { drained.set_value(); });
      drained.get_future().wait();
    }
    streams.clear();
  }
  std::printf("done %d\nfailed %d\nseconds %.3f\n", done.load(), fleet.failed.load(), seconds);
  if (!fleet.first_error.empty()) std::printf("first_error %s\n", fleet.first_error.c_str());
  std::fflush(stdout);
  return 0;
}

// ---- the orchestration -----------------------------------------------------------------------

std::map<std::string, std::string> parse_lines(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

double number(const std::map<std::string, std::string>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? 0.0 : std::atof(it->second.c_str());
}

// A list of figures ("1.2,3.4"); empty when the key is missing.
std::vector<double> numbers(const std::map<std::string, std::string>& m, const std::string& key) {
  std::vector<double> out;
  const auto it = m.find(key);
  if (it == m.end()) return out;
  std::istringstream in(it->second);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::atof(item.c_str()));
  return out;
}

// Runs the nodes' process against a fresh server and returns what it printed. With `perf_output`,
// `perf record` samples the server (call graphs included) from just before the nodes start until
// their process ends, so that a profile holds the scenario and not the server's start. The
// "sessions" scenario takes turns with the bare server listening on `bare_port`.
std::map<std::string, std::string> run_scenario(const Workspace& ws, const std::string& scenario, int count,
                                                const std::vector<int>& server_cpus,
                                                const std::vector<int>& node_cpus,
                                                const std::string& perf_output = {}, const std::string& bare_port = "0") {
  Server server(ws, fmt::format("{}-{}", scenario, count), server_cpus);
  if (!server.wait_started()) return {};
  pid_t perf = -1;
  if (!perf_output.empty()) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    perf = spawn({"/usr/bin/perf", "record", "-q", "--call-graph", "dwarf", "-F", "2999", "-o", perf_output, "-p", std::to_string(server.pid)},
                 allowed_cpus(), devnull);
    ::close(devnull);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // perf attaches before the first node
  }
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t nodes = spawn({fs::canonical("/proc/self/exe").string(), "--nodes", std::to_string(server.port),
                             std::to_string(server.pid), scenario, std::to_string(count),
                             std::to_string(node_cpus.size()), server.store_path().string(), bare_port},
                            node_cpus, out[1]);
  ::close(out[1]);
  const std::string text = read_until_closed(out[0]);
  reap(nodes, std::chrono::seconds(10));
  if (perf > 0) {
    ::kill(perf, SIGINT);
    reap(perf, std::chrono::seconds(30));
  }
  auto result = parse_lines(text);
  if (server.exited()) {
    std::printf("  THE SERVER DIED during the run (%s %d)\n", WIFSIGNALED(server.status) ? "signal" : "exit status",
                WIFSIGNALED(server.status) ? WTERMSIG(server.status) : WEXITSTATUS(server.status));
  }
  if (result.count("first_error")) std::printf("  (first failure: %s)\n", result["first_error"].c_str());
  return result;
}

// A bare server of this benchmark in a process of its own, listening on `port`; closing `stdin_fd`
// ends it.
struct BareServer {
  pid_t pid = -1;
  int stdin_fd = -1;
  std::string port;
};

// Starts this program with `argv` on `cpus` and reads the port it prints first, then gives it a
// moment to settle before it is measured.
std::optional<BareServer> spawn_bare_server(const std::vector<std::string>& argv, const std::vector<int>& cpus) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  BareServer server;
  server.pid = spawn(argv, cpus, out[1], &server.stdin_fd);
  ::close(out[1]);
  server.port = read_line(out[0]);
  ::close(out[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return server;
}

// Server RSS per idle TLS connection of the bare Asio server `bare` (fresh), `count` connections
// held by a process of their own, which ends before this returns; 0 when they did not connect.
double bare_kib_per_connection(const BareServer& bare, int count, const std::vector<int>& node_cpus) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  const long before = status_kib(bare.pid, "VmRSS");
  int clients_out[2];
  if (::pipe(clients_out) != 0) return 0;
  int clients_in = -1;
  const pid_t clients = spawn({self, "--bare-clients", bare.port, std::to_string(count)}, node_cpus, clients_out[1], &clients_in);
  ::close(clients_out[1]);
  const std::string line = read_line(clients_out[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = status_kib(bare.pid, "VmRSS");
  ::close(clients_in);
  ::close(clients_out[0]);
  reap(clients, std::chrono::seconds(10));
  if (line != fmt::format("connected {}", count)) {
    std::printf("  bare TLS baseline: %s\n", line.c_str());
    return 0;
  }
  return static_cast<double>(after - before) / count;
}

// The sizes of the bare exchange of a join: the frames the nodes write, a challenge as the server
// writes it, and the rest of what a node received in the burst.
BareJoinSizes bare_join_sizes(double received_per_join) {
  const trovane::commons::crypto::Ed25519SigningKey key(node_seed(1, 0xa5));
  const auto hello = wire::encode_control_frame(wire::ControlMessage{wire::Hello{1, "bench-1", {"edge"}, {}}});
  const auto challenge = wire::encode_control_frame(wire::ControlMessage{
      wire::Challenge{std::vector<std::uint8_t>(32, 7), wire::NodeId{node_seed(0, 1)}, key.public_key(), 1'700'000'000, {}}});
  const std::vector<std::uint8_t> nonce(32, 7);
  const auto join = wire::encode_control_frame(wire::ControlMessage{
      wire::Join{std::string(kJoinToken), key.public_key(), key.sign(nonce), node_seed(1, 0x3c), {}}});
  BareJoinSizes sizes{hello ? hello->size() : 0, challenge ? challenge->size() : 0, join ? join->size() : 0, 0};
  const double rest = received_per_join - static_cast<double>(sizes.challenge);
  sizes.answer = rest > 1 ? static_cast<std::size_t>(rest) : 1;
  return sizes;
}

struct BareJoinFigures {
  double per_cpu_second = 0;
  double wall_per_second = 0;
  double faults_per_connection = 0;
};

// The bare exchange of a join, `rounds` bursts of `count` nodes at once against the bare server over
// `kind` on the server's cores: its connections per server CPU second and per second of wall time,
// and the server's page faults per connection.
BareJoinFigures bare_join_figures(BareStream kind, const Workspace& ws, int count, int rounds,
                                  const BareJoinSizes& sizes, const std::vector<int>& server_cpus,
                                  const std::vector<int>& node_cpus) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  const auto size_args = [&] {
    return std::vector<std::string>{std::to_string(sizes.hello), std::to_string(sizes.challenge),
                                    std::to_string(sizes.join), std::to_string(sizes.answer)};
  };
  std::vector<std::string> server_argv{self, "--bare-join-server", std::string(bare_stream_name(kind)),
                                       ws.cert.string(), ws.key.string()};
  for (auto& a : size_args()) server_argv.push_back(a);
  const auto bare = spawn_bare_server(server_argv, server_cpus);
  if (!bare) return {};
  const pid_t server = bare->pid;
  const int server_in = bare->stdin_fd;
  const std::string& port = bare->port;
  const double cpu_before = trovane::bench::process_cpu_seconds(server);
  const double faults_before = trovane::bench::process_minor_faults(server);
  int clients_out[2];
  if (::pipe(clients_out) != 0) return {};
  std::vector<std::string> clients_argv{self, "--bare-joiners", port, std::to_string(count), std::to_string(rounds)};
  for (auto& a : size_args()) clients_argv.push_back(a);
  clients_argv.push_back(std::to_string(node_cpus.size()));
  const pid_t clients = spawn(clients_argv, node_cpus, clients_out[1]);
  ::close(clients_out[1]);
  const std::string text = read_until_closed(clients_out[0]);
  const double cpu = trovane::bench::process_cpu_seconds(server) - cpu_before;
  const double faults = trovane::bench::process_minor_faults(server) - faults_before;
  reap(clients, std::chrono::seconds(10));
  ::close(server_in);
  reap(server, std::chrono::seconds(10));
  const auto r = parse_lines(text);
  return {number(r, "done") / std::max(cpu, 1e-9), number(r, "done") / std::max(number(r, "seconds"), 1e-9),
          faults / std::max(number(r, "done"), 1.0)};
}

// What a burst's server committed: its durable commits, the joins they held, the mean size of a
// node record and the token usage record's size at the end (0 each without a figure).
struct BurstCommits {
  double commits = 0;
  double joins = 0;
  double node_record_bytes = 0;
  double usage_record_bytes = 0;
  bool known() const { return commits > 0 && joins > 0 && node_record_bytes > 0 && usage_record_bytes > 0; }
};

BurstCommits burst_commits_of(const std::map<std::string, std::string>& r) {
  return {number(r, "commits"), number(r, "joined"), number(r, "node_record_bytes"), number(r, "usage_record_bytes")};
}

// The burst's durable commits made again, as few and as full, in a process of this program's own on
// the server's cores, in a directory beside the servers' state (the same filesystem): the CPU in
// microseconds that one of them costs at least (0 without a figure).
double durable_commit_us(const Workspace& ws, const std::vector<int>& server_cpus, const BurstCommits& burst) {
  if (!burst.known()) return 0;
  const fs::path dir = ws.dir / "durable-commits";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) return 0;
  int out[2];
  if (::pipe(out) != 0) return 0;
  const pid_t pid = spawn({fs::canonical("/proc/self/exe").string(), "--durable-commits", dir.string(),
                           fmt::format("{:.0f}", burst.commits), fmt::format("{:.0f}", burst.joins),
                           fmt::format("{:.0f}", burst.node_record_bytes), fmt::format("{:.0f}", burst.usage_record_bytes)},
                          server_cpus, out[1]);
  ::close(out[1]);
  const std::string text = read_until_closed(out[0]);
  reap(pid, std::chrono::seconds(60));
  fs::remove_all(dir, ec);
  const auto r = parse_lines(text);
  return number(r, "commits") > 0 ? 1e6 * number(r, "cpu_seconds") / number(r, "commits") : 0;
}

// Server CPU per join of a burst against a fresh server, in microseconds (0 when none joined).
double server_us_per_join(const std::map<std::string, std::string>& r) {
  return number(r, "joined") > 0 ? 1e6 * number(r, "server_join_cpu") / number(r, "joined") : 0;
}

void print_burst(int count, const std::map<std::string, std::string>& r, const std::vector<int>& node_cpus) {
  std::printf("%4d nodes joining at once: %d joined, %d failed, %d sessions then closed by the server; %.0f joins/s "
              "wall, %.0f us server CPU per join (%.3f s), the nodes' process %.3f s of %zu cores, over %.3f s\n",
              count, static_cast<int>(number(r, "joined")), static_cast<int>(number(r, "failed")),
              static_cast<int>(number(r, "closed_after_join")),
              number(r, "joined") / std::max(number(r, "join_seconds"), 1e-9), server_us_per_join(r),
              number(r, "server_join_cpu"), number(r, "nodes_join_cpu"), node_cpus.size(), number(r, "join_seconds"));
}

// Joins of 100 and 1,000 nodes at once beside the bare TLS server doing the same handshake and bytes
// on the same core, taking turns for `rounds` rounds (bench/rounds.hpp), and the convergence of one
// join. The target: server CPU per join at most 1.3 times the bare server's per connection, plus the
// Ed25519 work a join needs (measured here on the server's core and printed on its own).
void run_join_scenarios(const Workspace& ws, std::size_t server_core_count, const std::vector<int>& server_cpus,
                        const std::vector<int>& node_cpus, const std::vector<int>& all_cpus, int rounds) {
  using trovane::bench::show;
  using trovane::bench::spread;
  constexpr double kTargetRatio = 1.3;
  // Baselines, on the server's cores.
  pin_thread(server_cpus);
  const double handshakes = openssl_handshakes_per_cpu_second(ws, 2.0) * static_cast<double>(server_core_count);
  const double commits = store_group_commit_rate(ws.dir, 1000, 128);
  const JoinCrypto crypto = join_crypto_micros(0.5);
  pin_thread(all_cpus);
  std::printf("baselines: OpenSSL full handshakes %.0f/s on %zu core(s) (server CPU only, %.0f us each); store first "
              "joins from 128 threads (group commit) %.0f/s\n",
              handshakes, server_core_count, 1e6 * static_cast<double>(server_core_count) / std::max(handshakes, 1e-9),
              commits);
  std::printf("a join's Ed25519 work on the server's core: key check %.0f us, the nonce's signature %.0f us, the first "
              "relay ticket's signature %.0f us: %.0f us\n",
              crypto.key_check_us, crypto.verify_us, crypto.ticket_sign_us, crypto.total_us());
  std::printf("join target: server CPU per join at most %.1fx the bare TLS server's CPU per connection (the same "
              "handshake and bytes, same core) + the %.0f us of Ed25519 work; the bursts and the bare server take "
              "turns, %d rounds\n",
              kTargetRatio, crypto.total_us(), rounds);

  for (int count : {100, 1000}) {
    // A first burst, alone: at 1,000 nodes it also measures one join's convergence; it sizes the
    // bare exchange (what a node receives in a burst).
    auto first = run_scenario(ws, count == 1000 ? "converge" : "joins", count, server_cpus, node_cpus);
    print_burst(count, first, node_cpus);
    if (count == 1000 && first.count("converged")) {
      const double floor = (number(first, "live") - kHubFlushBurst) / kHubFlushesPerSecond;
      std::printf("convergence with %d live sessions (mesh quiet %.1f s after the joins): one join reached %d of "
                  "them; p50 %.2f s, p90 %.2f s, p99 %.2f s, last %.2f s; floor of the hub budget %.1f s (last at "
                  "%.0f%% of it)\n",
                  static_cast<int>(number(first, "live")), number(first, "settle_seconds"),
                  static_cast<int>(number(first, "converged")), number(first, "converge_p50"),
                  number(first, "converge_p90"), number(first, "converge_p99"), number(first, "converge_max"), floor,
                  100.0 * number(first, "converge_max") / std::max(floor, 1e-9));
    }
    if (number(first, "joined") <= 0) continue;
    BareJoinSizes sizes = bare_join_sizes(number(first, "received_per_join"));
    std::vector<double> wall, bare_wall, asio_wall, faults, bare_faults;
    // Each round's durable commits, and the least CPU per join they cost: made again right after
    // the burst, as few and as full (0 without a figure). One entry per round, in round order.
    std::vector<BurstCommits> bursts;
    std::vector<double> floor_us, commit_us, usage_bytes;
    const auto figures = trovane::bench::alternate(
        rounds, {[&] {
                   auto r = run_scenario(ws, "joins", count, server_cpus, node_cpus);
                   const BurstCommits burst = burst_commits_of(r);
                   bursts.push_back(burst);
                   const double each = durable_commit_us(ws, server_cpus, burst);
                   floor_us.push_back(each > 0 ? each * burst.commits / burst.joins : 0.0);
                   if (each > 0) {
                     commit_us.push_back(each);
                     usage_bytes.push_back(burst.usage_record_bytes);
                   }
                   if (number(r, "joined") <= 0) return 0.0;
                   sizes = bare_join_sizes(number(r, "received_per_join"));
                   wall.push_back(number(r, "joined") / std::max(number(r, "join_seconds"), 1e-9));
                   faults.push_back(number(r, "server_join_faults") / number(r, "joined"));
                   return server_us_per_join(r);
                 },
                 [&] {
                   const auto bare = bare_join_figures(BareStream::Ours, ws, count, 1, sizes, server_cpus, node_cpus);
                   bare_wall.push_back(bare.wall_per_second);
                   if (bare.per_cpu_second > 0) bare_faults.push_back(bare.faults_per_connection);
                   return bare.per_cpu_second > 0 ? 1e6 / bare.per_cpu_second : 0.0;
                 },
                 [&] {
                   const auto stock = bare_join_figures(BareStream::Asio, ws, count, 1, sizes, server_cpus, node_cpus);
                   asio_wall.push_back(stock.wall_per_second);
                   return stock.per_cpu_second > 0 ? 1e6 / stock.per_cpu_second : 0.0;
                 }});
    // Each round's join less its Ed25519 work, over the bare connection of the same round.
    std::vector<double> without_ed25519;
    for (double us : figures[0]) without_ed25519.push_back(us > 0 ? us - crypto.total_us() : 0);
    const auto ratio = spread(trovane::bench::ratios(without_ed25519, figures[1]));
    std::printf("%4d nodes at once, %d rounds: server CPU per join %s (%s joins/s wall); the bare Asio TLS server on "
                "our TlsStream, the handshake, frames of %zu and %zu bytes in, %zu and %zu bytes out: %s per "
                "connection (%s/s wall)\n",
                count, rounds, show(spread(figures[0]), " us", "%.0f").c_str(), show(spread(wall), "", "%.0f").c_str(),
                sizes.hello, sizes.join, sizes.challenge, sizes.answer,
                show(spread(figures[1]), " us", "%.0f").c_str(), show(spread(bare_wall), "", "%.0f").c_str());
    std::printf("  (join - %.0f us Ed25519) / bare: %s; target %.1fx or less: %s\n", crypto.total_us(),
                show(ratio, "x").c_str(), kTargetRatio,
                ratio.rounds == 0 ? "no figure" : ratio.median <= kTargetRatio ? "met" : "NOT met");
    std::printf("  the bare server on Asio's own ssl::stream, the same exchange: %s per connection (%s/s wall); "
                "join/it %s\n",
                show(spread(figures[2]), " us", "%.0f").c_str(), show(spread(asio_wall), "", "%.0f").c_str(),
                show(spread(trovane::bench::ratios(figures[0], figures[2])), "x").c_str());
    // Pages first touched, each a fault (or put in place at once by the server's allocator, which
    // counts too): the memory a join leaves behind, and a share of its CPU where a first touch is dear.
    std::printf("  page faults: %s per join (pages put in place at once included); the bare server on our TlsStream "
                "%s per connection\n",
                show(spread(faults), "", "%.1f").c_str(), show(spread(bare_faults), "", "%.1f").c_str());
    // What a join cannot avoid besides its Ed25519 work: its share of the durable commits of its
    // burst (several joins share one), made again as few and as full at the least they cost on the
    // server's core and disk.
    std::vector<double> burst_count, joins_per_commit, without_floor;
    for (const BurstCommits& b : bursts) {
      burst_count.push_back(b.commits);
      joins_per_commit.push_back(b.commits > 0 ? b.joins / b.commits : 0);
    }
    for (std::size_t i = 0; i < figures[0].size(); ++i) {
      const double floor = i < floor_us.size() ? floor_us[i] : 0;
      without_floor.push_back(figures[0][i] > 0 && floor > 0 ? figures[0][i] - crypto.total_us() - floor : 0);
    }
    std::printf("  durable commits: %s per burst (%s joins per commit); made again as the burst made them (its "
                "node records, their index entries, and its token's usage record, which lists every node and "
                "grows to %s), through the store one after the other on the servers' filesystem: %s of CPU each on "
                "the server's core → %s per join\n",
                show(spread(burst_count), "", "%.0f").c_str(), show(spread(joins_per_commit), "", "%.1f").c_str(),
                show(spread(usage_bytes), " bytes", "%.0f").c_str(), show(spread(commit_us), " us", "%.0f").c_str(),
                show(spread(floor_us), " us", "%.0f").c_str());
    std::printf("  the join less what it cannot avoid, (join - %.0f us Ed25519 - durable commits) / bare: %s\n",
                crypto.total_us(), show(spread(trovane::bench::ratios(without_floor, figures[1])), "x").c_str());
  }
}

// Connections that never authenticate, `kStalled` at once: the server's RSS growth once each has
// announced a body of the largest size and stalled, beside the cap on what the frame buffers of
// such connections hold together; then the same with part of each body sent, which the cap bounds.
void run_preauth_figures(const Workspace& ws, const std::vector<int>& server_cpus, const std::vector<int>& node_cpus) {
  constexpr int kStalled = 1000;
  const double cap_mib = static_cast<double>(trovane::mesh::control::session::kMaxPreAuthBufferedBytes) / (1024 * 1024);
  auto mib = [](const std::map<std::string, std::string>& r, const char* key) { return number(r, key) / 1024; };
  auto announced = run_scenario(ws, "stalled", kStalled, server_cpus, node_cpus);
  std::printf("%d of %d connections announced a 1 MiB body before authenticating and stalled: server RSS +%.1f MiB "
              "(+%.1f MiB with their TLS handshakes done, before they sent a byte), %d closed by the server; cap on "
              "the frame buffers of unauthenticated connections %.0f MiB\n",
              static_cast<int>(number(announced, "connected")), kStalled, mib(announced, "rss_stalled_kib"),
              mib(announced, "rss_connected_kib"), static_cast<int>(number(announced, "closed")), cap_mib);
  auto sent = run_scenario(ws, "stalled-body", kStalled, server_cpus, node_cpus);
  std::printf("  the same with %zu KiB of each body sent: server RSS +%.1f MiB (+%.1f MiB before), %d of %d closed "
              "at the %.0f MiB cap\n",
              kStalledBodyBytes / 1024, mib(sent, "rss_stalled_kib"), mib(sent, "rss_connected_kib"),
              static_cast<int>(number(sent, "closed")), static_cast<int>(number(sent, "connected")), cap_mib);
}

// The 100-node burst (or one of `nodes`) alone, `repeat` times against fresh servers, for profiling
// the cost of a join: each burst's figures, then their totals; with `perf_dir`, one `perf record`
// file per burst.
void run_join_bursts(const Workspace& ws, int repeat, const std::string& perf_dir, int nodes,
                     const std::vector<int>& server_cpus, const std::vector<int>& node_cpus) {
  double joined = 0, seconds = 0, cpu = 0, faults = 0;
  for (int i = 0; i < repeat; ++i) {
    const std::string perf = perf_dir.empty() ? std::string() : fmt::format("{}/burst-{}.data", perf_dir, i);
    auto r = run_scenario(ws, "joins", nodes, server_cpus, node_cpus, perf);
    joined += number(r, "joined");
    seconds += number(r, "join_seconds");
    cpu += number(r, "server_join_cpu");
    faults += number(r, "server_join_faults");
    std::printf("burst %d: %d joined, %.0f joins/s wall, %.0f joins per server CPU second (%.3f ms per join, "
                "%.1f page faults per join, %.0f durable commits)\n", i,
                static_cast<int>(number(r, "joined")),
                number(r, "joined") / std::max(number(r, "join_seconds"), 1e-9),
                number(r, "joined") / std::max(number(r, "server_join_cpu"), 1e-9),
                1e3 * number(r, "server_join_cpu") / std::max(number(r, "joined"), 1.0),
                number(r, "server_join_faults") / std::max(number(r, "joined"), 1.0), number(r, "commits"));
  }
  std::printf("all %d bursts: %.0f joins/s wall, %.0f joins per server CPU second (%.3f ms per join, %.1f page "
              "faults per join)\n", repeat, joined / std::max(seconds, 1e-9), joined / std::max(cpu, 1e-9),
              1e3 * cpu / std::max(joined, 1.0), faults / std::max(joined, 1.0));
}

// The body of GET `path` of the Admin API on the loopback `port`, through the operator's own client
// (one request within its deadline), when it answers 200.
std::optional<std::string> admin_get(std::uint16_t port, const std::string& token, const std::string& path) {
  namespace client = trovane::admin::client;
  client::AdminApiCredentials credentials;
  credentials.token = token;
  credentials.port = port;
  asio::io_context io;
  auto answer = asio::co_spawn(io, client::admin_api_get(credentials, path), asio::use_future);
  io.run();
  auto body = answer.get();
  return body ? std::optional<std::string>(std::move(*body)) : std::nullopt;
}

// Requests per second of wrk (keep-alive, 2 threads, 32 connections, 5 s) against `url`, run on
// `cpus`; 0 when it gave no figure.
double wrk_requests_per_second(const std::string& url, const std::string& header, const std::vector<int>& cpus) {
  int out[2];
  if (::pipe(out) != 0) return 0;
  const pid_t wrk = spawn({"/usr/bin/wrk", "-t2", "-c32", "-d5s", "-H", header, url}, cpus, out[1]);
  ::close(out[1]);
  const std::string text = read_until_closed(out[0]);
  reap(wrk, std::chrono::seconds(30));
  if (text.find("Non-2xx") != std::string::npos) return 0;
  const std::size_t at = text.find("Requests/sec:");
  return at == std::string::npos ? 0 : std::atof(text.c_str() + at + 13);
}

// GET /api/v1/mesh/nodes of the real server, its Admin API listening beside the control role, with
// `count` nodes joined and their sessions live (heartbeating, the mesh settled), beside the Admin
// API benchmark's bare Beast server answering a body of the same size, both on the server's CPU
// and taking turns; wrk on the nodes' CPUs. Target at 1,000 nodes: 0.25x the bare server or more.
void run_listing_figures(const Workspace& ws, int count, int rounds, const std::vector<int>& server_cpus,
                         const std::vector<int>& node_cpus) {
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path bare_binary = self.parent_path() / "tools" / "admin_bare_server";
  const trovane::admin::AdminToken token = trovane::admin::generate_admin_token();
  Server server(ws, fmt::format("listing-{}", count), server_cpus, trovane::admin::format_blake3_token_hash(token.hash));
  if (!server.wait_started()) return;
  int out[2];
  if (::pipe(out) != 0) return;
  int nodes_in = -1;
  const pid_t nodes = spawn({self.string(), "--nodes", std::to_string(server.port), std::to_string(server.pid), "hold",
                             std::to_string(count), std::to_string(node_cpus.size()), server.store_path().string(), "0"},
                            node_cpus, out[1], &nodes_in);
  ::close(out[1]);
  std::string text;
  char c;
  while (!(text.find("held ") != std::string::npos && text.back() == '\n') && ::read(out[0], &c, 1) == 1) {
    text.push_back(c);
  }
  const auto held = parse_lines(text);
  const std::string target = "/api/v1/mesh/nodes";
  const std::optional<std::string> body = admin_get(server.admin_port, token.token, target);
  std::size_t listed = 0;
  for (std::size_t at = 0; body && (at = body->find("\"node_id_short\"", at)) != std::string::npos; ++at) ++listed;
  const auto bare = body ? spawn_bare_server({bare_binary.string(), std::to_string(body->size()), "2"}, server_cpus)
                         : std::nullopt;
  if (!body || !bare) {
    std::printf("GET %s, %d nodes: %s\n", target.c_str(), count,
                body ? "the bare server did not start" : "the server gave no listing");
  } else {
    const std::string ours_url = fmt::format("http://127.0.0.1:{}{}", server.admin_port, target);
    const std::string bare_url = fmt::format("http://127.0.0.1:{}/", bare->port);
    const auto figures = trovane::bench::alternate(
        rounds, {[&] { return wrk_requests_per_second(ours_url, "authorization: Bearer " + token.token, node_cpus); },
                 [&] { return wrk_requests_per_second(bare_url, "authorization: x", node_cpus); }});
    const auto ratio = trovane::bench::spread(trovane::bench::ratios(figures[0], figures[1]));
    std::printf("GET %s of the server, %d nodes joined (%d live, mesh %s; %zu listed, a %zu-byte body): %s; the "
                "bare Beast server, same body: %s; ours/bare %s",
                target.c_str(), static_cast<int>(number(held, "joined")), static_cast<int>(number(held, "held")),
                number(held, "settled") != 0 ? "settled" : "NOT settled", listed, body->size(),
                trovane::bench::show(trovane::bench::spread(figures[0]), " req/s", "%.0f").c_str(),
                trovane::bench::show(trovane::bench::spread(figures[1]), " req/s", "%.0f").c_str(),
                trovane::bench::show(ratio, "x").c_str());
    if (count == 1000) std::printf(" (target 0.25x or more: %s)", ratio.rounds > 0 && ratio.median >= 0.25 ? "met" : "NOT met");
    std::printf("\n");
  }
  if (bare) {
    ::close(bare->stdin_fd);
    reap(bare->pid, std::chrono::seconds(10));
  }
  ::close(nodes_in);
  ::close(out[0]);
  reap(nodes, std::chrono::seconds(10));
}

}  // namespace

int main(int argc, char** argv) {
  raise_fd_limit();
  if (argc == 9 && std::string_view(argv[1]) == "--nodes") {
    return nodes_main(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), argv[4], std::atoi(argv[5]),
                      std::atoi(argv[6]), argv[7], static_cast<std::uint16_t>(std::atoi(argv[8])));
  }
  if (argc == 7 && std::string_view(argv[1]) == "--durable-commits") {
    return durable_commits_main(argv[2], std::max(1, std::atoi(argv[3])), std::max(1, std::atoi(argv[4])),
                                static_cast<std::size_t>(std::atol(argv[5])), static_cast<std::size_t>(std::atol(argv[6])));
  }
  if (argc == 5 && std::string_view(argv[1]) == "--bare-tls") {
    return bare_tls_main(argv[2], argv[3], static_cast<std::size_t>(std::atol(argv[4])));
  }
  if (argc == 9 && std::string_view(argv[1]) == "--bare-join-server") {
    const BareStream kind = argv[2] == bare_stream_name(BareStream::Asio) ? BareStream::Asio : BareStream::Ours;
    return bare_join_server_main(
        kind, argv[3], argv[4],
        {static_cast<std::size_t>(std::atol(argv[5])), static_cast<std::size_t>(std::atol(argv[6])),
         static_cast<std::size_t>(std::atol(argv[7])), static_cast<std::size_t>(std::atol(argv[8]))});
  }
  if (argc == 10 && std::string_view(argv[1]) == "--bare-joiners") {
    return bare_joiners_main(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]),
                             {static_cast<std::size_t>(std::atol(argv[5])), static_cast<std::size_t>(std::atol(argv[6])),
                              static_cast<std::size_t>(std::atol(argv[7])), static_cast<std::size_t>(std::atol(argv[8]))},
                             std::atoi(argv[9]));
  }
  if (argc == 4 && std::string_view(argv[1]) == "--bare-clients") {
    return bare_clients_main(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  }
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured

  // rounds=N anywhere on the command line; the other arguments keep their places.
  int rounds = trovane::bench::kMinRounds;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("rounds=")) {
      rounds = trovane::bench::rounds_asked(argv[i]);
    } else {
      args.push_back(argv[i]);
    }
  }
  argc = static_cast<int>(args.size());
  argv = args.data();

  trovane::bench::print_load_average("before");
  const std::size_t server_core_count = argc > 1 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[1]))) : 1;
  const std::vector<int> cpus = allowed_cpus();
  // The nodes get 4 cores of their own: enough to drive even the bare server past the rates measured.
  const trovane::bench::Placement placement = trovane::bench::place(server_core_count, 4);
  const std::vector<int>& server_cpus = placement.measured;
  const std::vector<int>& node_cpus = placement.load;

  char tmpl[] = "/tmp/trovane-control-plane-bench-XXXXXX";
  Workspace ws{::mkdtemp(tmpl), {}, {}};
  ws.cert = ws.dir / "mesh.crt";
  ws.key = ws.dir / "mesh.key";
  const auto certificate = trovane::testing::make_test_certificate();
  write_file(ws.cert, certificate.certificate_pem);
  write_file(ws.key, certificate.private_key_pem);
  std::printf("server on CPU %s, nodes in their own process on CPU %s; state under %s\n", cpu_list(server_cpus).c_str(),
              cpu_list(node_cpus).c_str(), ws.dir.c_str());

  const std::string_view only = argc > 2 ? std::string_view(argv[2]) : std::string_view();
  if (only == "burst") {
    run_join_bursts(ws, argc > 3 ? std::max(1, std::atoi(argv[3])) : 5, argc > 4 ? argv[4] : "",
                    argc > 5 ? std::max(1, std::atoi(argv[5])) : 100, server_cpus, node_cpus);
    std::error_code ec;
    fs::remove_all(ws.dir, ec);
    trovane::bench::print_load_average("after");
    return 0;
  }
  if (only == "listing" || only.empty()) {
    for (int count : {100, 1000}) run_listing_figures(ws, count, rounds, server_cpus, node_cpus);
  }
  if (only == "listing") {
    std::error_code ec;
    fs::remove_all(ws.dir, ec);
    trovane::bench::print_load_average("after");
    return 0;
  }
  if (only == "preauth" || only.empty()) run_preauth_figures(ws, server_cpus, node_cpus);
  if (only == "preauth") {
    std::error_code ec;
    fs::remove_all(ws.dir, ec);
    trovane::bench::print_load_average("after");
    return 0;
  }
  if (only != "sessions") run_join_scenarios(ws, server_cpus.size(), server_cpus, node_cpus, cpus, rounds);
  if (only == "joins") {
    std::error_code ec;
    fs::remove_all(ws.dir, ec);
    trovane::bench::print_load_average("after");
    return 0;
  }

  constexpr int kSessions = 1500;
  const std::size_t answer_bytes = liveness_update_bytes(kSessions);
  const std::string self = fs::canonical("/proc/self/exe").string();
  // The bare server holds the baseline's connections first, for its RSS, and then takes turns with
  // the control plane in the heartbeat rounds.
  const auto bare_server =
      spawn_bare_server({self, "--bare-tls", ws.cert.string(), ws.key.string(), std::to_string(answer_bytes)}, server_cpus);
  const double bare = bare_server ? bare_kib_per_connection(*bare_server, kSessions, node_cpus) : 0;
  auto r = run_scenario(ws, "sessions", kSessions, server_cpus, node_cpus, {}, bare_server ? bare_server->port : "0");
  if (bare_server) {
    ::close(bare_server->stdin_fd);
    reap(bare_server->pid, std::chrono::seconds(10));
  }
  const double live = number(r, "live");
  if (live > 0) {
    const double per_session = number(r, "rss_kib") / live;
    std::printf("%d sessions joined, %d live: server RSS %.1f KiB per live session (%.1f KiB right after the "
                "joins, heap %.1f KiB; mesh quiet after %.1f s); target 32 KiB: %s; one idle TLS connection of a "
                "bare Asio server %.1f KiB\n",
                static_cast<int>(number(r, "joined")), static_cast<int>(live), per_session,
                number(r, "rss_joined_kib") / number(r, "joined"), number(r, "anon_kib") / live,
                number(r, "settle_seconds"), per_session <= 32 ? "met" : "NOT met", bare);
    const double ours_p99 = number(r, "heartbeat_p99");
    const double bare_p99 = number(r, "echo_p99");
    std::printf("heartbeats (liveness_v1) at %d/s over the live sessions, from %.1f s after the last join (mesh "
                "%s), taking turns with the bare Asio server answering %zu bytes per round trip (%d rounds each): "
                "%d of %d answered; round trip p50 %.2f ms, p99 %.2f ms, max %.2f ms; target p99 under 5 ms: "
                "%s%s; server CPU %.3f ms per answer (its idle %.1f%% of a core taken out), %.2f page faults per answer\n",
                kHeartbeatsPerSecond, number(r, "heartbeats_after_join_seconds"),
                number(r, "settled") != 0 ? "settled" : "NOT settled", answer_bytes, trovane::bench::kMinRounds,
                static_cast<int>(number(r, "heartbeat_answered")), static_cast<int>(number(r, "heartbeat_sent")),
                number(r, "heartbeat_p50"), ours_p99, number(r, "heartbeat_max"), ours_p99 < 5 ? "met" : "NOT met",
                ours_p99 >= 5 && bare_p99 >= 5 ? " (the bare server's p99 in the same rounds is over 5 ms as well)" : "",
                number(r, "heartbeat_server_cpu_ms"), 100 * number(r, "server_idle_share"),
                number(r, "heartbeat_server_faults"));
    // The machine's own noise reaches both servers alike, round by round: their ratio is the figure
    // that says what the control plane adds.
    const auto times = [](double ours, double bare) { return bare > 0 ? ours / bare : 0.0; };
    using trovane::bench::ratios;
    using trovane::bench::show;
    using trovane::bench::spread;
    const std::vector<double> ours_rounds = numbers(r, "heartbeat_round_p99");
    const std::vector<double> bare_rounds = numbers(r, "echo_round_p99");
    const trovane::bench::Spread ratio = spread(ratios(ours_rounds, bare_rounds));
    std::printf("  the bare Asio server in the same rounds: %d of %d answered; p50 %.2f ms, p99 %.2f ms, max %.2f ms; "
                "ours/bare p50 %.2fx, p99 %.2fx; each round's p99: ours %s, bare %s, ours/bare %s (target 1.5x or "
                "less: %s)\n",
                static_cast<int>(number(r, "echo_answered")), static_cast<int>(number(r, "echo_sent")),
                number(r, "echo_p50"), bare_p99, number(r, "echo_max"), times(number(r, "heartbeat_p50"), number(r, "echo_p50")),
                times(ours_p99, bare_p99), show(spread(ours_rounds), " ms").c_str(), show(spread(bare_rounds), " ms").c_str(),
                show(ratio, "x").c_str(), ratio.rounds > 0 && ratio.median <= 1.5 ? "met" : "NOT met");
  } else {
    std::printf("%d live sessions: none live (%d joined)\n", kSessions, static_cast<int>(number(r, "joined")));
  }
  std::error_code ec;
  fs::remove_all(ws.dir, ec);
  trovane::bench::print_load_average("after");
  return 0;
}
