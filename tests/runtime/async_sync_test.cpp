/*
 * Tests AsyncMutex and Notifier on a single-threaded io_context that is polled by hand. Each test
 * spawns coroutines, calls settle so that every one runs until it parks, changes the lock or the
 * notifier, settles again and then checks who ran. The cases cover handing the lock on in arrival
 * order, cancelled waiters leaving the mutex queue, the single pending permit of notify_one, and
 * notify_all waking only the current waiters.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/notifier.hpp"

namespace trovane::runtime {
namespace {

namespace asio = boost::asio;

// One thread, driven step by step: after `settle()` every task has run as far as it can, so a
// task that is still waiting is parked, not merely slow.
class AsyncSync : public ::testing::Test {
 protected:
  void settle() {
    ctx.restart();
    ctx.poll();
  }
  template <typename F>
  void spawn(F f) {
    asio::co_spawn(ctx, std::move(f), asio::detached);
  }
  template <typename F>
  void spawn_cancellable(asio::cancellation_signal& signal, F f) {
    // Binding the signal's slot lets a test emit terminal cancellation into the coroutine's
    // current wait.
    asio::co_spawn(ctx, std::move(f), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  }
  asio::io_context ctx;
};

TEST_F(AsyncSync, MutexHandsTheLockToWaitersInArrivalOrder) {
  AsyncMutex mutex;
  std::vector<std::string> log;
  std::optional<AsyncMutex::Guard> first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock()) << "a held lock is not free";
  // The name is a std::string so that the by-value capture gives each coroutine its own copy.
  for (std::string name : {"a", "b", "c"}) {
    spawn([&, name]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      EXPECT_TRUE(guard && guard->owns_lock());
      log.push_back(name + "+");
      // The post suspends the holder and lets the other waiters run. Their entries still appear in
      // pairs, which shows that none of them got in while the lock was held.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // a suspension while held
      log.push_back(name + "-");
    });
  }
  settle();
  // All three are queued behind `first`, so nothing has run yet.
  EXPECT_TRUE(log.empty());
  first.reset();
  settle();
  // Releasing `first` hands the lock to "a", and each release passes it to the next waiter in
  // order.
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST_F(AsyncSync, CancelledMutexWaiterLeavesTheQueueAndNeverHoldsTheLock) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  asio::cancellation_signal cancel;
  std::optional<bool> cancelled_got_lock;
  bool second_got_lock = false;
  spawn_cancellable(cancel, [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    // A cancelled lock() yields an empty optional instead of a guard.
    cancelled_got_lock = guard.has_value();
  });
  spawn([&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    second_got_lock = guard.has_value();
  });
  settle();
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  ASSERT_TRUE(cancelled_got_lock);
  EXPECT_FALSE(*cancelled_got_lock);
  // The second waiter still queues behind `held`, so removing the cancelled one must not grant it
  // the lock.
  EXPECT_FALSE(second_got_lock);
  held.reset();
  settle();
  EXPECT_TRUE(second_got_lock);
  EXPECT_FALSE(mutex.is_locked());
}

TEST_F(AsyncSync, MutexHandedToAWaiterCancelledInTheSameTurnPassesOn) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  asio::cancellation_signal cancel;
  bool second_got_lock = false;
  spawn_cancellable(cancel, [&]() -> asio::awaitable<void> { (void)co_await mutex.lock(); });
  spawn([&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    second_got_lock = guard.has_value();
  });
  settle();
  held.reset();  // the first waiter now owns the lock but has not run yet
  // Cancelling the waiter that already owns the lock must pass it on to the next waiter, not leave
  // the mutex locked with nobody holding it.
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_TRUE(second_got_lock);
  EXPECT_FALSE(mutex.is_locked());
}

TEST_F(AsyncSync, NotifyOneKeepsOnePendingNotificationWhenNobodyWaits) {
  Notifier notifier;
  notifier.notify_one();
  // Notifications do not add up, so two calls with no waiter leave one pending.
  notifier.notify_one();  // no second permit
  int woken = 0;
  for (int i = 0; i < 2; ++i) {
    spawn([&]() -> asio::awaitable<void> {
      if (co_await notifier.notified()) ++woken;
    });
  }
  // The first waiter takes the pending notification at once, and the second parks until the next
  // notify_one.
  settle();
  EXPECT_EQ(woken, 1);
  notifier.notify_one();
  settle();
  EXPECT_EQ(woken, 2);
}

TEST_F(AsyncSync, NotifyOneWakesOneWaiterAndNotifyAllWakesEveryoneWithoutKeepingAny) {
  Notifier notifier;
  std::vector<int> woken;
  for (int i = 0; i < 3; ++i) {
    spawn([&, i]() -> asio::awaitable<void> {
      if (co_await notifier.notified()) woken.push_back(i);
    });
  }
  settle();
  notifier.notify_one();
  settle();
  // notify_one wakes only the earliest waiter.
  EXPECT_EQ(woken, std::vector<int>{0});
  notifier.notify_all();
  settle();
  EXPECT_EQ(woken, (std::vector<int>{0, 1, 2}));

  bool late = false;
  spawn([&]() -> asio::awaitable<void> { late = co_await notifier.notified(); });
  settle();
  EXPECT_FALSE(late) << "notify_all leaves nothing for a later waiter";
  notifier.notify_all();
  settle();
  EXPECT_TRUE(late);
}

TEST_F(AsyncSync, NotifyOneThatReachedACancelledWaiterIsPassedOn) {
  Notifier notifier;
  asio::cancellation_signal cancel;
  std::optional<bool> first;
  bool second = false;
  spawn_cancellable(cancel, [&]() -> asio::awaitable<void> { first = co_await notifier.notified(); });
  spawn([&]() -> asio::awaitable<void> { second = co_await notifier.notified(); });
  settle();
  notifier.notify_one();
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  // Whichever way the race went, exactly one waiter took the notification.
  ASSERT_TRUE(first);
  // The bools add as 0 or 1, so the sum is 1 exactly when one of them took the notification.
  EXPECT_EQ(*first + second, 1);
  // The other one is let go: a coroutine still waiting when the notifier goes would stay behind.
  notifier.notify_all();
  settle();
}

}  // namespace
}  // namespace trovane::runtime
