#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "mesh/store/database_async.hpp"
#include "mesh/store/store_support.hpp"
#include "runtime/runtime.hpp"
#include "support/binary.hpp"

namespace trovane::mesh::store {
namespace {

using namespace testing;

TEST(StoreDatabase, FullMapGrowsAndTheWriteIsRunAgain) {
  trovane::testing::TempDir tmp;
  auto path = tmp.path() / "small.lmdb";
  { std::ofstream(path).close(); }
  auto db = Database::open(path, 64 * 1024);
  ASSERT_TRUE(db) << db.error().message();
  std::size_t before = (*db)->map_bytes();
  int runs = 0;
  auto r = (*db)->write([&](Txn& txn) -> std::expected<void, ControlStoreError> {
    ++runs;
    if (auto ok = (*db)->open_tables(txn); !ok) return ok;
    for (int i = 0; i < 2000; ++i) {
      if (auto ok = txn.put(Table::Nodes, fmt::format("key-{:05}", i), std::string(1000, 'v')); !ok) {
        return ok;
      }
    }
    return txn.commit();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GT(runs, 1);
  EXPECT_GT((*db)->map_bytes(), before);
  auto txn = (*db)->begin_read();
  ASSERT_TRUE(txn);
  int count = 0;
  ASSERT_TRUE(txn->for_each(Table::Nodes, [&](auto, auto) { return ++count, true; }));
  EXPECT_EQ(count, 2000);
}

// A raw database with its tables, for writes that are not store operations.
std::shared_ptr<Database> open_raw(const std::filesystem::path& path) {
  { std::ofstream(path).close(); }
  auto db = Database::open(path);
  EXPECT_TRUE(db) << db.error().message();
  auto tables = (*db)->write([&](Txn& txn) -> std::expected<void, ControlStoreError> {
    if (auto ok = (*db)->open_tables(txn); !ok) return ok;
    return txn.commit();
  });
  EXPECT_TRUE(tables) << tables.error().message();
  return *db;
}

bool has_key(Database& db, std::string_view key) {
  auto txn = db.begin_read();
  EXPECT_TRUE(txn);
  auto value = txn->get(Table::Nodes, key);
  EXPECT_TRUE(value);
  return value && value->has_value();
}

// A reader learns which node records were written since a state it read, from the commits the
// database remembers: every key put or deleted in the nodes table once, in key order, nothing of
// other tables; and nothing at all once the commits it asks about are forgotten or are not of its
// database.
TEST(StoreDatabase, TellsWhichNodeRecordsCommitsWroteWhileItRemembersThem) {
  trovane::testing::TempDir tmp;
  auto db = open_raw(tmp.path() / "raw.lmdb");
  auto write = [&](const std::function<std::expected<void, ControlStoreError>(Txn&)>& f) {
    auto done = db->write([&](Txn& txn) -> std::expected<void, ControlStoreError> {
      if (auto ok = f(txn); !ok) return ok;
      return txn.commit();
    });
    ASSERT_TRUE(done) << done.error().message();
  };
  auto state = [&] { return db->begin_read()->id(); };
  const std::uint64_t start = state();
  write([](Txn& txn) -> std::expected<void, ControlStoreError> {
    if (auto ok = txn.put(Table::Nodes, "node-b", "1"); !ok) return ok;
    if (auto ok = txn.put(Table::IpIndex, "ip", "node-b"); !ok) return ok;
    return txn.put(Table::Nodes, "node-a", "1");
  });
  const std::uint64_t middle = state();
  write([](Txn& txn) -> std::expected<void, ControlStoreError> {
    if (auto ok = txn.put(Table::Metadata, "counter", "2"); !ok) return ok;
    return {};
  });
  write([](Txn& txn) -> std::expected<void, ControlStoreError> {
    if (auto gone = txn.del(Table::Nodes, "node-b"); !gone) return std::unexpected(gone.error());
    return txn.put(Table::Nodes, "node-c", "1");
  });
  auto txn = db->begin_read();
  ASSERT_TRUE(txn);
  using Keys = std::optional<std::vector<std::string>>;
  EXPECT_EQ(db->node_keys_written(start, *txn), (Keys{{"node-a", "node-b", "node-c"}}));
  EXPECT_EQ(db->node_keys_written(middle, *txn), (Keys{{"node-b", "node-c"}}));
  EXPECT_EQ(db->node_keys_written(txn->id(), *txn), (Keys{std::vector<std::string>{}}));
  EXPECT_EQ(db->node_keys_written(txn->id() + 1, *txn), std::nullopt);

  write([](Txn& txn) -> std::expected<void, ControlStoreError> {
    for (int i = 0; i < 5000; ++i) {
      if (auto ok = txn.put(Table::Nodes, fmt::format("many-{:05}", i), "1"); !ok) return ok;
    }
    return {};
  });
  auto later = db->begin_read();
  ASSERT_TRUE(later);
  EXPECT_EQ(db->node_keys_written(start, *later), std::nullopt);
  auto other = open_raw(tmp.path() / "other.lmdb");
  EXPECT_NE(other->serial(), db->serial());
  EXPECT_EQ(other->node_keys_written(start, *later), std::nullopt);
}

// Commits that write no node record are remembered too, so that a reader can tell them from
// commits it missed, but not without end: a server commits for every join code it issues, and the
// record of such commits would otherwise grow for as long as it runs. Once more commits than the
// database keeps have passed, a reader of an old state walks the table; a recent state is answered.
TEST(StoreDatabase, ForgetsOldCommitsThatWroteNoNodeRecord) {
  trovane::testing::TempDir tmp;
  auto db = open_raw(tmp.path() / "raw.lmdb");
  auto state = [&] { return db->begin_read()->id(); };
  auto write_counter = [&](int i) {
    auto done = db->write([&](Txn& txn) -> std::expected<void, ControlStoreError> {
      if (auto ok = txn.put(Table::Metadata, "counter", std::to_string(i)); !ok) return ok;
      return txn.commit();
    });
    ASSERT_TRUE(done) << done.error().message();
  };
  auto node = db->write([&](Txn& txn) -> std::expected<void, ControlStoreError> {
    if (auto ok = txn.put(Table::Nodes, "node-a", "1"); !ok) return ok;
    return txn.commit();
  });
  ASSERT_TRUE(node) << node.error().message();
  const std::uint64_t start = state();
  using Keys = std::optional<std::vector<std::string>>;
  write_counter(0);
  {
    auto txn = db->begin_read();
    ASSERT_TRUE(txn);
    EXPECT_EQ(db->node_keys_written(start - 1, *txn), (Keys{{"node-a"}}));
    EXPECT_EQ(db->node_keys_written(start, *txn), (Keys{std::vector<std::string>{}}));
  }

  for (std::size_t i = 1; i <= Database::kRememberedCommits; ++i) write_counter(static_cast<int>(i));
  const std::uint64_t recent = state();
  write_counter(-1);
  auto later = db->begin_read();
  ASSERT_TRUE(later);
  EXPECT_EQ(db->node_keys_written(start, *later), std::nullopt);
  EXPECT_EQ(db->node_keys_written(recent, *later), (Keys{std::vector<std::string>{}}));
}

// An entry reserved and then filled in holds what was written into it, whether it is new, replaces
// a committed one or one written earlier in the same transaction, small or spilling over pages of
// its own, growing or shrinking.
TEST(StoreDatabase, ReservedEntryHoldsWhatWasWrittenIntoIt) {
  trovane::testing::TempDir tmp;
  auto db = open_raw(tmp.path() / "raw.lmdb");
  auto fill = [](Txn& txn, std::size_t size, char c) -> std::expected<void, ControlStoreError> {
    auto bytes = txn.put_reserved(Table::Nodes, "k", size);
    if (!bytes) return std::unexpected(bytes.error());
    EXPECT_EQ(bytes->size(), size);
    std::fill(bytes->begin(), bytes->end(), c);
    return {};
  };
  const std::vector<std::size_t> sizes = {10, 10, 3000, 9000, 9000, 14000, 5000, 20, 0};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    const char c = static_cast<char>('a' + i);
    auto r = db->write([&](Txn& txn) -> std::expected<void, ControlStoreError> {
      // Written once before in the same transaction, then again.
      if (auto ok = fill(txn, sizes[i] / 2 + 1, 'x'); !ok) return ok;
      if (auto ok = fill(txn, sizes[i], c); !ok) return ok;
      return txn.commit();
    });
    ASSERT_TRUE(r) << r.error().message();
    auto txn = db->begin_read();
    ASSERT_TRUE(txn);
    auto value = txn->get(Table::Nodes, "k");
    ASSERT_TRUE(value && *value);
    EXPECT_EQ(**value, std::string(sizes[i], c));
  }
}

// How a write ends after it has put its entry and (but for the first two) committed its part.
enum class Ending { FailsBeforeCommit, SucceedsWithoutCommit, Succeeds, FailsAfterCommit, ThrowsAfterCommit, ThrowsOther };

std::expected<void, ControlStoreError> put_and_end(Txn& txn, std::string_view key, Ending ending) {
  if (auto ok = txn.put(Table::Nodes, key, "v"); !ok) return ok;
  if (ending == Ending::FailsBeforeCommit) return std::unexpected(ControlStoreError::corrupted("refused before commit"));
  if (ending == Ending::SucceedsWithoutCommit) return {};
  if (auto ok = txn.commit(); !ok) return ok;
  switch (ending) {
    case Ending::FailsAfterCommit: return std::unexpected(ControlStoreError::corrupted("refused after commit"));
    case Ending::ThrowsAfterCommit: throw std::runtime_error("thrown after commit");
    case Ending::ThrowsOther: throw 7;
    default: return {};
  }
}

// A write that fails after committing its part (by its result or by throwing) or before it gets
// its failure, and none of its writes reach the file; the next write goes through.
TEST(StoreDatabase, WriteThatFailsAfterItsCommitLeavesNothing) {
  struct Case {
    Ending ending;
    std::string error;
  };
  const Case cases[] = {
      {Ending::FailsBeforeCommit, "state corrupted: refused before commit"},
      {Ending::FailsAfterCommit, "state corrupted: refused after commit"},
      {Ending::ThrowsAfterCommit, "lmdb transaction error: write failed: thrown after commit"},
      {Ending::ThrowsOther, "lmdb transaction error: write failed"},
  };
  trovane::testing::TempDir tmp;
  auto db = open_raw(tmp.path() / "raw.lmdb");
  runtime::Runtime rt(1, 1);
  for (const bool awaited : {false, true}) {
    // The same write, called or awaited on an async worker.
    auto write = [&](std::string key, Ending ending) {
      auto f = [key, ending](Txn& txn) { return put_and_end(txn, key, ending); };
      if (!awaited) return db->write(f);
      return rt.block_on([](Database& db, decltype(f) f) -> boost::asio::awaitable<std::expected<void, ControlStoreError>> {
        auto op = db.async_write(std::move(f));
        co_return co_await std::move(op);
      }(*db, f));
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.error + (awaited ? " (awaited)" : ""));
      auto r = write("failed", c.ending);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_FALSE(has_key(*db, "failed"));
      ASSERT_TRUE(write(awaited ? "next-awaited" : "next", Ending::Succeeds));
      EXPECT_TRUE(has_key(*db, awaited ? "next-awaited" : "next"));
    }
  }
}

// Many writers at once, so that writes share groups: a write that fails after committing its
// part, or ends without committing it, takes nothing of the others with it, and leaves nothing of
// its own.
TEST(StoreDatabase, GroupedWriteThatFailsAfterItsCommitLeavesTheOthers) {
  trovane::testing::TempDir tmp;
  auto db = open_raw(tmp.path() / "raw.lmdb");
  constexpr int kThreads = 8, kWrites = 40;
  auto ending_of = [](int t, int i) {
    static constexpr Ending kEndings[] = {Ending::Succeeds,          Ending::FailsAfterCommit,
                                          Ending::Succeeds,          Ending::ThrowsAfterCommit,
                                          Ending::FailsBeforeCommit, Ending::SucceedsWithoutCommit};
    return kEndings[(t + i) % std::size(kEndings)];
  };
  auto succeeds = [](Ending e) { return e == Ending::Succeeds || e == Ending::SucceedsWithoutCommit; };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        auto key = fmt::format("{}-{}", t, i);
        auto r = db->write([&](Txn& txn) { return put_and_end(txn, key, ending_of(t, i)); });
        if (r.has_value() != succeeds(ending_of(t, i))) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_EQ(has_key(*db, fmt::format("{}-{}", t, i)), ending_of(t, i) == Ending::Succeeds)
          << t << "-" << i;
    }
  }
}

