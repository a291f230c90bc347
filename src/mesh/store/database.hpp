#pragma once

// The store's database: one LMDB environment in one file, guarded by an exclusive flock of our own
// so that a second process gets a clear "already open" error, with its seven named tables and a
// map that grows when it fills.
//
// Every call is synchronous and blocking (durable commits sync the file): callers on the async
// runtime run writes on the blocking pool, and a write begun on an async worker thread is refused,
// or await `async_write`, whose write runs on the blocking pool while the caller is suspended.
// A transaction lives inside one call and never across a suspension point. Writes run one at a
// time; writes that arrive while one commits share the next durable commit (see `write`).

#include <lmdb.h>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/store/store_error.hpp"
#include "runtime/thread_role.hpp"

namespace trovane::mesh::store {

enum class Table : std::uint8_t {
  Metadata,
  Nodes,
  IpIndex,
  NameIndex,
  TokenUsage,
  JoinTokenSpecs,
  JoinTokenHashIndex,
};
inline constexpr std::size_t kTableCount = 7;
const char* table_name(Table t);

class Database;

// One LMDB transaction. Dropped without commit, it is aborted and writes nothing.
class Txn {
 public:
  Txn(Txn&& other) noexcept;
  Txn& operator=(Txn&&) = delete;
  ~Txn();

  bool writable() const { return write_; }
  // For a write: the number of the state it will leave when it commits. Every write that commits
  // takes the next number, and a write lost with its group afterwards moves the count on as well,
  // so a number stands for one state of the tables as this process saw it.
  std::uint64_t id() const { return id_; }

  // Point lookup; the view stays valid until the transaction ends or writes to the table.
  std::expected<std::optional<std::string_view>, ControlStoreError> get(Table t,
                                                                        std::string_view key);
  std::expected<void, ControlStoreError> put(Table t, std::string_view key,
                                             std::string_view value);
  // Stores an entry of `size` bytes under `key` and gives those bytes for the caller to fill in,
  // in place of a value built elsewhere and copied: what they hold until filled is undefined, and
  // the view ends with the next change to the transaction or its end.
  std::expected<std::span<char>, ControlStoreError> put_reserved(Table t, std::string_view key, std::size_t size);
  // Removes the entry; false when there was none.
  std::expected<bool, ControlStoreError> del(Table t, std::string_view key);
  // Walks the table in key order; `f(key, value)` returns false to stop early.
  template <class F>
  std::expected<void, ControlStoreError> for_each(Table t, F&& f);
  // Walks the table in key order until `check(key, value)` fails; gives that failure.
  template <class F>
  std::expected<void, ControlStoreError> check_each(Table t, F&& check);
  // The first entry in key order, or none.
  std::expected<std::optional<std::pair<std::string_view, std::string_view>>, ControlStoreError>
  first(Table t);

  std::expected<void, ControlStoreError> commit();

 private:
  friend class Database;
  Txn(Database& db, MDB_txn* txn, bool write, std::uint64_t id,
      std::shared_lock<std::shared_mutex> lock)
      : db_(&db), txn_(txn), write_(write), id_(id), resize_lock_(std::move(lock)) {}
  // A write of a group: runs in the group's transaction, which it neither commits nor aborts.
  Txn(Database& db, MDB_txn* group, std::uint64_t id)
      : db_(&db), txn_(group), write_(true), in_group_(true), id_(id) {}

  MDB_cursor* open_cursor(Table t, ControlStoreError& err);
  ControlStoreError storage_error(int rc);
  // Notes a node record written by this write for Database::node_keys_written.
  void note_write(Table t, std::string_view key);

  Database* db_ = nullptr;
  MDB_txn* txn_ = nullptr;
  bool write_ = false;
  bool in_group_ = false;
  // A write of a group changed the group's transaction (or one of its calls failed there): if it
  // does not commit, the group cannot go on with it.
  bool touched_ = false;
  std::uint64_t id_ = 0;
  std::shared_lock<std::shared_mutex> resize_lock_;
};

class Database {
 public:
  // Opens (or initialises) the LMDB file at `path` after taking the exclusive lock. Failures are
  // EngineDatabase. The tables are opened by `open_tables`, in the first write transaction.
  static std::expected<std::shared_ptr<Database>, ControlStoreError> open(
      const std::filesystem::path& path, std::size_t initial_map_bytes = kDefaultMapBytes);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  static constexpr std::size_t kDefaultMapBytes = std::size_t{1} << 30;

