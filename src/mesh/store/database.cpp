#include "mesh/store/database.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "commons/os_error.hpp"
#include "mesh/store/records.hpp"
#include "runtime/runtime.hpp"

namespace trovane::mesh::store {

namespace {

using Kind = ControlStoreError::Kind;

ControlStoreError engine_error(Kind kind, int rc) {
  return ControlStoreError::engine(kind, mdb_strerror(rc));
}

MDB_val val(std::string_view s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}

std::string_view view(const MDB_val& v) {
  return {static_cast<const char*>(v.mv_data), v.mv_size};
}

}  // namespace

const char* table_name(Table t) {
  switch (t) {
    case Table::Metadata: return table::kMetadata;
    case Table::Nodes: return table::kNodes;
    case Table::IpIndex: return table::kIpIndex;
    case Table::NameIndex: return table::kNameIndex;
    case Table::TokenUsage: return table::kTokenUsage;
    case Table::JoinTokenSpecs: return table::kJoinTokenSpecs;
    case Table::JoinTokenHashIndex: return table::kJoinTokenHashIndex;
  }
  return "";
}

// ---- Txn

Txn::Txn(Txn&& other) noexcept
    : db_(other.db_),
      txn_(std::exchange(other.txn_, nullptr)),
      write_(other.write_),
      in_group_(other.in_group_),
      touched_(other.touched_),
      id_(other.id_),
      resize_lock_(std::move(other.resize_lock_)) {}

Txn::~Txn() {
  if (txn_ && !in_group_) mdb_txn_abort(txn_);
}

ControlStoreError Txn::storage_error(int rc) {
  touched_ = true;  // a failed call can leave the transaction unusable
  if (rc == MDB_MAP_FULL) db_->map_full_ = true;
  return engine_error(Kind::EngineStorage, rc);
}

std::expected<std::optional<std::string_view>, ControlStoreError> Txn::get(Table t,
                                                                           std::string_view key) {
  MDB_val k = val(key), v{};
  int rc = mdb_get(txn_, db_->dbi_[static_cast<std::size_t>(t)], &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string_view>{};
  if (rc != MDB_SUCCESS) return std::unexpected(storage_error(rc));
  return std::optional<std::string_view>(view(v));
}

void Txn::note_write(Table t, std::string_view key) {
  if (t == Table::Nodes && in_group_) db_->group_node_keys_.emplace_back(key);
}

std::expected<void, ControlStoreError> Txn::put(Table t, std::string_view key,
                                                std::string_view value) {
  touched_ = true;
  note_write(t, key);
  MDB_val k = val(key), v = val(value);
  int rc = mdb_put(txn_, db_->dbi_[static_cast<std::size_t>(t)], &k, &v, 0);
  if (rc != MDB_SUCCESS) return std::unexpected(storage_error(rc));
  return {};
}

std::expected<std::span<char>, ControlStoreError> Txn::put_reserved(Table t, std::string_view key, std::size_t size) {
  touched_ = true;
  note_write(t, key);
  MDB_val k = val(key), v{size, nullptr};
  int rc = mdb_put(txn_, db_->dbi_[static_cast<std::size_t>(t)], &k, &v, MDB_RESERVE);
  if (rc != MDB_SUCCESS) return std::unexpected(storage_error(rc));
  return std::span<char>(static_cast<char*>(v.mv_data), size);
}

std::expected<bool, ControlStoreError> Txn::del(Table t, std::string_view key) {
  touched_ = true;
  note_write(t, key);
  MDB_val k = val(key);
  int rc = mdb_del(txn_, db_->dbi_[static_cast<std::size_t>(t)], &k, nullptr);
  if (rc == MDB_NOTFOUND) return false;
  if (rc != MDB_SUCCESS) return std::unexpected(storage_error(rc));
  return true;
}

MDB_cursor* Txn::open_cursor(Table t, ControlStoreError& err) {
  MDB_cursor* cursor = nullptr;
  int rc = mdb_cursor_open(txn_, db_->dbi_[static_cast<std::size_t>(t)], &cursor);
  if (rc != MDB_SUCCESS) {
    err = storage_error(rc);
    return nullptr;
  }
  return cursor;
}

std::expected<std::optional<std::pair<std::string_view, std::string_view>>, ControlStoreError>
Txn::first(Table t) {
  ControlStoreError err;
  MDB_cursor* cursor = open_cursor(t, err);
  if (!cursor) return std::unexpected(std::move(err));
  MDB_val k{}, v{};
  int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
  mdb_cursor_close(cursor);
  using R = std::optional<std::pair<std::string_view, std::string_view>>;
  if (rc == MDB_NOTFOUND) return R{};
  if (rc != MDB_SUCCESS) return std::unexpected(storage_error(rc));
  return R{std::pair{view(k), view(v)}};
}

std::expected<void, ControlStoreError> Txn::commit() {
  if (in_group_) {
    // The write's changes are already in its group's transaction, whose commit makes them durable.
    txn_ = nullptr;
    db_->state_number_ = id_;
    if (db_->running_) db_->running_->merged = true;
    return {};
  }
  int rc = mdb_txn_commit(std::exchange(txn_, nullptr));
  resize_lock_ = {};
  if (rc == MDB_MAP_FULL) db_->map_full_ = true;
  if (rc != MDB_SUCCESS) return std::unexpected(engine_error(Kind::EngineCommit, rc));
  if (write_) {
    db_->state_number_ = id_;
    if (db_->running_) db_->running_->merged = true;
  }
  return {};
}

// ---- Database

std::expected<std::shared_ptr<Database>, ControlStoreError> Database::open(
    const std::filesystem::path& path, std::size_t initial_map_bytes) {
  static std::atomic<std::uint64_t> opened{0};
  auto db = std::shared_ptr<Database>(new Database());
  db->path_ = path;
  db->serial_ = ++opened;
  auto fail_os = [&](std::string_view what, int err) {
    return std::unexpected(ControlStoreError::engine(
        Kind::EngineDatabase, fmt::format("{} {}: {}", what, path.string(),
                                          commons::os_error_text(err))));
  };

  // Our own lock on the data file: one process per store, decided before LMDB touches anything.
  db->lock_fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (db->lock_fd_ < 0) return fail_os("cannot open", errno);
  if (::flock(db->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      return std::unexpected(ControlStoreError::engine(
          Kind::EngineDatabase,
          fmt::format("database already open: {} is locked by another process", path.string())));
    }
    return fail_os("cannot lock", err);
  }

  int rc = mdb_env_create(&db->env_);
  if (rc != MDB_SUCCESS) return std::unexpected(engine_error(Kind::EngineDatabase, rc));
  db->map_bytes_ = initial_map_bytes;
  if ((rc = mdb_env_set_maxdbs(db->env_, kTableCount + 1)) != MDB_SUCCESS ||
      (rc = mdb_env_set_maxreaders(db->env_, 510)) != MDB_SUCCESS ||
      (rc = mdb_env_set_mapsize(db->env_, db->map_bytes_)) != MDB_SUCCESS) {
    return std::unexpected(engine_error(Kind::EngineDatabase, rc));
  }
  // NOTLS: read transactions belong to the transaction object, not to a thread, so that calls
  // made from a pool of threads never collide on reader slots.
  rc = mdb_env_open(db->env_, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc != MDB_SUCCESS) return std::unexpected(engine_error(Kind::EngineDatabase, rc));
  MDB_envinfo info{};
  if (mdb_env_info(db->env_, &info) == MDB_SUCCESS) db->map_bytes_ = info.me_mapsize;
  return db;
}

Database::~Database() {
  {
    std::lock_guard hold(gate_->mutex);
    gate_->db = nullptr;
  }
  if (env_) mdb_env_close(env_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the flock
}

std::expected<void, ControlStoreError> Database::open_tables(Txn& txn) {
  static constexpr Table kOrder[] = {Table::Metadata,   Table::Nodes,          Table::IpIndex,
                                     Table::NameIndex,  Table::TokenUsage,     Table::JoinTokenSpecs,
                                     Table::JoinTokenHashIndex};
  for (Table t : kOrder) {
    MDB_dbi dbi = 0;
    int rc = mdb_dbi_open(txn.txn_, table_name(t), MDB_CREATE, &dbi);
    if (rc != MDB_SUCCESS) return std::unexpected(engine_error(Kind::EngineTable, rc));
    dbi_[static_cast<std::size_t>(t)] = dbi;
  }
  tables_open_ = true;
  return {};
}

std::expected<std::optional<std::string>, ControlStoreError> Database::first_foreign_table(
    Txn& txn) {
  MDB_dbi directory = 0;
  int rc = mdb_dbi_open(txn.txn_, nullptr, 0, &directory);
  if (rc != MDB_SUCCESS) return std::unexpected(engine_error(Kind::EngineTable, rc));
  MDB_cursor* cursor = nullptr;
  rc = mdb_cursor_open(txn.txn_, directory, &cursor);
  if (rc != MDB_SUCCESS) return std::unexpected(txn.storage_error(rc));
  std::optional<std::string> foreign;
  MDB_val k{}, v{};
  for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
       rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
    auto name = view(k);
    bool ours = false;
    for (std::size_t t = 0; t < kTableCount && !ours; ++t) {
      ours = name == table_name(static_cast<Table>(t));
    }
    if (!ours) {
      foreign = std::string(name);
      break;
    }
  }
  mdb_cursor_close(cursor);
  if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return std::unexpected(txn.storage_error(rc));
  return foreign;
}

std::expected<Txn, ControlStoreError> Database::begin_read() {
  std::shared_lock lock(resize_mutex_);
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != MDB_SUCCESS) return std::unexpected(engine_error(Kind::EngineTransaction, rc));
  return Txn(*this, txn, false, mdb_txn_id(txn), std::move(lock));
}

std::optional<std::vector<std::string>> Database::node_keys_written(std::uint64_t since, const Txn& read) const {
  const std::uint64_t until = read.id();
  if (read.db_ != this || since > until) return std::nullopt;
  std::vector<std::string> keys;
  if (since == until) return keys;
  {
    std::lock_guard lock(node_keys_mutex_);
    // Entries go by one commit each: those after `since` must begin right after it and reach `until`.
    auto first = std::find_if(node_keys_.begin(), node_keys_.end(),
                              [since](const CommitNodeKeys& c) { return c.state > since; });
    if (first == node_keys_.end() || first->state != since + 1) return std::nullopt;
    std::uint64_t reached = since;
    for (auto it = first; it != node_keys_.end() && it->state <= until; ++it) {
      keys.insert(keys.end(), it->keys.begin(), it->keys.end());
      reached = it->state;
    }
    if (reached != until) return std::nullopt;
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

void Database::remember_node_keys(std::uint64_t state, std::vector<std::string> keys) {
  std::lock_guard lock(node_keys_mutex_);
  // A commit that does not follow the last one remembered (none should) starts the record afresh.
  if (!node_keys_.empty() && node_keys_.back().state + 1 != state) {
    node_keys_.clear();
    node_key_count_ = 0;
  }
  node_key_count_ += keys.size();
  node_keys_.push_back(CommitNodeKeys{state, std::move(keys)});
  while ((node_key_count_ > kRememberedNodeKeys || node_keys_.size() > kRememberedCommits) && !node_keys_.empty()) {
    node_key_count_ -= node_keys_.front().keys.size();
    node_keys_.pop_front();
  }
}

std::vector<Database::Job*> Database::take_group() {
  std::vector<Job*> group;
  while (!queue_.empty() && group.size() < kMaxGroup) {
    Job* j = queue_.front();
    queue_.pop_front();
    if (j->finish) --queued_async_;
    group.push_back(j);
  }
  return group;
}

void Database::finish_group(std::unique_lock<std::mutex>& lock, const std::vector<Job*>& group) {
  std::vector<std::unique_ptr<Job>> awaited;
  for (Job* j : group) {
    // A caller of `submit` may return (and drop its job) as soon as it sees `done`.
    if (j->finish) awaited.emplace_back(j);
    j->done = true;
  }
  queue_cv_.notify_all();
  lock.unlock();
  for (auto& j : awaited) j->finish();
}

void Database::submit(Job& job) {
  std::unique_lock lock(queue_mutex_);
  queue_.push_back(&job);
  while (!job.done) {
    if (leading_) {
      queue_cv_.wait(lock);
      continue;
    }
    leading_ = true;
    std::vector<Job*> group = take_group();
    lock.unlock();
    run_group(group);
    lock.lock();
    leading_ = false;
    finish_group(lock, group);
    lock.lock();
  }
  // Awaited writes have no caller of their own to run their group.
  if (!leading_ && queued_async_ > 0) start_leader(lock);
}

void Database::submit_async(std::unique_ptr<Job> job) {
  std::unique_lock lock(queue_mutex_);
  queue_.push_back(job.release());
  ++queued_async_;
  if (!leading_) start_leader(lock);
}

void Database::start_leader(std::unique_lock<std::mutex>& lock) {
  if (leader_queued_) return;
  leader_queued_ = true;
  lock.unlock();
  runtime::Runtime::current().blocking_pool().submit([gate = gate_] {
    std::lock_guard hold(gate->mutex);
    if (gate->db) gate->db->lead();
  });
}

void Database::lead() {
  std::unique_lock lock(queue_mutex_);
  leader_queued_ = false;
  // A caller of `write` took the lead while this waited for a thread (and hands what it leaves
  // to a new leader), or ran every queued write.
  if (leading_ || queue_.empty()) return;
  leading_ = true;
  for (;;) {
    // The threads that submit awaited writes may share this one's CPU. Those ready to run go
    // first, so that the writes they are about to submit join the group instead of each waiting
    // for a commit of its own: on a busy CPU the leader would otherwise take only the write or two
    // that woke it, and a durable commit costs far more than a write. On an idle CPU the yield
    // returns at once.
    lock.unlock();
    ::sched_yield();
    lock.lock();
    std::vector<Job*> group = take_group();
    lock.unlock();
    run_group(group);
    lock.lock();
    // The last group's callers may close the database once they are finished: the leader lets go
    // before it finishes them, and touches nothing of it afterwards.
    const bool last = queue_.empty();
    if (last) leading_ = false;
    finish_group(lock, group);
    if (last) return;
    lock.lock();
  }
}

void Database::run_group(const std::vector<Job*>& group) {
  std::vector<Job*> jobs = group;
  auto fail_all = [&](const ControlStoreError& e, bool merged_only) {
    for (Job* j : jobs) {
      if (!merged_only || j->merged) j->fail(e);
    }
  };
  for (;;) {
    map_full_ = false;
    // A write whose changes are in the group's transaction although it did not succeed with its
    // commit.
    bool tainted = false;
    for (Job* j : jobs) j->merged = false;
    group_node_keys_.clear();
    std::shared_lock resize_lock(resize_mutex_);
    MDB_txn* parent = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &parent);
    if (rc != MDB_SUCCESS) return fail_all(engine_error(Kind::EngineTransaction, rc), false);
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
      Job* j = *it;
      running_ = j;
      bool ok = false;
      Txn txn(*this, parent, state_number_ + 1);
      try {
        ok = j->run(txn);
      } catch (const std::exception& e) {
        j->fail(ControlStoreError::engine(Kind::EngineTransaction,
                                          fmt::format("write failed: {}", e.what())));
      } catch (...) {
        j->fail(ControlStoreError::engine(Kind::EngineTransaction, "write failed"));
      }
      running_ = nullptr;
      if (map_full_) break;
      if (j->merged ? !ok : txn.touched_) {
        // Its result stands; the group goes without its changes.
        jobs.erase(it);
        tainted = true;
        break;
      }
    }
    if (!map_full_ && !tainted) {
      const std::uint64_t committed = mdb_txn_id(parent);
      rc = mdb_txn_commit(parent);
      if (rc == MDB_SUCCESS) {
        remember_node_keys(committed, std::move(group_node_keys_));
        group_node_keys_.clear();
        return;
      }
      // Whatever the writes of this group left in memory no longer matches the tables.
      ++state_number_;
      if (rc != MDB_MAP_FULL) return fail_all(engine_error(Kind::EngineCommit, rc), true);
    } else {
      mdb_txn_abort(parent);
      ++state_number_;
    }
    if (tainted) {
      if (jobs.empty()) return;
      continue;
    }
    resize_lock.unlock();
    if (auto grown = grow(); !grown) return fail_all(grown.error(), false);
  }
}

ControlStoreError Database::worker_thread_refusal() {
  return ControlStoreError::engine(
      Kind::EngineTransaction,
      "write transaction refused on an async worker thread; store writes run on the blocking pool");
}

std::expected<void, ControlStoreError> Database::grow() {
  // No transaction of this process may be live while the map changes.
  std::unique_lock lock(resize_mutex_);
  std::size_t next = map_bytes_ * 2;
  int rc = mdb_env_set_mapsize(env_, next);
  if (rc != MDB_SUCCESS) return std::unexpected(engine_error(Kind::EngineStorage, rc));
  map_bytes_ = next;
  return {};
}

}  // namespace trovane::mesh::store