// Awaited writes from many coroutines alongside threads that call `write`, so that groups mix
// both and leadership passes between a calling thread and the blocking pool: every write gets its
// own result, whatever led its group, and none is left waiting. The pool has a single thread: a
// write that held a thread while it waited for its group would stall the others.
TEST(StoreDatabase, AwaitedAndCalledWritesShareGroups) {
  trovane::testing::TempDir tmp;
  auto db = open_raw(tmp.path() / "raw.lmdb");
  constexpr int kCoroutines = 64, kThreads = 4, kWrites = 20;
  auto ending_of = [](int i) {
    static constexpr Ending kEndings[] = {Ending::Succeeds, Ending::FailsAfterCommit, Ending::Succeeds,
                                          Ending::ThrowsAfterCommit, Ending::FailsBeforeCommit};
    return kEndings[i % std::size(kEndings)];
  };
  std::atomic<int> wrong{0};
  runtime::Runtime rt(2, 1);
  std::promise<void> all_awaited;
  std::atomic<int> awaiting{kCoroutines};
  for (int c = 0; c < kCoroutines; ++c) {
    boost::asio::co_spawn(
        rt.executor(),
        [&, c]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < kWrites; ++i) {
            auto key = fmt::format("a{}-{}", c, i);
            const Ending ending = ending_of(c + i);
            auto op = db->async_write([&](Txn& txn) { return put_and_end(txn, key, ending); });
            auto r = co_await std::move(op);
            if (r.has_value() != (ending == Ending::Succeeds)) ++wrong;
          }
        },
        [&](std::exception_ptr) {
          if (--awaiting == 0) all_awaited.set_value();
        });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        auto r = db->write([&](Txn& txn) { return put_and_end(txn, fmt::format("c{}-{}", t, i), ending_of(t + i)); });
        if (r.has_value() != (ending_of(t + i) == Ending::Succeeds)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(all_awaited.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << awaiting << " coroutines still waiting for their writes";
  EXPECT_EQ(wrong, 0);
  for (int c = 0; c < kCoroutines; ++c) {
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_EQ(has_key(*db, fmt::format("a{}-{}", c, i)), ending_of(c + i) == Ending::Succeeds) << c << "-" << i;
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_EQ(has_key(*db, fmt::format("c{}-{}", t, i)), ending_of(t + i) == Ending::Succeeds) << t << "-" << i;
    }
  }
}

