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
#include <thread>
#include <atomic>
#include <vector>

#include <fmt/format.h>

#include "mesh/store/integrity.hpp"
#include "mesh/store/open_store.hpp"

namespace store = trovane::mesh::store;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Wall time since t0 in seconds, read from the steady clock so that a change of the system clock
// cannot skew a figure.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// User plus system CPU time of the whole process, every thread included, so a figure taken around
// a block also counts any other thread busy in that time.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // A timeval holds whole seconds plus microseconds: 2 s and 500000 µs gives 2.5.
  auto tv = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

// Node i's key is i big-endian in the first four bytes and 0x5a in the other 28, so distinct i
// give distinct keys (i = 258 starts 00 00 01 02). populate, record_shared_use, join_request and
// RawCommits all derive node i's id from this same key, which is why their records agree.
store::Bytes32 public_key(std::uint32_t i) {
  store::Bytes32 pk{};
  pk.fill(0x5a);
  for (int b = 0; b < 4; ++b) pk[b] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
  return pk;
}

// 64 hex digits, zero padded: i = 255 gives 62 zeros and then "ff".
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
  r.control_address_pool = store::Ipv4Network{10u << 24, 8};
  r.mesh_domain = "bench.mesh";
  store::Bytes32 pk{};
  pk.fill(0xc0);
  r.control_public_key = pk;
  r.control_node_id = store::NodeId{store::blake3_hash(pk)};
  r.join_tokens = {static_token("bench", {}, {}, 0, true)};
  return r;
}

