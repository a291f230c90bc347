#include "runtime/counting_allocator.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TROVANE_HAS_ASAN 1
#endif
#endif
#ifndef TROVANE_HAS_ASAN
#define TROVANE_HAS_ASAN 0
#endif

#if defined(__SANITIZE_ADDRESS__) || TROVANE_HAS_ASAN
#define TROVANE_SANITIZED_HEAP 1
#else
#define TROVANE_SANITIZED_HEAP 0
#endif

// The C library's own allocator, under the names it keeps beside the public ones: the public
// names are this file's (below), so that every allocation of the process is counted, the C
// libraries' (OpenSSL, LMDB) included.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t align, std::size_t size);
void __libc_free(void* block);
}

namespace trovane::runtime {

namespace {

namespace c_library {
#if TROVANE_SANITIZED_HEAP
// The address sanitizer's allocator, under the public names it keeps there: it takes over some of
// the C library's own names (__libc_memalign) and not others (__libc_free), so a block made under
// one of them would go back to the other allocator. Every block comes from it and goes back to it,
// and it sees every block of the process.
inline void* malloc(std::size_t size) { return ::malloc(size); }
inline void* calloc(std::size_t count, std::size_t size) { return ::calloc(count, size); }
inline void* realloc(void* block, std::size_t size) { return ::realloc(block, size); }
inline void* memalign(std::size_t align, std::size_t size) { return ::memalign(align, size); }
inline void free(void* block) { ::free(block); }
#else
inline void* malloc(std::size_t size) { return __libc_malloc(size); }
inline void* calloc(std::size_t count, std::size_t size) { return __libc_calloc(count, size); }
inline void* realloc(void* block, std::size_t size) { return __libc_realloc(block, size); }
inline void* memalign(std::size_t align, std::size_t size) { return __libc_memalign(align, size); }
inline void free(void* block) { __libc_free(block); }
#endif
}  // namespace c_library

// Constant-initialised, so it is usable by allocations made before any constructor runs.
constinit AllocationCounters g_counters;

void raise_peak(std::uint64_t total) {
  auto& peak = g_counters.peak_allocated_bytes;
  std::uint64_t seen = peak.load(std::memory_order_relaxed);
  while (total > seen && !peak.compare_exchange_weak(seen, total, std::memory_order_relaxed)) {
  }
}

// Every release (free, any form of delete) takes back the exact count a block was made with,
// without asking the C library how big it is: the block says so itself. A block of less than
// kTrailedBelow bytes is asked of the library one byte larger, and the last of the bytes past the
// caller's end says how many there are (past 254, the eight bytes before it do, and it reads
// 0xff). A header in front would cost each of them 16 bytes (the alignment the library keeps),
// and a live session holds about a hundred such blocks. A larger block has the header instead:
// the requested size and the distance back to the start of the underlying block. Its end may lie
// pages away from what its user touches, and reading or writing it there would cost a cache miss
// or a page fault per block, around every TLS record's buffer.
//
// Which of the two a block has is read in the word before it: under a header it holds the size
// shifted up with kHeaderMark set, a bit that is always clear in the word the C library keeps
// there (its chunk size, a multiple of 16, with flags in the three low bits). Under the address
// sanitizer that word is not ours to read, and every block has a header.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kTrailedBelow = TROVANE_SANITIZED_HEAP ? 0 : 1024;
constexpr std::size_t kTrailer = 1;
constexpr unsigned char kWideTrailer = 0xff;
constexpr std::size_t kHeaderMark = 8;
constexpr std::size_t kSizeShift = 4;
constexpr std::size_t kMaxBlockSize = SIZE_MAX >> kSizeShift;

bool trailed(std::size_t size) { return size < kTrailedBelow; }

std::size_t word_before(const void* block) noexcept {
  std::size_t word = 0;
  std::memcpy(&word, static_cast<const unsigned char*>(block) - sizeof word, sizeof word);
  return word;
}

// The bytes the C library made usable for a block without a header, the trailer's included: what
// its own malloc_usable_size reads, whose public name is this file's. The chunk size, less its
// own word and, for a chunk mapped on its own, the word before that.
std::size_t usable_bytes(const void* block) noexcept {
  const std::size_t word = word_before(block);
  constexpr std::size_t kMappedChunk = 2;
  return (word & ~std::size_t{7}) - ((word & kMappedChunk) != 0 ? 2 : 1) * sizeof word;
}

// Writes the trailer of a block made for a request of `size` bytes.
void write_trailer(void* block, std::size_t size) noexcept {
  auto* bytes = static_cast<unsigned char*>(block);
  const std::size_t usable = usable_bytes(block);
  const std::size_t spare = usable - size;  // at least kTrailer
  if (spare < kWideTrailer) {
    bytes[usable - 1] = static_cast<unsigned char>(spare);
    return;
  }
  bytes[usable - 1] = kWideTrailer;
  std::memcpy(bytes + usable - 1 - sizeof spare, &spare, sizeof spare);
}

// Writes the header of a block made for a request of `size` bytes, `front` bytes into its
// underlying block.
void write_header(void* user, std::size_t size, std::size_t front) noexcept {
  auto* bytes = static_cast<unsigned char*>(user);
  const std::size_t marked = (size << kSizeShift) | kHeaderMark;
  std::memcpy(bytes - kHeader, &front, sizeof front);
  std::memcpy(bytes - sizeof marked, &marked, sizeof marked);
}

struct Extent {
  std::size_t size;   // what the caller asked for
  std::size_t front;  // how far into the underlying block it starts: 0 for a block with a trailer
};

Extent extent_of(const void* block) noexcept {
  const std::size_t word = word_before(block);
  if ((word & kHeaderMark) != 0) {
    std::size_t front = 0;
    std::memcpy(&front, static_cast<const unsigned char*>(block) - kHeader, sizeof front);
    return {word >> kSizeShift, front};
  }
  const auto* bytes = static_cast<const unsigned char*>(block);
  const std::size_t usable = usable_bytes(block);
  std::size_t spare = bytes[usable - 1];
  if (spare == kWideTrailer) std::memcpy(&spare, bytes + usable - 1 - sizeof spare, sizeof spare);
  return {usable - spare, 0};
}

std::size_t front_for(std::size_t align) { return align <= kHeader ? kHeader : align; }

// The bytes of a block of `size` that count as mapped on their own.
std::uint64_t mapped_part(std::size_t size) { return size >= kMappedBlockBytes - kHeader ? size : 0; }

void count_allocation(std::size_t size) {
  std::uint64_t total = g_counters.allocated_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  g_counters.allocation_count.fetch_add(1, std::memory_order_relaxed);
  if (const std::uint64_t mapped = mapped_part(size)) g_counters.mapped_bytes.fetch_add(mapped, std::memory_order_relaxed);
  raise_peak(total);
}

void count_release(std::size_t size) {
  g_counters.allocated_bytes.fetch_sub(size, std::memory_order_relaxed);
  g_counters.deallocation_count.fetch_add(1, std::memory_order_relaxed);
  if (const std::uint64_t mapped = mapped_part(size)) g_counters.mapped_bytes.fetch_sub(mapped, std::memory_order_relaxed);
}

// Freed blocks mapped on their own, kept for the next request of about their size. A burst of
// work (joins, snapshot builds) takes and frees blocks of the same large sizes again and again;
// mapped afresh each time, every one costs a trip through the library's bins, page faults on first
// touch and an unmapping with its TLB flush. A few slots and a byte bound cap what is kept, and
// the heap trim loop hands back what went unused between two of its samples.
class LargeBlockCache {
 public:
  // A kept block whose request was `need` bytes or a little more, or nothing.
  void* take(std::size_t need) noexcept {
    if (!cacheable(need)) return nullptr;
    Lock lock(busy_);
    for (std::size_t i = 0; i < count_; ++i) {
      if (slots_[i].bytes >= need && slots_[i].bytes - need <= slots_[i].bytes / 8) {
        void* base = slots_[i].base;
        bytes_ -= slots_[i].bytes;
        slots_[i] = slots_[--count_];
        taken_ = true;
        return base;
      }
    }
    return nullptr;
  }

