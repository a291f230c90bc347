// Control store figures: first joins per second with durable commits beside a raw LMDB
// put+commit loop on the same disk, and open + integrity scan time and peak resident memory.
//
//   build/bench/control_store_bench [directory on the disk to measure]

#include <lmdb.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "mesh/control/store/integrity.hpp"
#include "mesh/control/store/open_store.hpp"

namespace store = trovane::mesh::control::store;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto tv = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

store::Bytes32 public_key(std::uint32_t i) {
  store::Bytes32 pk{};
  pk.fill(0x5a);
  for (int b = 0; b < 4; ++b) pk[b] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
  return pk;
}

std::string wg_key(std::uint32_t i) { return fmt::format("{:064x}", i); }

// A configured static join token, arguments in the order bind roles, use limit, expiry, reuse.
trovane::config::MeshJoinToken static_token(std::string token, std::vector<std::string> bind_roles,
                                          std::optional<std::uint32_t> max_uses,
                                          std::uint64_t expires_at_unix_seconds, bool reusable) {
  trovane::config::MeshJoinToken t;
  t.token = std::move(token);
  t.reusable = reusable;
  t.max_uses = max_uses;
  t.expires_at_unix_seconds = expires_at_unix_seconds;
  t.bind_roles = std::move(bind_roles);
  return t;
}

store::OpenStoreRequest request(const fs::path& path) {
  store::OpenStoreRequest r;
  r.control_state_path = path;
  r.control_address_pool = store::Ipv4Net{10u << 24, 8};
  r.mesh_domain = "bench.mesh";
  store::Bytes32 pk{};
  pk.fill(0xc0);
  r.control_public_key = pk;
  r.control_node_id = store::blake3_hash(pk);
  r.join_tokens = {static_token("bench", {}, {}, 0, true)};
  return r;
}

// Writes `count` well-formed nodes with their indexes, 10,000 to a transaction.
void populate(const fs::path& path, std::uint32_t count) {
  { (void)store::open_control_store(request(path)); }
  auto db = store::Database::open(path);
  if (!db) throw std::runtime_error(db.error().message());
  std::uint32_t done = 0;
  while (done < count) {
    auto r = (*db)->write([&](store::Txn& txn) -> std::expected<void, store::ControlStoreError> {
      if (auto ok = (*db)->open_tables(txn); !ok) return ok;
      std::uint32_t end = std::min(count, done + 10000);
      for (std::uint32_t i = done; i < end; ++i) {
        store::NodeRecord n;
        n.ed25519_public_key = public_key(i);
        n.node_id = store::blake3_hash(n.ed25519_public_key);
        n.wireguard_public_key = wg_key(i);
        n.node_name = fmt::format("node-{}", i);
        n.roles = {"edge"};
        n.capabilities = {"direct", "relay-udp"};
        n.mesh_ip = (10u << 24) + 1000 + i;
        n.first_seen_unix = n.last_seen_unix = 1700000000;
        std::string id(n.node_id.begin(), n.node_id.end());
        if (auto ok = txn.put(store::Table::Nodes, id, *store::encode_node_record(n)); !ok) return ok;
        if (auto ok = txn.put(store::Table::IpIndex, store::encode_u32_be(n.mesh_ip), id); !ok) return ok;
        if (auto ok = txn.put(store::Table::NameIndex, n.node_name, id); !ok) return ok;
      }
      if (auto ok = txn.commit(); !ok) return ok;
      done = end;
      return {};
    });
    if (!r) throw std::runtime_error(r.error().message());
  }
}

double raw_cpu_ms = 0;

// Durable single put + commit, the limit a join's commit cannot beat.
double raw_commits_per_second(const fs::path& dir, int iterations) {
  fs::path path = dir / "raw.lmdb";
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_mapsize(env, std::size_t{1} << 30);
  mdb_env_set_maxdbs(env, 2);
  if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600) != 0) throw std::runtime_error("raw open");
  MDB_dbi dbi;
  MDB_txn* txn;
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, "t", MDB_CREATE, &dbi);
  mdb_txn_commit(txn);
  std::string value(600, 'v');
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    store::Bytes32 key = store::blake3_hash(public_key(static_cast<std::uint32_t>(i)));
    MDB_val k{key.size(), key.data()}, v{value.size(), value.data()};
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_put(txn, dbi, &k, &v, 0);
    if (mdb_txn_commit(txn) != 0) throw std::runtime_error("raw commit");
  }
  double rate = iterations / seconds_since(t0);
  raw_cpu_ms = (cpu_seconds() - cpu0) * 1000 / iterations;
  mdb_env_close(env);
  fs::remove(path);
  fs::remove(path.string() + "-lock");
  return rate;
}