// Writes `count` well-formed nodes with their indexes, 10,000 to a transaction.
void populate(const fs::path& path, std::uint32_t count) {
  { (void)store::open_control_store(request(path)); }
  // open_control_store runs and is dropped just above, leaving a store file that Database::open
  // can take; the nodes are then written at the database level without going through the join
  // path.
  auto db = store::Database::open(path);
  if (!db) throw std::runtime_error(db.error().message());
  std::uint32_t done = 0;
  // Writes at most 10,000 nodes per transaction: a count of 25,000 gives transactions of 10,000,
  // 10,000 and 5,000, and a count of 0 writes nothing.
  while (done < count) {
    auto r = (*db)->write([&](store::Txn& txn) -> std::expected<void, store::ControlStoreError> {
      // The tables are opened inside each write transaction before any put into them.
      if (auto ok = (*db)->open_tables(txn); !ok) return ok;
      std::uint32_t end = std::min(count, done + 10000);
      for (std::uint32_t i = done; i < end; ++i) {
        store::NodeRecord n;
        n.ed25519_public_key = public_key(i);
        n.node_id = store::NodeId{store::blake3_hash(n.ed25519_public_key)};
        n.wireguard_public_key = wg_key(i);
        n.node_name = fmt::format("node-{}", i);
        n.roles = {"edge"};
        n.capabilities = {"direct", "relay-udp"};
        n.mesh_ip = (10u << 24) + 1000 + i;
        n.first_seen_unix = n.last_seen_unix = 1700000000;
        // The node id's bytes are the key of the Nodes record, and both index entries map back to
        // it.
        std::string id(n.node_id.bytes.begin(), n.node_id.bytes.end());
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

// The shared token's usage record as `count` joins with it would have left it: every node listed.
void record_shared_use(const fs::path& path, std::uint32_t count) {
  // All `count` ids go into one usage record in one transaction, so with 10,000 existing nodes the
  // first measured shared-token join already finds a 10,000-entry list.
  auto db = store::Database::open(path);
  if (!db) throw std::runtime_error(db.error().message());
  store::TokenUsageRecord usage;
  usage.token_hash = store::hash_join_token("bench");
  usage.use_count = count;
  usage.first_used_unix = usage.last_used_unix = 1700000000;
  // The same derivation as populate's node ids, so the record lists exactly the populated nodes 0
  // to count - 1.
  for (std::uint32_t i = 0; i < count; ++i) usage.used_by_node_ids.push_back(store::NodeId{store::blake3_hash(public_key(i))});
  auto r = (*db)->write([&](store::Txn& txn) -> std::expected<void, store::ControlStoreError> {
    if (auto ok = (*db)->open_tables(txn); !ok) return ok;
    // The record's key is derived from the hash of "bench", the token that join() hashes in shared
    // mode.
    if (auto ok = txn.put(store::Table::TokenUsage, store::key_of(usage.token_hash), *store::encode_token_usage_record(usage)); !ok) {
      return ok;
    }
    return txn.commit();
  });
  if (!r) throw std::runtime_error(r.error().message());
}

// Node i as it presents itself at its first join.
store::FirstJoinRequest join_request(std::uint32_t i) {
  // The same name, roles and capabilities populate gives node i; the benchmark only calls this for
  // ids at or above `existing`, so each join is a new node.
  store::FirstJoinRequest r;
  r.ed25519_public_key = public_key(i);
  r.wireguard_public_key = wg_key(i);
  r.node_name = fmt::format("node-{}", i);
  r.roles = {"edge"};
  r.capabilities = {"direct", "relay-udp"};
  return r;
}

// A raw LMDB file on the same disk: one durable put + commit per call, the limit that a join's
// own commit cannot beat.
class RawCommits {
 public:
  // MDB_NOSUBDIR makes the path the data file itself, with the lock file beside it as path +
  // "-lock", which the destructor removes. The map is 1 GiB, and no sync-relaxing flags are
  // passed, so every commit is durable.
  explicit RawCommits(const fs::path& path) : path_(path) {
    mdb_env_create(&env_);
    mdb_env_set_mapsize(env_, std::size_t{1} << 30);
    mdb_env_set_maxdbs(env_, 8);
    if (mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR, 0600) != 0) throw std::runtime_error("raw open");
    MDB_txn* txn;
    mdb_txn_begin(env_, nullptr, 0, &txn);
    mdb_dbi_open(txn, "t", MDB_CREATE, &dbi_);
    mdb_txn_commit(txn);
  }
  ~RawCommits() {
    mdb_env_close(env_);
    fs::remove(path_);
    fs::remove(path_.string() + "-lock");
  }
  // The writes of one join without any of its reads or checks: a node record, its two index
  // entries, a usage record and two counters, in tables as large as the store's.
  void commit_join_shaped(std::uint32_t existing) {
    if (!shaped_) {
      MDB_txn* txn;
      mdb_txn_begin(env_, nullptr, 0, &txn);
      const char* names[] = {"nodes", "ip", "name", "usage", "meta"};
      for (int t = 0; t < 5; ++t) mdb_dbi_open(txn, names[t], MDB_CREATE, &tables_[t]);
      for (std::uint32_t i = 0; i < existing; ++i) put_join(txn, i);
      mdb_txn_commit(txn);
      shaped_ = true;
      next_join_ = existing;
    }
    MDB_txn* txn;
    mdb_txn_begin(env_, nullptr, 0, &txn);
    put_join(txn, next_join_++);
    if (mdb_txn_commit(txn) != 0) throw std::runtime_error("raw commit");
  }
  // Each call commits a 600-byte value under a new 32-byte key, because next_ grows on every call.
  void commit_one() {
    store::Bytes32 key = store::blake3_hash(public_key(next_++));
    MDB_val k{key.size(), key.data()}, v{value_.size(), value_.data()};
    MDB_txn* txn;
    mdb_txn_begin(env_, nullptr, 0, &txn);
    mdb_put(txn, dbi_, &k, &v, 0);
    if (mdb_txn_commit(txn) != 0) throw std::runtime_error("raw commit");
  }

 private:
  void put_join(MDB_txn* txn, std::uint32_t i) {
    auto put = [&](int t, std::string_view key, std::string_view value) {
      MDB_val k{key.size(), const_cast<char*>(key.data())}, v{value.size(), const_cast<char*>(value.data())};
      mdb_put(txn, tables_[t], &k, &v, 0);
    };
    store::Bytes32 id = store::blake3_hash(public_key(i));
    std::string_view idv(reinterpret_cast<const char*>(id.data()), id.size());
    put(0, idv, value_);
    put(1, store::encode_u32_be((10u << 24) + i), idv);
    put(2, fmt::format("node-{}", i), idv);
    put(3, idv, std::string_view(value_).substr(0, 200));
    // Both counters sit under fixed keys, so every join overwrites them.
    put(4, "last_peer_map_epoch", store::encode_u64_be(i));
    put(4, "last_snapshot_batch_id", store::encode_u64_be(i));
  }

  // Set once the first commit_join_shaped has filled the tables.
  bool shaped_ = false;
  // Indexed 0 to 4 in the order of the names in commit_join_shaped: nodes, ip, name, usage, meta.
  MDB_dbi tables_[5]{};
  std::uint32_t next_join_ = 0;
  fs::path path_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  std::uint32_t next_ = 0;
  // The node value and the usage value are cut from these 600 bytes.
  std::string value_ = std::string(600, 'v');
};

struct JoinFigures {
  double first_join_ms;  // includes building the in-memory view of the other nodes
  double raw_per_second;
  double joins_per_second;
  // Milliseconds of process CPU per raw commit, averaged over the measured block commits.
  double raw_cpu_ms;
  double join_cpu_ms;
  double shaped_per_second;  // the same writes as a join, as plain puts
};

// Joins and raw commits alternate in small blocks, so that both see the same disk: the commit
// rate of a shared disk drifts by a factor of ten within seconds. With `shared_token` every node,
// the existing ones included, joins with one reusable token, whose usage record (every node that
// used it) grows with each join; otherwise each node brings a token of its own.
JoinFigures joins(const fs::path& dir, std::uint32_t existing, int rounds, int block,
                  bool shared_token) {
  // Each size gets its own store file, which is removed at the end.
  fs::path path = dir / fmt::format("joins-{}.lmdb", existing);
  populate(path, existing);
  if (shared_token) record_shared_use(path, existing);
  auto req = request(path);
  int iterations = rounds * block;
  // The loop uses <=, so it adds one token more than there are measured joins, for the first timed
  // join: 20 rounds of 25 make 500 measured joins and 501 tokens, own-existing to own-(existing +
  // 500).
  for (int i = 0; i <= iterations; ++i) {
    req.join_tokens.push_back(static_token(
        fmt::format("own-{}", existing + static_cast<std::uint32_t>(i)), {}, {}, 0, false));
  }
  auto opened = store::open_control_store(req);
  if (!opened) throw std::runtime_error(opened.error().message());
  auto join = [&](std::uint32_t i) {
    // In shared mode every join presents the hash of "bench"; otherwise node i presents own-i, the
    // token made for it above.
    auto token = store::hash_join_token(shared_token ? std::string("bench") : fmt::format("own-{}", i));
    auto r = join_request(i);
    auto out = opened->store->first_join(token, store::NodeId{store::blake3_hash(r.ed25519_public_key)},
                                         1700000000, *opened->static_join_tokens,
                                         *req.control_address_pool, r);
    if (!out) throw std::runtime_error(out.error().message());
  };
  // Both LMDB files sit in the same directory, and so on the same disk as the store.
  RawCommits raw(dir / "raw.lmdb");
  RawCommits shaped(dir / "shaped.lmdb");
  // Fills the shaped tables to `existing` outside any timing, and commits one join.
  shaped.commit_join_shaped(existing);
  JoinFigures f{};
  auto t0 = Clock::now();
  // Node `existing` is the first id beyond the populated ones.
  join(existing);
  f.first_join_ms = seconds_since(t0) * 1000;
  double raw_s = 0, join_s = 0, shaped_s = 0, raw_cpu = 0, join_cpu = 0;
  std::uint32_t next = existing + 1;
  // Each round runs one block of raw commits, one of joins and one of shaped commits, so a drift
  // in the disk's commit rate affects all three alike.
  for (int r = 0; r < rounds; ++r) {
    double c0 = cpu_seconds();
    t0 = Clock::now();
    for (int i = 0; i < block; ++i) raw.commit_one();
    raw_s += seconds_since(t0);
    double c1 = cpu_seconds();
    raw_cpu += c1 - c0;
    t0 = Clock::now();
    for (int i = 0; i < block; ++i) join(next++);
    join_s += seconds_since(t0);
    // c1 closes the raw block, so the join block's CPU starts exactly where the raw block's ended;
    // the shaped block's CPU is not measured.
    join_cpu += cpu_seconds() - c1;
    t0 = Clock::now();
    for (int i = 0; i < block; ++i) shaped.commit_join_shaped(existing);
    shaped_s += seconds_since(t0);
  }
  // The rates divide by iterations only, because the first join was timed apart.
  f.shaped_per_second = iterations / shaped_s;
  f.raw_per_second = iterations / raw_s;
  f.joins_per_second = iterations / join_s;
  f.raw_cpu_ms = raw_cpu * 1000 / iterations;
  f.join_cpu_ms = join_cpu * 1000 / iterations;
  // Destroys the open store before its files are removed.
  opened = {};
  fs::remove(path);
  fs::remove(path.string() + "-lock");
  return f;
}

// Joins from `threads` threads at once, each with a token of its own, alternating with blocks of
// raw commits; concurrent writes share durable commits.
std::pair<double, double> concurrent_joins(const fs::path& dir, std::uint32_t existing, int threads,
                                           int rounds, int per_thread) {
  fs::path path = dir / fmt::format("concurrent-{}.lmdb", existing);
  populate(path, existing);
  auto req = request(path);
  // 8 threads, 5 rounds and 25 joins per thread make 1,000 joins and 1,000 tokens.
  std::uint32_t total = static_cast<std::uint32_t>(threads * rounds * per_thread);
  for (std::uint32_t i = 0; i < total; ++i) {
    req.join_tokens.push_back(static_token(fmt::format("own-{}", existing + i), {}, {}, 0, false));
  }
  auto opened = store::open_control_store(req);
  if (!opened) throw std::runtime_error(opened.error().message());
  auto join = [&](std::uint32_t i) {
    auto r = join_request(i);
    auto out = opened->store->first_join(store::hash_join_token(fmt::format("own-{}", i)),
                                         store::NodeId{store::blake3_hash(r.ed25519_public_key)}, 1700000000,
                                         *opened->static_join_tokens, *req.control_address_pool, r);
    if (!out) throw std::runtime_error(out.error().message());
  };
  RawCommits raw(dir / "raw.lmdb");
  double raw_s = 0, join_s = 0;
  // next++ on the atomic gives each thread a distinct node id, and so a distinct token.
  std::atomic<std::uint32_t> next{existing};
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    // The raw commits run from this thread alone, as many per round as the threads join together.
    for (int i = 0; i < threads * per_thread; ++i) raw.commit_one();
    raw_s += seconds_since(t0);
    // The join time includes starting and joining the threads.
    t0 = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < per_thread; ++i) join(next++);
      });
    }
    for (auto& w : workers) w.join();
    join_s += seconds_since(t0);
  }
  opened = {};
  fs::remove(path);
  fs::remove(path.string() + "-lock");
  return {total / raw_s, total / join_s};
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // VmHWM is the peak resident set in kB; stol skips the spaces after the colon and stops before
    // " kB". It returns -1 when the line is missing.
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
  // The child writes its line into the pipe and leaves with _exit, which runs no atexit handlers
  // and flushes no stdio buffers.
  if (child == 0) {
    ::close(fds[0]);
    long before = peak_rss_kib();
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    // The open is timed as a whole, its integrity scan included.
    auto opened = store::open_control_store(request(path));
    double s = seconds_since(t0);
    double cpu = cpu_seconds() - cpu0;
    // When the open fails, the error message takes the place of the figures.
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
  // Reads until EOF, which comes once the child has exited and the parent has closed its own write
  // end just before.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  std::printf("%s\n", text.c_str());
  fs::remove(path);
  fs::remove(path.string() + "-lock");
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument the files go to a directory under the system temp directory.
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "trovane-store-bench";
  fs::create_directories(dir);
  std::printf("disk under %s\n", dir.c_str());
  for (bool shared : {false, true}) {
    std::printf("%s\n", shared ? "one reusable token shared by every joining node:"
                                : "a token per joining node:");
    for (std::uint32_t existing : {100u, 1000u, 10000u}) {
      // 20 rounds of 25 give 500 measured joins per size.
      auto f = joins(dir, existing, 20, 25, shared);
      std::printf("  %5u existing nodes: raw LMDB put+commit %5.0f/s (%.2f ms CPU each), first "
                  "joins %5.0f/s (%3.0f%% of raw, %.2f ms CPU each); the join's writes alone "
                  "%5.0f/s; first join after open %.1f ms\n",
                  existing, f.raw_per_second, f.raw_cpu_ms, f.joins_per_second,
                  100.0 * f.joins_per_second / f.raw_per_second, f.join_cpu_ms,
                  f.shaped_per_second, f.first_join_ms);
    }
  }
  std::printf("8 threads joining at once, a token per node:\n");
  for (std::uint32_t existing : {100u, 1000u, 10000u}) {
    auto [raw, joined] = concurrent_joins(dir, existing, 8, 5, 25);
    std::printf("  %5u existing nodes: raw LMDB put+commit %5.0f/s, first joins %5.0f/s (%3.0f%% "
                "of raw)\n",
                existing, raw, joined, 100.0 * joined / raw);
  }
  for (std::uint32_t nodes : {10000u, 100000u}) open_and_scan(dir, nodes);
  // Deletes the whole directory, an existing one passed as the argument included, along with all
  // its content.
  fs::remove_all(dir);
  return 0;
}