  // Keeps `base` (made for a request of `bytes`), giving the oldest blocks back to make room;
  // false when it is not kept (the caller frees it).
  bool keep(void* base, std::size_t bytes) noexcept {
    if (!cacheable(bytes)) return false;
    Slot evicted[kSlots];
    std::size_t evicted_count = 0;
    {
      Lock lock(busy_);
      while (count_ > 0 && (count_ == kSlots || bytes_ + bytes > kMaxBytes)) {
        evicted[evicted_count++] = slots_[0];
        bytes_ -= slots_[0].bytes;
        for (std::size_t i = 1; i < count_; ++i) slots_[i - 1] = slots_[i];
        --count_;
      }
      slots_[count_++] = Slot{base, bytes};
      bytes_ += bytes;
    }
    for (std::size_t i = 0; i < evicted_count; ++i) c_library::free(evicted[i].base);
    return true;
  }

  // Frees every kept block when none was taken since the last call.
  void release_idle() noexcept {
    Slot released[kSlots];
    std::size_t released_count = 0;
    {
      Lock lock(busy_);
      if (std::exchange(taken_, false)) return;
      for (std::size_t i = 0; i < count_; ++i) released[released_count++] = slots_[i];
      count_ = 0;
      bytes_ = 0;
    }
    for (std::size_t i = 0; i < released_count; ++i) c_library::free(released[i].base);
  }

