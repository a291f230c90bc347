#include "mesh/control/spares.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/idle_caches.hpp"

namespace trovane::mesh::control {
namespace {

using Pool = Spares<std::string, 2>;

// A value that comes back from the pool keeps its contents as they were left; a new one is empty.
std::string take_contents(Pool& pool) { return *pool.take(); }

void hand_out_and_release(Pool& pool, std::string contents) {
  auto value = pool.take();
  *value = std::move(contents);
  auto shared = pool.hand_out(std::move(value));
  shared.reset();
}

TEST(Spares, ReleasedValuesComeBackWithTheirContents) {
  Pool pool;
  hand_out_and_release(pool, "first build");
  EXPECT_EQ(take_contents(pool), "first build");
  EXPECT_EQ(take_contents(pool), "") << "the pool held one value";
}

TEST(Spares, KeepsAtMostItsCapacity) {
  Pool pool;
  auto a = pool.hand_out(pool.take());
  auto b = pool.hand_out(pool.take());
  auto c = pool.hand_out(std::make_unique<std::string>("third"));
  a.reset();
  b.reset();
  c.reset();  // the pool is full: freed
  EXPECT_NE(take_contents(pool), "third");
  EXPECT_NE(take_contents(pool), "third");
  EXPECT_EQ(take_contents(pool), "");
}

// What the pool keeps stays while builds draw on it and goes once they stopped; whatever comes back
// later is kept again, and the next build after the release makes a new value.
TEST(Spares, IdlePoolLetsGoOfItsValues) {
  struct Case {
    std::string name;
    bool take_between;  // a build took a value between the two asks
    bool kept;
  };
  const Case cases[] = {
      {"a pool drawn on since the last ask keeps its values", true, true},
      {"a pool nobody drew on frees them", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool;
    hand_out_and_release(pool, "built");
    runtime::release_idle_caches();  // the take above counts for this ask
    if (c.take_between) hand_out_and_release(pool, "built");
    runtime::release_idle_caches();
    EXPECT_EQ(take_contents(pool), c.kept ? "built" : "");
  }
}

TEST(Spares, ValueReleasedAfterAnIdleReleaseIsKeptAgain) {
  Pool pool;
  auto value = pool.take();
  *value = "late";
  auto held = pool.hand_out(std::move(value));
  runtime::release_idle_caches();
  runtime::release_idle_caches();  // idle: nothing kept to free, the held value is not the pool's
  held.reset();
  EXPECT_EQ(take_contents(pool), "late");
}

TEST(Spares, ValuesReleasedAfterThePoolIsGoneAreFreed) {
  auto pool = std::make_unique<Pool>();
  auto held = pool->hand_out(std::make_unique<std::string>("outlives its pool"));
  pool.reset();
  runtime::release_idle_caches();  // the gone pool is no longer asked
  held.reset();
  SUCCEED();
}

}  // namespace
}  // namespace trovane::mesh::control