  // Opens every table, creating missing ones, in the order metadata, nodes, ip_index,
  // name_index, token_usage, join_token_specs, join_token_hash_index.
  std::expected<void, ControlStoreError> open_tables(Txn& txn);

  // The first name in the file's table directory that is not one of the seven tables, or none.
  // A file that holds anything else belongs to some other program.
  std::expected<std::optional<std::string>, ControlStoreError> first_foreign_table(Txn& txn);

  std::expected<Txn, ControlStoreError> begin_read();

  // Which node records the commits of this database changed, so that a reader that keeps what it
  // made of them re-reads only those instead of walking the table. A state is what a transaction
  // of this database saw (Txn::id of a read). The keys of the node records that the commits after
  // `since` up to the state `read` sees put or deleted, sorted and each once; nothing when those
  // commits are not all remembered any more (or not yet: a commit is noted just after it is made
  // durable), and the reader walks the table instead.
  std::optional<std::vector<std::string>> node_keys_written(std::uint64_t since, const Txn& read) const;
  // How many of the latest commits node_keys_written can answer for at most, whatever they wrote:
  // commits that wrote no node record take no room among the keys, and a server makes them for as
  // long as it runs (join codes issued, token usage).
  static constexpr std::size_t kRememberedCommits = 1024;
  // Tells this database from any other opened in this process, even at the same address.
  std::uint64_t serial() const { return serial_; }

  // Runs `f(Txn&)` in one write transaction, one writer at a time; `f` commits on success, and the
  // call returns once that commit is durable. Writes that callers on other threads start meanwhile
  // are grouped: they run one after the other in one shared transaction, and one durable commit
  // serves the whole group. When that commit fails, every write it carried reports the failure.
  // When the map fills, the group is dropped, the map doubled and every `f` run again from the
  // start. Each write still commits or drops all of its own: an `f` that changed anything and then
  // ends without its commit, or fails (or throws) after it, cannot take its writes back out of the
  // shared transaction, so the group is dropped, that write keeps its result and the others run
  // again without it. (A nested transaction per write would make that rare case cheap, but costs
  // every write a large allocation.) `f` may therefore run more than once and must not consume
  // what it captures.
  template <class F>
  auto write(F&& f) -> decltype(f(std::declval<Txn&>()));

  // As `write`, awaited: the caller's coroutine is suspended, holding no thread, until the commit
  // that carries its write is durable, and resumes on its own executor with the result. The
  // groups are run by one leader on the runtime's blocking pool, so `f` runs there; what it
  // refers to must live until the await ends. May be awaited on an async worker. Defined in
  // database_async.hpp, which only the files that await a write include.
  template <class F>
  auto async_write(F f) -> boost::asio::awaitable<decltype(f(std::declval<Txn&>()))>;

  const std::filesystem::path& path() const { return path_; }
  std::size_t map_bytes() const { return map_bytes_; }

 private:
  friend class Txn;
  Database() = default;
  // One caller's write waiting for, or running in, a group.
  struct Job {
    std::move_only_function<bool(Txn&)> run;                // runs `f`, keeps its result: ok?
    std::move_only_function<void(ControlStoreError)> fail;  // replaces the kept result
    // An awaited write: hands the final result to its caller. Such a job belongs to the queue
    // and is deleted once finished.
    std::move_only_function<void()> finish;
    bool merged = false;  // `f` committed into the group's transaction
    bool done = false;    // the result is final
  };
  static constexpr std::size_t kMaxGroup = 32;

  // Queues the job and returns when its result is final; the caller that finds no group running
  // runs the next one itself.
  void submit(Job& job);
  // Queues an awaited write (see Job::finish) and returns at once; when no group is running, a
  // leader is started on the blocking pool.
  void submit_async(std::unique_ptr<Job> job);
  // Under the queue lock, which it releases: queues a leader on the blocking pool unless one is
  // queued already.
  void start_leader(std::unique_lock<std::mutex>& lock);
  // The blocking pool's leader: runs groups until the queue is empty.
  void lead();
  // Under the queue lock: up to kMaxGroup writes from the head of the queue.
  std::vector<Job*> take_group();
  // Under the queue lock, which it releases: marks the group's results final, wakes the callers
  // waiting in `submit` and finishes the awaited ones.
  void finish_group(std::unique_lock<std::mutex>& lock, const std::vector<Job*>& group);
  void run_group(const std::vector<Job*>& jobs);
  std::expected<void, ControlStoreError> grow();
  static ControlStoreError worker_thread_refusal();

