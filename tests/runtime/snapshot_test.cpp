/*
 * Tests Snapshot, a cell whose load returns a handle to the current value, holding a
 * default-constructed value when it starts empty. A store publishes a new value without touching
 * handles already loaded, and concurrent readers must see each stored value whole and in store
 * order.
 */
#include "runtime/snapshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace trovane::runtime {
namespace {

struct Pair {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
};

TEST(Snapshot, HoldsADefaultValueThenEachStoredValue) {
  Snapshot<std::string> cell;
  ASSERT_NE(cell.load(), nullptr);
  EXPECT_EQ(*cell.load(), "");

  Snapshot<std::string> filled(std::string("first"));
  auto kept = filled.load();
  filled.store("second");
  EXPECT_EQ(*filled.load(), "second");
  EXPECT_EQ(*kept, "first") << "a reader keeps the value it loaded";
  // Each store produces a new handle, so it never compares equal to the one loaded before.
  EXPECT_NE(filled.load(), kept);
}

TEST(Snapshot, ReadersNeverSeeAMixOfTwoValues) {
  Snapshot<Pair> cell;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      std::uint64_t last = 0;
      while (!done.load()) {
        auto v = cell.load();
        // Counted as torn when the halves differ, meaning parts of two stores were mixed, or when
        // a goes backwards, meaning an older value was seen after a newer one.
        if (v->a != v->b || v->a < last) torn.fetch_add(1);
        last = v->a;
      }
    });
  }
  for (std::uint64_t i = 1; i <= 20000; ++i) cell.store(Pair{i, i});
  done.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(cell.load()->a, 20000u);
}

}  // namespace
}  // namespace trovane::runtime
