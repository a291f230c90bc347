/*
 * Tests the runtime's coroutine primitives by driving each awaitable to completion with the
 * fixture Runtime's block_on, which hands the awaitable's result back to the synchronous test
 * body. finishes_within turns timing into a yes or no: a wait that must not wake is checked
 * against a short limit, and one that must wake gets a generous limit that only bounds a failing
 * run. Most tests build a primitive, act on it from plain code or from a spawned coroutine, and
 * then read back what a waiter saw. Channel and ring tests trace exact queue contents through
 * merges, replacements and growth.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/counting_allocator.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown_token.hpp"
#include "runtime/signals.hpp"
#include "runtime/task.hpp"
#include "runtime/thread_role.hpp"
#include "runtime/watch.hpp"
#include "support/poll.hpp"

namespace trovane::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

// Each TEST_F gets a fresh Runtime, so nothing queued or spawned by one test reaches the next.
class RuntimeKit : public ::testing::Test {
 protected:
  Runtime rt{4, 8};
};

// True when `op` finishes before `limit`.
asio::awaitable<bool> finishes_within(asio::awaitable<void> op, std::chrono::milliseconds limit) {
  // The awaitable operator || runs both sides and cancels the one still pending once the other
  // completes; the result is a variant whose index names the winner, so index 0 means `op`
  // finished first.
  auto r = co_await (std::move(op) || sleep_for(limit));
  co_return r.index() == 0;
}

TEST(AvailableCpus, FollowsTheAffinityOfThePinnedThread) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  // A successful sched_getaffinity leaves at least one CPU set, so this scan stops at the lowest
  // CPU the process may use.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  // Stays 0 if pinning fails, so the expectation of 1 also catches a failed sched_setaffinity.
  std::size_t seen = 0;
  // Pinned in a thread of its own, so that the test process keeps its cores.
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) seen = available_cpus();
  });
  pinned.join();
  EXPECT_EQ(seen, 1u);
  // The main thread's mask was never changed, so available_cpus here must count every CPU the
  // process may use.
  EXPECT_EQ(available_cpus(), static_cast<std::size_t>(CPU_COUNT(&all)));
}

TEST_F(RuntimeKit, CancellingATokenReachesEveryDescendant) {
  ShutdownToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();
  // Cancelling one branch touches only that branch: its parent and the other subtree stay live.
  sibling.cancel();
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(grandchild.is_cancelled());

  // The spawned coroutine cancels the root after 20ms while this one waits on the grandchild, so
  // the wake must travel two levels down; the 5s limit only ends a failing run.
  bool woke = rt.block_on([](ShutdownToken root, ShutdownToken g) -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [root]() -> asio::awaitable<void> {
      co_await sleep_for(20ms);
      root.cancel();
    }, asio::detached);
    co_return co_await finishes_within(g.cancelled(), 5s);
  }(root, grandchild));
  EXPECT_TRUE(woke);
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token is born cancelled";
}

TEST_F(RuntimeKit, AWaitThatLosesARaceLeavesTheTokenUsable) {
  ShutdownToken token;
  bool first = rt.block_on(finishes_within(token.cancelled(), 10ms));
  EXPECT_FALSE(first);
  token.cancel();
  // Once cancelled, a new wait on the same token completes, so the wait that lost the race above
  // left nothing behind that blocks it.
  EXPECT_TRUE(rt.block_on(finishes_within(token.cancelled(), 5s)));
}

TEST_F(RuntimeKit, BoundedChannelRefusesBeyondCapacityAndClosesWithItsEnds) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySendResult::Sent);
  EXPECT_EQ(tx.try_send(2), TrySendResult::Sent);
  // With capacity 2 the third try_send returns Full at once and queues nothing.
  EXPECT_EQ(tx.try_send(3), TrySendResult::Full);

  // A waiting sender gets through once the receiver makes room.
  auto got = rt.block_on([](Sender<int> tx, Receiver<int>& rx) -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    // The spawned copy of tx waits in send(3) until the receiver takes 1 and frees a slot; the
    // values arrive in order 1, 2, 3.
    asio::co_spawn(ex, [tx]() mutable -> asio::awaitable<void> { co_await tx.send(3); }, asio::detached);
    std::vector<int> out;
    // recv yields an optional that is empty only once the channel has ended.
    for (int i = 0; i < 3; ++i) out.push_back(*co_await rx.recv());
    co_return out;
  }(tx, rx));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));

  {
    // Moving tx into a block-local destroys it at the closing brace; the test expects no other
    // copy of the sender to be left, so the channel ends for the receiver.
    auto drop = std::move(tx);
  }
  EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt) << "no sender left: the receiver sees the end";

  auto [tx2, rx2] = make_channel<int>(1);
  // Closing from the receiving side refuses senders: try_send reports Closed and the awaited send
  // yields false.
  rx2.close();
  EXPECT_EQ(tx2.try_send(1), TrySendResult::Closed);
  EXPECT_FALSE(rt.block_on(tx2.send(1)));
}

TEST_F(RuntimeKit, AReceiverCountsTheItemsQueuedForItAndMergesTakeNoSlot) {
  auto [tx, rx] = make_channel<int>(3);
  EXPECT_EQ(rx.queued(), 0u);
  ASSERT_EQ(tx.try_send(1), TrySendResult::Sent);
  ASSERT_EQ(tx.try_send(2), TrySendResult::Sent);
  EXPECT_EQ(rx.queued(), 2u);
  // The merge assigns 3 to the newest queued item (2) and returns true, so the queue becomes {1,
  // 3} and no slot is used.
  ASSERT_EQ(tx.try_merge_or_send(3, [](int& queued, int& value) { return (queued = value) == 3; }),
            TrySendResult::Sent);
  EXPECT_EQ(rx.queued(), 2u);
  ASSERT_TRUE(rx.try_recv().has_value());
  EXPECT_EQ(rx.queued(), 1u);
  { auto drop = std::move(tx); }
  // Dropping the last sender does not discard the items already queued.
  EXPECT_EQ(rx.queued(), 1u) << "what was queued before the senders went is still there";
}

TEST_F(RuntimeKit, AFullChannelOffersAValueToItsQueuedItemsNewestFirst) {
  auto [tx, rx] = make_channel<int>(3);
  for (int v : {1, 20, 3}) ASSERT_EQ(tx.try_send(v), TrySendResult::Sent);
  // Taken into the newest queued item of ten or more; nothing else moves.
  const auto into_tens = [](int& queued, const int& value) {
    // Items under ten refuse the merge, so the value passes over them to an older one.
    if (queued < 10) return false;
    queued += value;
    return true;
  };
  // The queue {1, 20, 3} is full: the newest item 3 refuses, then 20 takes the 5 and becomes 25.
  EXPECT_EQ(tx.try_send_or_merge(5, into_tens), TrySendResult::Sent);
  // A full queue where every item refuses reports Full and drops the value.
  EXPECT_EQ(tx.try_send_or_merge(7, [](int&, const int&) { return false; }), TrySendResult::Full);
  std::vector<int> got;
  while (auto v = rx.try_recv()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{1, 25, 3}));
  EXPECT_EQ(tx.try_send_or_merge(9, into_tens), TrySendResult::Sent) << "with room, the value is queued";
  EXPECT_EQ(rx.try_recv(), std::optional<int>(9));
  rx.close();
  // A closed channel reports Closed before any merge is tried.
  EXPECT_EQ(tx.try_send_or_merge(1, into_tens), TrySendResult::Closed);
}

TEST_F(RuntimeKit, AValueTakesThePlaceOfTheNewestQueuedItemItReplaces) {
  auto [tx, rx] = make_channel<int>(3);
  const auto odd = [](const int& queued) { return queued % 2 != 0; };
  // No odd item is queued yet, so 1 is queued as a new item.
  EXPECT_EQ(tx.try_replace_or_send(1, odd), TrySendResult::Sent);
  EXPECT_EQ(tx.try_send(2), TrySendResult::Sent);
  // Queue {1, 2}: the newest odd item is 1, so it becomes 3 in its own place and the queue stays
  // {3, 2}.
  EXPECT_EQ(tx.try_replace_or_send(3, odd), TrySendResult::Sent);  // replaces 1 where it stands
  EXPECT_EQ(tx.try_send(4), TrySendResult::Sent);
  // Queue {3, 2, 4} is full; replacing the newest odd item 3 gives {5, 2, 4}.
  EXPECT_EQ(tx.try_replace_or_send(5, odd), TrySendResult::Sent);  // full, but 3 gives way
  // No item matches and there is no room, so the value is refused.
  EXPECT_EQ(tx.try_replace_or_send(8, [](const int& queued) { return queued == 7; }), TrySendResult::Full);
  std::vector<int> got;
  while (auto v = rx.try_recv()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{5, 2, 4}));
  rx.close();
  EXPECT_EQ(tx.try_replace_or_send(9, odd), TrySendResult::Closed);
}

TEST_F(RuntimeKit, AValueIsTakenIntoAQueuedItemBeforeItTakesASlotOfItsOwn) {
  auto [tx, rx] = make_channel<int>(3);
  // Merged into the newest queued item of ten or more, room or not.
  const auto into_tens = [](int& queued, int& value) {
    if (queued < 10) return false;
    queued += value;
    return true;
  };
  // The queue is empty, so 1 takes a slot.
  EXPECT_EQ(tx.try_merge_or_send(1, into_tens), TrySendResult::Sent);
  // The newest item 1 refuses, so 20 is queued: {1, 20}.
  EXPECT_EQ(tx.try_merge_or_send(20, into_tens), TrySendResult::Sent);
  // 20 accepts, so the queue stays {1, 50} and the free slot stays free.
  EXPECT_EQ(tx.try_merge_or_send(30, into_tens), TrySendResult::Sent) << "taken into 20, though there is room";
  EXPECT_EQ(tx.try_send(2), TrySendResult::Sent);
  // Queue {1, 50, 2} is full: the newest item 2 refuses, 50 takes the 4 and becomes 54.
  EXPECT_EQ(tx.try_merge_or_send(4, into_tens), TrySendResult::Sent) << "full, but 50 takes it";
  EXPECT_EQ(tx.try_merge_or_send(5, [](int&, int&) { return false; }), TrySendResult::Full);
  std::vector<int> got;
  while (auto v = rx.try_recv()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{1, 54, 2}));
  rx.close();
  EXPECT_EQ(tx.try_merge_or_send(6, into_tens), TrySendResult::Closed);
}

TEST_F(RuntimeKit, ChannelKeepsOrderWhileItsRingWrapsAndGrows) {
  // Sends and receives interleave so that the ring is full with its oldest item mid-buffer when it
  // has to grow; the receiver must still see one ordered stream, and the queued items after the
  // last sender has gone.
  auto [tx, rx] = make_channel<std::string>(9);
  std::vector<std::string> got;
  int next = 0;
  // Each burst sends n values and takes back n-1, so one more item stays queued per burst: 20
  // sent, 13 taken, 7 left, and with "x" the 8 queued items still fit within the capacity of 9.
  for (const int burst : {3, 2, 4, 1, 5, 3, 2}) {
    for (int i = 0; i < burst; ++i) ASSERT_EQ(tx.try_send(std::to_string(next++)), TrySendResult::Sent);
    for (int i = 0; i < burst - 1; ++i) got.push_back(*rx.try_recv());
  }
  EXPECT_EQ(tx.try_send("x"), TrySendResult::Sent);
  EXPECT_FALSE(rx.senders_gone());
  { auto drop = std::move(tx); }
  // senders_gone turns true only once the last sender is destroyed.
  EXPECT_TRUE(rx.senders_gone());
  while (auto v = rx.try_recv()) got.push_back(*v);
  std::vector<std::string> expected;
  // The expected stream is 0 through 19 in order, then "x".
  for (int i = 0; i < next; ++i) expected.push_back(std::to_string(i));
  expected.push_back("x");
  EXPECT_EQ(got, expected);
}

TEST(ChannelRing, GivesBackTheSlotsOfABurstOnceEmptyAndKeepsItsFirstOnes) {
  // The counts this test checks are 4 slots for three items, 32 for twenty and 8 for six.
  detail::Ring<std::string> ring(32);
  // Steady use within the first slots keeps them.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) ring.push_back("s" + std::to_string(i));
    for (int i = 0; i < 3; ++i) ring.pop_front();
    // Checked after each round, when the ring is empty again: the four slots from the first round
    // stay.
    EXPECT_EQ(ring.slot_count(), 4u);
  }
  // A burst grows the ring; the slots stay while anything is queued, go once it is empty, and the
  // next item finds a working ring again.
  for (int i = 0; i < 20; ++i) ring.push_back("b" + std::to_string(i));
  EXPECT_EQ(ring.slot_count(), 32u);
  for (int i = 0; i < 19; ++i) ring.pop_front();
  // With one item still queued, all 32 slots stay allocated.
  EXPECT_EQ(ring.slot_count(), 32u);
  EXPECT_EQ(ring.front(), "b19");
  ring.pop_front();
  EXPECT_TRUE(ring.empty());
  // Emptied after the burst, the ring gives back every slot, its first four included.
  EXPECT_EQ(ring.slot_count(), 0u);
  for (int i = 0; i < 6; ++i) ring.push_back("n" + std::to_string(i));
  // Six items on the emptied ring bring it back to 8 slots.
  EXPECT_EQ(ring.slot_count(), 8u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(ring.front(), "n" + std::to_string(i));
    ring.pop_front();
  }
}

TEST_F(RuntimeKit, AStrandOnTheLoopIsHeldInPlaceByEveryCopyOfItsExecutor) {
  // Every wait, timer and spawned coroutine of a session copies its executor, and work tracking
  // turns it into another executor type: none of that may allocate.
  const asio::any_io_executor strand = new_strand(rt.executor());
  // Confirms the wrapped type, so the rest of the test measures copies of an asio strand over the
  // io_context executor.
  ASSERT_NE(strand.target<asio::strand<asio::io_context::executor_type>>(), nullptr);
  // allocation_snapshot reports how many allocations have been counted; the count after the loop
  // must equal this one.
  const std::uint64_t before = allocation_snapshot().allocation_count;
  for (int i = 0; i < 100; ++i) {
    asio::any_io_executor copy = strand;
    // Preferring tracked work yields an executor of another type; comparing it with the same
    // conversion of the original strand confirms both point at the same strand.
    const asio::any_io_executor tracked = asio::prefer(copy, asio::execution::outstanding_work.tracked);
    EXPECT_TRUE(tracked == asio::prefer(strand, asio::execution::outstanding_work.tracked));
  }
  EXPECT_EQ(allocation_snapshot().allocation_count, before);
  // Work on it still runs, one piece at a time.
  std::atomic<int> done{0};
  // Fifty posts onto the strand; wait_for polls until each of them has run.
  for (int i = 0; i < 50; ++i) asio::post(strand, [&done] { done.fetch_add(1); });
  testing::wait_for([&done] { return done.load() == 50; });
}

TEST_F(RuntimeKit, OneshotDeliversOnceOrReportsTheDroppedSide) {
  auto [tx, rx] = make_oneshot<std::string>();
  // send consumes the sender and returns true while a receiver exists.
  EXPECT_TRUE(std::move(tx).send("done"));
  EXPECT_EQ(rt.block_on(rx.recv()), "done");

  auto [tx2, rx2] = make_oneshot<std::string>();
  { auto drop = std::move(tx2); }
  // A sender dropped without sending resolves the receive to nullopt.
  EXPECT_EQ(rt.block_on(rx2.recv()), std::nullopt);

  auto [tx3, rx3] = make_oneshot<std::string>();
  { auto drop = std::move(rx3); }
  // With the receiver gone, the sender is closed and a later send returns false.
  EXPECT_TRUE(tx3.is_closed());
  EXPECT_FALSE(std::move(tx3).send("late"));
}

TEST_F(RuntimeKit, BroadcastReportsHowManyValuesALaggingReceiverMissed) {
  BroadcastSender<int> tx(4);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  // send returns the number of receivers at the moment of the send: two here.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(tx.send(i), 2u);
  // The ring holds 4 values and 6 were sent, so 0 and 1 were overwritten: the first receive
  // reports Lagged with 2 missed, and the next receive resumes at 2.
  auto first = rt.block_on(slow.recv());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, BroadcastRecvError::Kind::Lagged);
  EXPECT_EQ(first.error().missed, 2u);
  EXPECT_EQ(*rt.block_on(slow.recv()), 2) << "continues with the oldest value still held";
  // try_recv returns something ready whose inner result has no value: the same lag error reaches
  // the fast receiver.
  EXPECT_FALSE(fast.try_recv()->has_value());  // fast lagged as well: both saw the same ring

  BroadcastSender<int> lonely(4);
  // A send with no subscriber reaches nobody and reports 0.
  EXPECT_EQ(lonely.send(1), 0u) << "no receiver: the value is dropped";
  auto late = lonely.subscribe();
  // A receiver subscribed after the send sees nothing from before, so try_recv has nothing ready.
  EXPECT_FALSE(late.try_recv().has_value());
}

TEST_F(RuntimeKit, BroadcastReceiverSeesTheEndOnceTheSenderIsGone) {
  std::optional<BroadcastSender<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  tx->send(7);
  // Destroying the sender still lets the queued 7 through; only the receive after it reports
  // Closed.
  tx.reset();
  EXPECT_EQ(*rt.block_on(rx.recv()), 7);
  auto end = rt.block_on(rx.recv());
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind, BroadcastRecvError::Kind::Closed);
}

TEST_F(RuntimeKit, WatchWakesReceiversOnlyOnChange) {
  WatchChannel<int> level(0);
  auto rx = level.subscribe();
  // Sending the value already held reports no change and wakes nobody, as the 20ms wait below
  // confirms.
  EXPECT_FALSE(level.send(0));
  EXPECT_FALSE(rt.block_on(finishes_within(rx.changed(), 20ms)));
  EXPECT_TRUE(level.send(2));
  EXPECT_TRUE(rt.block_on(finishes_within(rx.changed(), 5s)));
  // borrow reads the current value after the wake.
  EXPECT_EQ(rx.borrow(), 2);
}

TEST_F(RuntimeKit, TaskJoinReportsHowTheTaskEnded) {
  auto ok = spawn_task(rt.executor(), []() -> asio::awaitable<void> { co_return; });
  auto failing = spawn_task(rt.executor(), []() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("listener exploded");
  });
  EXPECT_EQ(rt.block_on(ok.join()).kind, TaskExit::Kind::Finished);
  auto exit = rt.block_on(failing.join());
  EXPECT_EQ(exit.kind, TaskExit::Kind::Failed);
  // A failed exit carries the thrown exception's message text.
  EXPECT_EQ(exit.error, "listener exploded");
}

TEST_F(RuntimeKit, ATaskThatIgnoresItsDeadlineIsAbortedAndThenJoined) {
  auto stubborn = spawn_task(rt.executor(), []() -> asio::awaitable<void> { co_await sleep_for(1h); });
  auto t0 = std::chrono::steady_clock::now();
  // The deadline passes long before the hour-long sleep ends, so join_until yields nothing and the
  // task keeps running.
  auto first = rt.block_on(stubborn.join_until(t0 + 50ms));
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(stubborn.is_finished());
  // After abort, a plain join completes and reports Aborted rather than Finished or Failed.
  stubborn.abort();
  auto exit = rt.block_on(stubborn.join());
  EXPECT_EQ(exit.kind, TaskExit::Kind::Aborted);
}

// A task spawned on a strand resumes in that strand after every wait, so it never runs at the
// same moment as other work there; spawn_task gives a task a strand of its own beside it.
TEST_F(RuntimeKit, ATaskSpawnedOnAStrandStaysInIt) {
  using Strand = asio::strand<asio::io_context::executor_type>;
  const asio::any_io_executor strand = new_strand(rt.executor());
  // True when the calling thread is currently running inside this strand.
  auto in_strand = [strand] { return strand.target<Strand>()->running_in_this_thread(); };
  // The vector is shared so that the results outlive the coroutine and can be read after both
  // joins.
  auto body = [in_strand](std::shared_ptr<std::vector<bool>> seen) {
    return [in_strand, seen]() -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        seen->push_back(in_strand());
        co_await sleep_for(1ms);
      }
    };
  };
  auto shared = std::make_shared<std::vector<bool>>();
  auto own = std::make_shared<std::vector<bool>>();
  // Both tasks get the same strand; only the one spawned with spawn_task_on_strand is expected to
  // run inside it.
  auto on_strand = spawn_task_on_strand(strand, body(shared));
  auto beside = spawn_task(strand, body(own));
  // block_on returns only after both tasks have been joined, so both vectors are complete.
  rt.block_on([&]() -> asio::awaitable<void> {
    co_await on_strand.join();
    co_await beside.join();
  }());
  EXPECT_EQ(*shared, std::vector<bool>(3, true));
  EXPECT_EQ(*own, std::vector<bool>(3, false));
}

TEST_F(RuntimeKit, BlockingWorkRunsOffTheWorkersAndReportsFailures) {
  // spawn_blocking yields an expected that holds the job's return value.
  auto value = rt.block_on(spawn_blocking([] { return 41 + 1; }));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);
  auto failed = rt.block_on(spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); }));
  ASSERT_FALSE(failed.has_value());
  // A thrown exception becomes an error whose message prefixes the exception text with "background
  // task failed: ".
  EXPECT_EQ(failed.error().message(), "background task failed: disk gone");
}

// Two jobs submitted back to back while one thread idles: the idle thread is claimed by the first,
// so the second gets a thread of its own instead of queuing behind the first, which here waits for
// it (a job queued there would wait for as long as the first blocks).
TEST(BlockingPool, AJobDoesNotWaitBehindABusyThreadWhileThePoolMayGrow) {
  BlockingPool pool(4);
  std::promise<void> warmed;
  // The warm-up job makes the pool start a thread; waiting until it is idle sets up the
  // idle-thread case described above.
  pool.submit([&] { warmed.set_value(); });
  warmed.get_future().wait();
  trovane::testing::wait_for([&] { return pool.idle_threads() == 1; });

  std::promise<void> second_ran;
  std::promise<void> first_done;
  // The first job blocks until the second job sets second_ran, so first_done arrives only when the
  // two run on different threads; otherwise the test hangs instead of failing.
  pool.submit([&, ran = second_ran.get_future()] {
    ran.wait();
    first_done.set_value();
  });
  pool.submit([&] { second_ran.set_value(); });
  first_done.get_future().wait();
  // Both jobs have finished by now, so stop has no job still running to wait for.
  pool.stop();
}

// A task on one of the loops resumes on that loop's one thread after every wait, a hop to the
// blocking pool included; the loops take turns and their threads count as async workers.
TEST_F(RuntimeKit, IoThreadsKeepATaskOnItsLoopsThread) {
  IoThreads loops(2);
  struct Seen {
    std::vector<std::thread::id> threads;
    bool async_worker = false;
  };
  // Runs one task on the given loop, joins it from the runtime, and returns the threads it ran on
  // plus whether it ran on an async worker.
  auto run = [&](asio::any_io_executor ex) {
    auto seen = std::make_shared<Seen>();
    auto task = spawn_task(ex, [seen]() -> asio::awaitable<void> {
      seen->async_worker = on_async_worker();
      seen->threads.push_back(std::this_thread::get_id());
      // Awaiting a blocking job leaves the loop and comes back; the thread recorded next must be
      // the same loop thread.
      auto hop = spawn_blocking([] { return 1; });
      co_await std::move(hop);
      seen->threads.push_back(std::this_thread::get_id());
      co_await sleep_for(1ms);
      seen->threads.push_back(std::this_thread::get_id());
    });
    rt.block_on([task]() -> asio::awaitable<void> { co_await task.join(); }());
    return seen;
  };
  // next_executor takes the loops in turn, so with two loops the first and third runs share a
  // thread and the second runs on the other.
  auto first = run(loops.next_executor());
  auto second = run(loops.next_executor());
  auto third = run(loops.next_executor());
  for (const auto& seen : {first, second, third}) {
    EXPECT_TRUE(seen->async_worker);
    ASSERT_EQ(seen->threads.size(), 3u);
    EXPECT_EQ(seen->threads[1], seen->threads[0]);
    EXPECT_EQ(seen->threads[2], seen->threads[0]);
  }
  EXPECT_NE(first->threads[0], second->threads[0]);
  EXPECT_EQ(first->threads[0], third->threads[0]);
  loops.stop();
}

TEST_F(RuntimeKit, BlockingReadKeepsItsOwnErrorAndNamesAJobThatDidNotFinish) {
  using Read = std::expected<std::string, std::string>;
  // Wraps the message of a job that threw; a read's own error never passes through it.
  auto failed = [](std::string text) { return "read failed: " + text; };
  const struct Case {
    std::function<Read()> read;
    Read expected;
  } cases[] = {
      {[] { return Read("contents"); }, Read("contents")},
      {[] { return Read(std::unexpected("not a regular file")); }, std::unexpected("not a regular file")},
      {[]() -> Read { throw std::runtime_error("disk gone"); }, std::unexpected("read failed: background task failed: disk gone")},
  };
  // The three cases trace each path: a result passes through unchanged, the read's own error stays
  // unwrapped, and an exception becomes "background task failed: disk gone" inside failed's
  // prefix.
  for (const auto& c : cases) {
    auto op = read_on_blocking_pool(c.read, failed);
    EXPECT_EQ(rt.block_on(std::move(op)), c.expected);
  }
}

TEST_F(RuntimeKit, RepeatedSignalsBeforeTheyAreTakenCountAsOne) {
  signals::deliver_for_test(SIGHUP);
  signals::deliver_for_test(SIGHUP);
  // SIGHUP is pending, so wait_any completes at once; it does not consume the signal, since take
  // still finds it.
  EXPECT_TRUE(rt.block_on(finishes_within(signals::wait_any({SIGINT, SIGHUP}), 5s)));
  // Two deliveries before the take are one pending signal: the first take clears it and the second
  // finds nothing.
  EXPECT_TRUE(signals::take(SIGHUP));
  EXPECT_FALSE(signals::take(SIGHUP));
  // With nothing pending any more, wait_any stays asleep for the whole 20ms.
  EXPECT_FALSE(rt.block_on(finishes_within(signals::wait_any({SIGINT, SIGHUP}), 20ms)));
}

}  // namespace
}  // namespace trovane::runtime