// A write awaited while a calling thread leads a group is queued behind it; once that thread has
// its own result, the awaited write still needs a leader, which no caller of `write` provides.
TEST(StoreDatabase, WriteAwaitedWhileACallerLeadsIsNotLeftWaiting) {
  trovane::testing::TempDir tmp;
  auto db = open_raw(tmp.path() / "raw.lmdb");
  runtime::Runtime rt(1, 1);
  std::promise<void> awaiting, awaited;
  std::promise<std::expected<void, ControlStoreError>> result;
  auto called = db->write([&](Txn& txn) {
    boost::asio::co_spawn(
        rt.executor(),
        [&]() -> boost::asio::awaitable<void> {
          auto op = db->async_write([](Txn& txn) { return put_and_end(txn, "awaited", Ending::Succeeds); });
          awaiting.set_value();
          result.set_value(co_await std::move(op));
        },
        [&](std::exception_ptr) { awaited.set_value(); });
    awaiting.get_future().wait();
    // The one worker runs the coroutine on until it is suspended in its write, then this.
    std::promise<void> queued;
    boost::asio::post(rt.executor(), [&] { queued.set_value(); });
    queued.get_future().wait();
    return put_and_end(txn, "called", Ending::Succeeds);
  });
  ASSERT_TRUE(called);
  ASSERT_EQ(awaited.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the awaited write was left without a leader";
  EXPECT_TRUE(result.get_future().get());
  EXPECT_TRUE(has_key(*db, "called"));
  EXPECT_TRUE(has_key(*db, "awaited"));
}

// A write called on the blocking pool's last free thread while an awaited write's pool leader
// waits for a thread: the caller runs the groups itself, or it waits for a leader that never runs
// and every later write waits behind it. The database is closed before that leader starts, which
// then finds nothing to run.
TEST(StoreDatabase, WriteCalledWhileThePoolLeaderWaitsForAThreadRunsItself) {
  trovane::testing::TempDir tmp;
  struct Shared {
    std::shared_ptr<Database> db;
    std::promise<void> awaiting;
    std::promise<std::expected<void, ControlStoreError>> awaited;
    std::promise<std::expected<void, ControlStoreError>> called;
    bool both_stored = false;
  };
  auto shared = std::make_shared<Shared>();
  shared->db = open_raw(tmp.path() / "raw.lmdb");
  auto awaited = shared->awaited.get_future().share();
  // Left behind, not joined, if the write hangs: the test fails instead of hanging.
  auto* rt = new runtime::Runtime(1, 1);
  rt->blocking_pool().submit([shared, rt, awaited] {
    boost::asio::co_spawn(
        rt->executor(),
        [shared]() -> boost::asio::awaitable<void> {
          auto op = shared->db->async_write([](Txn& txn) { return put_and_end(txn, "awaited", Ending::Succeeds); });
          shared->awaiting.set_value();
          shared->awaited.set_value(co_await std::move(op));
        },
        boost::asio::detached);
    shared->awaiting.get_future().wait();
    // The one worker runs the coroutine on until it is suspended in its write, then this.
    std::promise<void> queued;
    boost::asio::post(rt->executor(), [&] { queued.set_value(); });
    queued.get_future().wait();
    auto called = shared->db->write([](Txn& txn) { return put_and_end(txn, "called", Ending::Succeeds); });
    if (awaited.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
      shared->both_stored = has_key(*shared->db, "called") && has_key(*shared->db, "awaited");
      shared->db.reset();
    }
    shared->called.set_value(std::move(called));
  });
  auto called = shared->called.get_future();
  if (called.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the called write waited for a leader that had no thread to run on";
    return;
  }
  EXPECT_TRUE(called.get());
  ASSERT_EQ(awaited.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the awaited write never ran";
  EXPECT_TRUE(awaited.get());
  delete rt;
  EXPECT_TRUE(shared->both_stored);
}

// Joins from several threads at once, with readers alongside: one writer at a time means no
// address or name is handed out twice, and the store stays whole.
TEST(StoreDatabase, ConcurrentJoinsAndReads) {
  StoreFixture f;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        auto seed = static_cast<std::uint8_t>(1 + t * 15 + i);
        if (!f.join(seed, fmt::format("node-{}", seed))) ++failures;
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      if (!f.store().list_nodes() || !f.store().read_epochs()) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  auto nodes = f.store().list_nodes();
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 60u);
  std::set<std::uint32_t> ips;
  for (const auto& n : *nodes) ips.insert(n.mesh_ip);
  EXPECT_EQ(ips.size(), 60u);
  EXPECT_EQ(f.reopen().last_peer_map_epoch, 61u);
}

// Writes of several threads share durable commits; each still stands or falls on its own: a
// join refused for a taken name leaves the joins committed with it untouched.
TEST(StoreDatabase, GroupedWritesSucceedOrFailEachOnItsOwn) {
  StoreFixture f;
  f.request().control_address_pool = Ipv4Network{10u << 24, 16};
  f.reopen();
  ASSERT_TRUE(f.join(200, "taken"));
  std::atomic<int> refused{0}, other_failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        auto seed = static_cast<std::uint8_t>(1 + t * 12 + i);
        bool clash = i % 4 == 3;
        auto r = f.join(seed, clash ? std::string("taken") : fmt::format("node-{}", seed));
        if (clash && !r && r.error().kind == ControlStoreError::Kind::NodeNameTaken) {
          ++refused;
        } else if (clash || !r) {
          ++other_failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused, 24);
  EXPECT_EQ(other_failures, 0);
  auto nodes = f.store().list_nodes();
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->size(), 1u + 72u);
  std::set<std::uint32_t> ips;
  for (const auto& n : *nodes) ips.insert(n.mesh_ip);
  EXPECT_EQ(ips.size(), nodes->size());
  EXPECT_EQ(f.reopen().last_peer_map_epoch, 1u + 73u);
}