struct JoinFigures {
  double first_join_ms;  // includes building the in-memory view of the other nodes
  double joins_per_second;
  double cpu_ms_per_join;
};

// With `shared_token` every node joins with one reusable token, whose usage record (every node
// that used it) grows with each join; otherwise each node brings a token of its own.
JoinFigures joins(const fs::path& dir, std::uint32_t existing, int iterations, bool shared_token) {
  fs::path path = dir / fmt::format("joins-{}.lmdb", existing);
  populate(path, existing);
  auto req = request(path);
  for (int i = 0; i <= iterations; ++i) {
    req.join_tokens.push_back(static_token(fmt::format("own-{}", existing + static_cast<std::uint32_t>(i)), {}, {}, 0, false));
  }
  auto opened = store::open_control_store(req);
  if (!opened) throw std::runtime_error(opened.error().message());
  auto join = [&](std::uint32_t i) {
    auto token = store::hash_join_token(shared_token ? std::string("bench") : fmt::format("own-{}", i));
    store::FirstJoinRequest r;
    r.ed25519_public_key = public_key(i);
    r.wireguard_public_key = wg_key(i);
    r.node_name = fmt::format("node-{}", i);
    r.roles = {"edge"};
    r.capabilities = {"direct", "relay-udp"};
    auto out = opened->store->first_join(token, store::blake3_hash(r.ed25519_public_key),
                                         1700000000, *opened->static_join_tokens,
                                         *request(path).control_address_pool, r);
    if (!out) throw std::runtime_error(out.error().message());
  };
  JoinFigures f;
  auto t0 = Clock::now();
  join(existing);
  f.first_join_ms = seconds_since(t0) * 1000;
  t0 = Clock::now();
  double cpu0 = cpu_seconds();
  for (int i = 1; i <= iterations; ++i) join(existing + static_cast<std::uint32_t>(i));
  f.joins_per_second = iterations / seconds_since(t0);
  f.cpu_ms_per_join = (cpu_seconds() - cpu0) * 1000 / iterations;
  opened = {};
  fs::remove(path);
  fs::remove(path.string() + "-lock");
  return f;
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Opens in a child so that its peak resident memory is the open's own.
void open_and_scan(const fs::path& dir, std::uint32_t nodes) {
  fs::path path = dir / fmt::format("scan-{}.lmdb", nodes);
  populate(path, nodes);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    long before = peak_rss_kib();
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    auto opened = store::open_control_store(request(path));
    double s = seconds_since(t0);
    double cpu = cpu_seconds() - cpu0;
    std::string text =
        opened ? fmt::format("open + scan of {:>6} nodes: {:6.3f} s wall, {:6.3f} s CPU, peak RSS "
                             "{:6.1f} MiB (process before open {:.1f} MiB, store file {:.1f} MiB)",
                             nodes, s, cpu, peak_rss_kib() / 1024.0, before / 1024.0,
                             fs::file_size(path) / 1048576.0)
               : opened.error().message();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[512];
  std::string text;
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  std::printf("%s\n", text.c_str());
  fs::remove(path);
  fs::remove(path.string() + "-lock");
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "trovane-store-bench";
  fs::create_directories(dir);
  std::printf("disk under %s\n", dir.c_str());
  // The disk's commit rate drifts with whatever else runs on it: each join figure is taken right
  // after its own raw figure.
  for (bool shared : {false, true}) {
    std::printf("%s\n", shared ? "one reusable token shared by every joining node:"
                                : "a token per joining node:");
    for (std::uint32_t existing : {100u, 1000u, 10000u}) {
      double raw = raw_commits_per_second(dir, 500);
      auto f = joins(dir, existing, 500, shared);
      std::printf("  %5u existing nodes: raw LMDB put+commit %4.0f/s (%.2f ms CPU each), first "
                  "joins %4.0f/s (%3.0f%% of raw, %.2f ms CPU each); first join after open %.1f ms\n",
                  existing, raw, raw_cpu_ms, f.joins_per_second, 100.0 * f.joins_per_second / raw,
                  f.cpu_ms_per_join, f.first_join_ms);
    }
  }
  for (std::uint32_t nodes : {10000u, 100000u}) open_and_scan(dir, nodes);
  fs::remove_all(dir);
  return 0;
}
