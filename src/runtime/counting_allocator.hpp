#pragma once

// The process-wide counting allocator. Every operator new/delete and every call of the C
// allocation functions (malloc, free, calloc, realloc and the aligned forms) in the process goes
// through it, the C libraries' included: the replacements live in counting_allocator.cpp. It
// hands the work to the C library's allocator and keeps four counters, by requested size, that
// the memory-pressure monitor reads.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace trovane::runtime {

inline constexpr std::size_t kMinAlign = 16;

struct AllocationCounters {
  std::atomic<std::uint64_t> allocated_bytes{0};
  std::atomic<std::uint64_t> allocation_count{0};
  std::atomic<std::uint64_t> deallocation_count{0};
  std::atomic<std::uint64_t> peak_allocated_bytes{0};
  // The part of allocated_bytes in blocks of kMappedBlockBytes or more (with their header), which
  // the C library maps on their own and unmaps when they are freed.
  std::atomic<std::uint64_t> mapped_bytes{0};
};

AllocationCounters& allocation_counters();

struct AllocationSnapshot {
  std::uint64_t allocated_bytes;
  std::uint64_t allocation_count;
  std::uint64_t deallocation_count;
  std::uint64_t peak_allocated_bytes;
  std::uint64_t mapped_bytes;
};
AllocationSnapshot allocation_snapshot();

// Raw operations over a block of `size` bytes (never 0) and a power-of-two alignment, counted
// by the requested size.
struct CountingAllocator {
  static void* allocate(std::size_t size, std::size_t align);
  static void* allocate_zeroed(std::size_t size, std::size_t align);
  static void release(void* block, std::size_t size, std::size_t align);
  static void* reallocate(void* block, std::size_t old_size, std::size_t align, std::size_t new_size);
};

// Block size from which the C library maps a block on its own and unmaps it when it is freed.
inline constexpr std::size_t kMappedBlockBytes = 128 * 1024;

// Lays out the C library's heap for a process that holds many small long-lived blocks (sessions)
// between bursts of large short-lived ones (encoded snapshots, join bursts): at most `arenas`
// heaps, and every block of kMappedBlockBytes or more mapped on its own. Left to itself the
// library raises that threshold to the largest block ever freed and keeps up to eight heaps per
// core, so freed snapshot buffers end up as holes pinned by later small blocks, in every heap.
// A heap gives pages back to the system once twice kMappedBlockBytes lie free at its top; the pages
// the main heap grows by past its highest break are put in place at once.
// Called once at process start, before threads are made.
void configure_heap(std::size_t arenas);

// Gives the system back the freed large blocks kept for reuse, unless one was reused since the
// last call: called at a steady pace, it keeps them through a burst and no longer.
void release_idle_large_blocks();

// Referenced from the entry so the static link always keeps the global replacements.
void link_counting_allocator();

}  // namespace trovane::runtime