// A durable commit must not stall an async worker: a write begun there is refused and nothing is
// written, the same write through the blocking pool goes through, and reads stay allowed.
TEST(StoreDatabase, WritesRunOnTheBlockingPoolOnly) {
  StoreFixture f;
  ASSERT_TRUE(f.join(1, "node-a"));
  auto before = *f.store().read_epochs();
  runtime::Runtime rt(1, 1);
  namespace asio = boost::asio;
  auto [on_worker, off_worker, read] = rt.block_on(
      [](ControlStore& store) -> asio::awaitable<std::tuple<std::string, bool, bool>> {
        auto id = test_node(1).id;
        auto refused = store.disable_node(id, "from a worker", 10);
        auto pooled = co_await runtime::spawn_blocking([&] { return store.disable_node(id, "pooled", 20); });
        auto node = store.get_node(id);
        co_return std::tuple{refused ? std::string("accepted") : refused.error().message(),
                             pooled && pooled->has_value(), node && node->has_value()};
      }(f.store()));
  EXPECT_EQ(on_worker,
            "lmdb transaction error: write transaction refused on an async worker thread; store "
            "writes run on the blocking pool");
  EXPECT_TRUE(off_worker);
  EXPECT_TRUE(read);
  EXPECT_EQ(f.node(1).disabled_reason, "pooled");
  EXPECT_EQ(f.reopen().last_peer_map_epoch, before.last_peer_map_epoch + 1);
}

}  // namespace
}  // namespace trovane::mesh::store