  std::filesystem::path path_;
  MDB_env* env_ = nullptr;
  int lock_fd_ = -1;
  std::array<MDB_dbi, kTableCount> dbi_{};
  bool tables_open_ = false;
  std::size_t map_bytes_ = 0;
  std::shared_mutex resize_mutex_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<Job*> queue_;
  std::size_t queued_async_ = 0;  // awaited writes in `queue_`
  // A group is running. Only a thread that runs one sets it: a leader still waiting for a pool
  // thread does not, so that a caller of `write` on the pool's last free thread runs the groups
  // itself instead of waiting for a leader that cannot start.
  bool leading_ = false;
  bool leader_queued_ = false;  // a leader is queued on the blocking pool and has not started
  // What a queued leader reaches the database through: a leader that starts once every write it
  // was queued for has run (by a caller of `write`) may find the database closed.
  struct LeaderGate {
    explicit LeaderGate(Database* database) : db(database) {}
    std::mutex mutex;  // held while a leader runs; the database is closed under it
    Database* db;
  };
  std::shared_ptr<LeaderGate> gate_ = std::make_shared<LeaderGate>(this);

  // The node keys the commits of this database wrote, one entry per commit in commit order (a
  // commit that wrote none has an empty one, so that the entries show every commit they cover).
  // At most kRememberedNodeKeys keys and kRememberedCommits commits in all; the oldest commits are
  // forgotten first.
  struct CommitNodeKeys {
    std::uint64_t state = 0;  // the LMDB transaction id the commit made
    std::vector<std::string> keys;
  };
  static constexpr std::size_t kRememberedNodeKeys = 4096;
  void remember_node_keys(std::uint64_t state, std::vector<std::string> keys);
  std::uint64_t serial_ = 0;
  mutable std::mutex node_keys_mutex_;
  std::deque<CommitNodeKeys> node_keys_;
  std::size_t node_key_count_ = 0;

  // Touched only by the thread running a group.
  std::uint64_t state_number_ = 0;
  std::vector<std::string> group_node_keys_;  // node keys the running group's writes put or deleted
  Job* running_ = nullptr;
  bool map_full_ = false;  // a write of the running group hit MDB_MAP_FULL
};

// ---- templates

template <class F>
std::expected<void, ControlStoreError> Txn::for_each(Table t, F&& f) {
  ControlStoreError err;
  MDB_cursor* cursor = open_cursor(t, err);
  if (!cursor) return std::unexpected(std::move(err));
  MDB_val k{}, v{};
  int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
  while (rc == MDB_SUCCESS) {
    std::string_view key(static_cast<const char*>(k.mv_data), k.mv_size);
    std::string_view value(static_cast<const char*>(v.mv_data), v.mv_size);
    if (!f(key, value)) break;
    rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
  }
  mdb_cursor_close(cursor);
  if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return std::unexpected(storage_error(rc));
  return {};
}

template <class F>
std::expected<void, ControlStoreError> Txn::check_each(Table t, F&& check) {
  std::optional<ControlStoreError> failure;
  auto walked = for_each(t, [&](std::string_view key, std::string_view value) {
    auto ok = check(key, value);
    if (!ok) failure = std::move(ok.error());
    return ok.has_value();
  });
  if (!walked) return walked;
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

template <class F>
auto Database::write(F&& f) -> decltype(f(std::declval<Txn&>())) {
  // A durable commit waits for the disk, and a group for every write before it: either would
  // stall every session scheduled on an async worker.
  if (runtime::on_async_worker()) return std::unexpected(worker_thread_refusal());
  using Result = decltype(f(std::declval<Txn&>()));
  std::optional<Result> result;
  Job job;
  job.run = [&](Txn& txn) {
    result.emplace(f(txn));
    return result->has_value();
  };
  job.fail = [&](ControlStoreError e) { result.emplace(std::unexpected(std::move(e))); };
  submit(job);
  return std::move(*result);
}

}  // namespace trovane::mesh::store