 private:
  static constexpr std::size_t kSlots = 4;
  static constexpr std::size_t kMaxBytes = 6u << 20;
  static constexpr std::size_t kMaxBlockBytes = (4u << 20) - 1;

  struct Slot {
    void* base = nullptr;
    std::size_t bytes = 0;
  };
  // A spin lock: the allocator runs before any constructor and under every other lock.
  struct Lock {
    explicit Lock(std::atomic_flag& flag) : flag_(flag) {
      while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~Lock() { flag_.clear(std::memory_order_release); }
    std::atomic_flag& flag_;
  };

  static bool cacheable(std::size_t bytes) { return bytes >= kMappedBlockBytes && bytes <= kMaxBlockBytes; }

  std::atomic_flag busy_;
  Slot slots_[kSlots]{};
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  bool taken_ = false;
};

constinit LargeBlockCache g_large_blocks;

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; an older kernel refuses it and the pages come at first touch
#endif

// The highest break of the main heap seen so far, up to which its pages were put in place when it
// grew (0 until configure_heap), and the page size's mask.
constinit std::atomic<std::uintptr_t> g_heap_populated{0};
constinit std::uintptr_t g_page_mask = 4095;

// Puts in place, in one call, the pages the main heap grew by, when a block the C library made
// from it ends past the highest break seen. On the virtual machines the service runs on, a first
// touch of a page costs about twice what putting the same page in place in a batch does (most of
// a page fault's price is the trap itself), and a burst of joins grows the heap by tens of
// megabytes, nearly all of it written soon after: the blocks of the sessions it adds. Putting a
// page in place keeps what it holds, so the call is safe while other threads use the pages. A heap
// that gave its top back and grows again below the highest break takes its pages at first touch,
// as before: that is the steady churn of a settled server, not a burst.
void populate_heap_growth(const void* block, std::size_t size) noexcept {
  // The sanitizer's allocator has no such heap, and the word before its blocks is not ours to read.
  if (TROVANE_SANITIZED_HEAP) return;
  constexpr std::size_t kMappedOrOtherArena = 2 | 4;  // the C library's flags in its chunk word
  if ((word_before(block) & kMappedOrOtherArena) != 0) return;
  const auto end = reinterpret_cast<std::uintptr_t>(block) + size;
  std::uintptr_t seen = g_heap_populated.load(std::memory_order_relaxed);
  if (seen == 0 || end <= seen) return;
  const auto top = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  while (top > seen) {
    if (g_heap_populated.compare_exchange_weak(seen, top, std::memory_order_relaxed)) {
      const std::uintptr_t from = std::max(seen, reinterpret_cast<std::uintptr_t>(block)) & ~g_page_mask;
      // The break may have moved back meanwhile: the call then fails for what is gone, harmlessly.
      ::madvise(reinterpret_cast<void*>(from), top - from, MADV_POPULATE_WRITE);
      return;
    }
  }
}

// Uncounted: a block of `size` bytes aligned to `align` (a power of two; 0 for the default).
void* raw_block(std::size_t size, std::size_t align, bool zeroed) noexcept {
  if (size > kMaxBlockSize) return nullptr;
  if (trailed(size)) {
    void* block = nullptr;
    if (align <= kMinAlign) {
      block = zeroed ? c_library::calloc(1, size + kTrailer) : c_library::malloc(size + kTrailer);
      if (block != nullptr) populate_heap_growth(block, size + kTrailer);
    } else {
      block = c_library::memalign(align, size + kTrailer);
      if (block != nullptr && zeroed) std::memset(block, 0, size);
    }
    if (block == nullptr) return nullptr;
    write_trailer(block, size);
    return block;
  }
  const std::size_t front = front_for(align);
  if (size > SIZE_MAX - front) return nullptr;
  void* base = nullptr;
  if (front == kHeader) {
    // A zeroed block is mapped fresh: the system hands it over zeroed.
    if (!zeroed) base = g_large_blocks.take(size + front);
    if (base == nullptr) {
      base = zeroed ? c_library::calloc(1, size + front) : c_library::malloc(size + front);
      if (base != nullptr) populate_heap_growth(base, size + front);
    }
  } else {
    base = c_library::memalign(front, size + front);
    if (base != nullptr && zeroed) std::memset(base, 0, size + front);
  }
  if (base == nullptr) return nullptr;
  void* user = static_cast<unsigned char*>(base) + front;
  write_header(user, size, front);
  return user;
}

void raw_release(void* user, const Extent& extent) noexcept {
  if (extent.front == 0) {
    c_library::free(user);
    return;
  }
  void* base = static_cast<unsigned char*>(user) - extent.front;
  if (extent.front == kHeader && g_large_blocks.keep(base, extent.size + extent.front)) return;
  c_library::free(base);
}

// Uncounted. A block made with a header keeps the alignment it was made with, one with a trailer
// keeps `align` when it is more than the C library's own. Nothing (and the old block intact) when
// there is no memory.
void* raw_resize(void* user, std::size_t new_size, std::size_t align) noexcept {
  if (new_size > kMaxBlockSize) return nullptr;
  const Extent old = extent_of(user);
  if (old.front == 0 && trailed(new_size) && align <= kMinAlign) {
    void* moved = c_library::realloc(user, new_size + kTrailer);
    if (moved == nullptr) return nullptr;
    write_trailer(moved, new_size);
    return moved;
  }
  if (old.front == kHeader && !trailed(new_size)) {
    void* base = c_library::realloc(static_cast<unsigned char*>(user) - kHeader, new_size + kHeader);
    if (base == nullptr) return nullptr;
    void* moved = static_cast<unsigned char*>(base) + kHeader;
    write_header(moved, new_size, kHeader);
    return moved;
  }
  void* moved = raw_block(new_size, old.front > kHeader ? old.front : align, false);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, user, old.size < new_size ? old.size : new_size);
  raw_release(user, old);
  return moved;
}

void* new_block(std::size_t size, std::size_t align) noexcept {
  void* p = raw_block(size, align, false);
  if (p != nullptr) count_allocation(size);
  return p;
}

void* new_zeroed_block(std::size_t size, std::size_t align) noexcept {
  void* p = raw_block(size, align, true);
  if (p != nullptr) count_allocation(size);
  return p;
}

void delete_block(void* p) noexcept {
  if (p == nullptr) return;
  const Extent extent = extent_of(p);
  raw_release(p, extent);
  count_release(extent.size);
}

void* resize_block(void* p, std::size_t new_size, std::size_t align) noexcept {
  const std::size_t old_size = extent_of(p).size;
  void* moved = raw_resize(p, new_size, align);
  if (moved == nullptr) return nullptr;
  if (new_size > old_size) {
    const std::uint64_t diff = new_size - old_size;
    raise_peak(g_counters.allocated_bytes.fetch_add(diff, std::memory_order_relaxed) + diff);
  } else {
    g_counters.allocated_bytes.fetch_sub(old_size - new_size, std::memory_order_relaxed);
  }
  if (const std::uint64_t was = mapped_part(old_size), is = mapped_part(new_size); was != is) {
    if (is > was) {
      g_counters.mapped_bytes.fetch_add(is - was, std::memory_order_relaxed);
    } else {
      g_counters.mapped_bytes.fetch_sub(was - is, std::memory_order_relaxed);
    }
  }
  return moved;
}

void* new_or_throw(std::size_t size, std::size_t align) {
  for (;;) {
    if (void* p = new_block(size, align)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

AllocationCounters& allocation_counters() { return g_counters; }

AllocationSnapshot allocation_snapshot() {
  return {g_counters.allocated_bytes.load(), g_counters.allocation_count.load(),
          g_counters.deallocation_count.load(), g_counters.peak_allocated_bytes.load(),
          g_counters.mapped_bytes.load()};
}

void* CountingAllocator::allocate(std::size_t size, std::size_t align) { return new_block(size, align); }

void* CountingAllocator::allocate_zeroed(std::size_t size, std::size_t align) {
  return new_zeroed_block(size, align);
}

void CountingAllocator::release(void* block, std::size_t, std::size_t) { delete_block(block); }

void* CountingAllocator::reallocate(void* block, std::size_t, std::size_t align, std::size_t new_size) {
  return resize_block(block, new_size, align);
}

void configure_heap(std::size_t arenas) {
  // A fixed threshold also turns off the library's own raising of it.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
  // The library's own rule, which the fixed threshold turns off, keeps twice that free at a
  // heap's top before giving pages back: left at its start value, the blocks TLS sessions take
  // and free around every read and write cost a madvise and fresh page faults each time.
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kMappedBlockBytes));
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max<std::size_t>(arenas, 1)));
  g_page_mask = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)) - 1;
  g_heap_populated = reinterpret_cast<std::uintptr_t>(::sbrk(0));
}

