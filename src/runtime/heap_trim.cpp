#include "runtime/heap_trim.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <malloc.h>

#include "runtime/counting_allocator.hpp"
#include "runtime/idle_caches.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace trovane::runtime {

using namespace boost::asio::experimental::awaitable_operators;

bool HeapTrimPolicy::on_sample(std::uint64_t live_bytes, TimePoint now) {
  if (live_bytes > high_) high_ = live_bytes;
  if (high_ - live_bytes < kHeapTrimDropBytes) return false;
  if (trimmed_ && now - last_trim_ < kHeapTrimMinGap) return false;
  high_ = live_bytes;
  last_trim_ = now;
  trimmed_ = true;
  return true;
}

void trim_heap() { ::malloc_trim(0); }

boost::asio::awaitable<void> heap_trim_loop(ShutdownToken token) {
  HeapTrimPolicy policy;
  for (;;) {
    auto woke = co_await (token.cancelled() || sleep_for(kHeapTrimSampleInterval));
    if (woke.index() == 0 || token.is_cancelled()) co_return;
    // Caches first: the large blocks they free go back to the system in the same turn when the
    // allocator's own cache is idle too.
    release_idle_caches();
    release_idle_large_blocks();
    // Blocks mapped on their own went back to the system when freed: only the heaps' share counts.
    const AllocationCounters& counters = allocation_counters();
    const std::uint64_t allocated = counters.allocated_bytes.load(std::memory_order_relaxed);
    const std::uint64_t mapped = counters.mapped_bytes.load(std::memory_order_relaxed);
    const std::uint64_t live = allocated > mapped ? allocated - mapped : 0;
    if (!policy.on_sample(live, std::chrono::steady_clock::now())) continue;
    auto trim = spawn_blocking([] { trim_heap(); });
    (void)co_await std::move(trim);
  }
}

}  // namespace trovane::runtime
