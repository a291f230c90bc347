#pragma once

// Gives the pages of freed heap memory back to the system after a burst. Control sessions keep
// many small blocks for as long as they live; a burst (joins, snapshot broadcasts) puts large
// short-lived blocks among them, and once those are freed their pages stay with the process: the
// C library returns memory only from the top of a heap, and the live blocks of sessions that
// arrived during the burst pin the rest. A trim hands back every whole free page.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

#include "runtime/shutdown_token.hpp"

namespace trovane::runtime {

// A trim is worth it once the live heap fell this far below the highest sample since the last one.
inline constexpr std::uint64_t kHeapTrimDropBytes = 8u << 20;
inline constexpr std::chrono::seconds kHeapTrimSampleInterval{2};
// Trims are at least this far apart, however the heap swings.
inline constexpr std::chrono::seconds kHeapTrimMinGap{10};

// When to trim, from samples of the live heap bytes taken at a steady pace.
class HeapTrimPolicy {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // True when the heap should be trimmed now: the sample lies kHeapTrimDropBytes or more below the
  // highest one since the last trim, and the last trim is kHeapTrimMinGap or more ago.
  bool on_sample(std::uint64_t live_bytes, TimePoint now);

 private:
  std::uint64_t high_ = 0;
  TimePoint last_trim_{};
  bool trimmed_ = false;
};

// Returns the free pages of every heap to the system. It holds each heap's lock while it walks
// it: call it on the blocking pool.
void trim_heap();

// At each sample, gives back what idle caches (idle_caches.hpp) and the allocator keep for bursts
// that are over, samples the counting allocator's live bytes and trims on the blocking pool when
// the policy says so, until `token` is cancelled.
boost::asio::awaitable<void> heap_trim_loop(ShutdownToken token);

}  // namespace trovane::runtime