void release_idle_large_blocks() { g_large_blocks.release_idle(); }

void link_counting_allocator() {}

}  // namespace trovane::runtime

using trovane::runtime::delete_block;
using trovane::runtime::new_block;
using trovane::runtime::new_or_throw;
using trovane::runtime::new_zeroed_block;
using trovane::runtime::resize_block;
using trovane::runtime::extent_of;

// The C allocation functions. Under the address sanitizer its own allocator must stay in place,
// so only operator new and delete are counted there.
#if !TROVANE_SANITIZED_HEAP
namespace {
bool is_power_of_two(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }
void* set_errno_null(int error) {
  errno = error;
  return nullptr;
}
}  // namespace

extern "C" {
void* malloc(std::size_t size) noexcept {
  void* p = new_block(size, 0);
  return p != nullptr ? p : set_errno_null(ENOMEM);
}
void free(void* block) noexcept { delete_block(block); }
void* calloc(std::size_t count, std::size_t size) noexcept {
  if (size != 0 && count > SIZE_MAX / size) return set_errno_null(ENOMEM);
  void* p = new_zeroed_block(count * size, 0);
  return p != nullptr ? p : set_errno_null(ENOMEM);
}
void* realloc(void* block, std::size_t size) noexcept {
  if (block == nullptr) return malloc(size);
  if (size == 0) {
    delete_block(block);
    return nullptr;
  }
  // As the C library's own realloc: a block made over-aligned may move to one that is not.
  void* p = resize_block(block, size, 0);
  return p != nullptr ? p : set_errno_null(ENOMEM);
}
void* reallocarray(void* block, std::size_t count, std::size_t size) noexcept {
  if (size != 0 && count > SIZE_MAX / size) return set_errno_null(ENOMEM);
  return realloc(block, count * size);
}
void* memalign(std::size_t align, std::size_t size) noexcept {
  if (!is_power_of_two(align)) return set_errno_null(EINVAL);
  void* p = new_block(size, align);
  return p != nullptr ? p : set_errno_null(ENOMEM);
}
void* aligned_alloc(std::size_t align, std::size_t size) noexcept { return memalign(align, size); }
int posix_memalign(void** out, std::size_t align, std::size_t size) noexcept {
  if (!is_power_of_two(align) || align % sizeof(void*) != 0) return EINVAL;
  void* p = new_block(size, align);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t size) noexcept { return memalign(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), size); }
void* pvalloc(std::size_t size) noexcept {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return memalign(page, (size + page - 1) / page * page);
}
std::size_t malloc_usable_size(void* block) noexcept { return block == nullptr ? 0 : extent_of(block).size; }
}
#endif

void* operator new(std::size_t size) { return new_or_throw(size, 0); }
void* operator new[](std::size_t size) { return new_or_throw(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return new_block(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return new_block(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return new_or_throw(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return new_or_throw(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return new_block(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return new_block(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { delete_block(p); }
void operator delete[](void* p) noexcept { delete_block(p); }
void operator delete(void* p, std::size_t) noexcept { delete_block(p); }
void operator delete[](void* p, std::size_t) noexcept { delete_block(p); }
void operator delete(void* p, std::align_val_t) noexcept { delete_block(p); }
void operator delete[](void* p, std::align_val_t) noexcept { delete_block(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { delete_block(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { delete_block(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { delete_block(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { delete_block(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { delete_block(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { delete_block(p); }
