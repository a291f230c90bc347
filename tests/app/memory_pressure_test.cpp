#include <gtest/gtest.h>

#include <atomic>

#include "app/memory_pressure.hpp"

namespace trovane::app {
namespace {

using L = MemoryPressureLevel;
constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t GiB = 1024 * MiB;

TEST(MemoryPressureLevel, EntersAtTheThresholdAndLeavesBelowFifteenSixteenths) {
  struct Case {
    const char* name;
    MemoryPressureSettings settings;
    std::uint64_t live;
    L previous;
    L expected;
  };
  const MemoryPressureSettings warn_only{512 * MiB, 0, 0, 5000};
  const MemoryPressureSettings three{1 * GiB, 2 * GiB, 3 * GiB, 5000};
  const Case cases[] = {
      {"below warning", warn_only, 512 * MiB - 1, L::Normal, L::Normal},
      {"at warning", warn_only, 512 * MiB, L::Normal, L::Warning},
      {"inside the band stays", warn_only, 510'000'000, L::Warning, L::Warning},
      {"at the exit point stays", warn_only, 503'316'480, L::Warning, L::Warning},
      {"below the exit point leaves", warn_only, 503'316'479, L::Warning, L::Normal},
      {"jump straight to emergency", three, 3 * GiB + 100 * MiB, L::Normal, L::Emergency},
      {"emergency band holds above 3 GiB - 192 MiB", three, 3 * GiB - 100 * MiB, L::Emergency, L::Emergency},
      {"fall from emergency lands on the raw level", three, GiB + GiB / 2, L::Emergency, L::Warning},
      {"rising is never delayed", three, 2 * GiB, L::Warning, L::Critical},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_memory_pressure_level(c.settings, c.live, c.previous), c.expected);
  }
}

TEST(MemoryPressureMonitor, WaitsTheIntervalAtMostASecondUnderHighPressureAndNeverWrapsIntoThePast) {
  using std::chrono::milliseconds;
  struct Case {
    std::uint64_t interval_ms;
    L level;
    milliseconds expected;
  };
  const Case cases[] = {
      {5000, L::Normal, milliseconds(5000)},   {5000, L::Warning, milliseconds(5000)},
      {5000, L::Critical, milliseconds(1000)}, {500, L::Emergency, milliseconds(500)},
      {UINT64_MAX, L::Critical, milliseconds(1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval_ms);
    EXPECT_EQ(memory_pressure_wait(c.interval_ms, c.level), c.expected);
  }
  // A huge configured interval stays a long wait; converted for a timer it must not overflow.
  auto longest = memory_pressure_wait(UINT64_MAX, L::Normal);
  EXPECT_GT(longest, std::chrono::hours(24 * 365));
  EXPECT_GT(std::chrono::steady_clock::now() + longest, std::chrono::steady_clock::now());
}

TEST(MemoryPressureMonitor, PublishesLevelsAndEndsWhenSuperseded) {
  runtime::Runtime rt(2, 2);
  std::atomic<std::uint64_t> live{0};
  auto rx = pressure_level_channel().subscribe();
  runtime::ShutdownToken token;
  auto task = start_memory_pressure_monitor(rt.executor(), {1000, 0, 0, 100}, token, [&] { return live.load(); });

  live = 5000;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    while (rx.borrow() != L::Warning) co_await rx.changed();
  }());
  EXPECT_EQ(pressure_level_channel().borrow(), L::Warning);

  bump_memory_pressure_generation();  // a later start or a shutdown supersedes this monitor
  auto exit = rt.block_on(task.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->kind, runtime::TaskExit::Kind::Finished);
  EXPECT_EQ(pressure_level_channel().borrow(), L::Normal) << "the raise publishes normal";
}

TEST(MemoryPressureMonitor, StopsWhenItsTokenIsCancelled) {
  runtime::Runtime rt(2, 2);
  runtime::ShutdownToken token;
  auto task = start_memory_pressure_monitor(rt.executor(), {1, 0, 0, 60'000}, token.child());
  token.cancel();
  auto exit = rt.block_on(task.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->kind, runtime::TaskExit::Kind::Finished);
}

}  // namespace
}  // namespace trovane::app
