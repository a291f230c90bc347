#include "runtime/counting_allocator.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace trovane::runtime {

namespace {

// Constant-initialised, so it is usable by allocations made before any constructor runs.
constinit AllocationCounters g_counters;

bool is_plain(std::size_t size, std::size_t align) { return align <= k_min_align && align <= size; }

void raise_peak(std::uint64_t total) {
  auto& peak = g_counters.peak_allocated_bytes;
  std::uint64_t seen = peak.load(std::memory_order_relaxed);
  while (total > seen && !peak.compare_exchange_weak(seen, total, std::memory_order_relaxed)) {
  }
}

void count_allocation(std::size_t size) {
  std::uint64_t total = g_counters.allocated_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  g_counters.allocation_count.fetch_add(1, std::memory_order_relaxed);
  raise_peak(total);
}

void count_release(std::size_t size) {
  g_counters.allocated_bytes.fetch_sub(size, std::memory_order_relaxed);
  g_counters.deallocation_count.fetch_add(1, std::memory_order_relaxed);
}

void* raw_aligned(std::size_t size, std::size_t align) {
  void* p = nullptr;
  if (posix_memalign(&p, align < 8 ? 8 : align, size) != 0) return nullptr;
  return p;
}

// operator new blocks carry a 16-byte header in front of the caller's block: the requested size
// and the alignment used, so every form of delete (sized or not) releases the exact count.
constexpr std::size_t k_header = 16;

void* new_block(std::size_t size, std::size_t align) noexcept {
  std::size_t front = align <= k_header ? k_header : align;
  if (size > SIZE_MAX - front) return nullptr;
  void* base = align <= k_header ? std::malloc(size + front) : raw_aligned(size + front, align);
  if (base == nullptr) return nullptr;
  auto* user = static_cast<unsigned char*>(base) + front;
  auto* header = reinterpret_cast<std::size_t*>(user - k_header);
  header[0] = size;
  header[1] = front;
  count_allocation(size);
  return user;
}

void delete_block(void* p) noexcept {
  if (p == nullptr) return;
  auto* user = static_cast<unsigned char*>(p);
  auto* header = reinterpret_cast<std::size_t*>(user - k_header);
  std::size_t size = header[0];
  std::size_t front = header[1];
  std::free(user - front);
  count_release(size);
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
          g_counters.deallocation_count.load(), g_counters.peak_allocated_bytes.load()};
}

void* CountingAllocator::allocate(std::size_t size, std::size_t align) {
  void* p = is_plain(size, align) ? std::malloc(size) : raw_aligned(size, align);
  if (p != nullptr) count_allocation(size);
  return p;
}

void* CountingAllocator::allocate_zeroed(std::size_t size, std::size_t align) {
  void* p = nullptr;
  if (is_plain(size, align)) {
    p = std::calloc(size, 1);
  } else {
    p = raw_aligned(size, align);
    if (p != nullptr) std::memset(p, 0, size);
  }
  if (p != nullptr) count_allocation(size);
  return p;
}

void CountingAllocator::release(void* block, std::size_t size, std::size_t) {
  std::free(block);
  count_release(size);
}

void* CountingAllocator::reallocate(void* block, std::size_t old_size, std::size_t align, std::size_t new_size) {
  void* p = nullptr;
  if (is_plain(new_size, align)) {
    p = std::realloc(block, new_size);
    if (p == nullptr) return nullptr;
  } else {
    p = raw_aligned(new_size, align);
    if (p == nullptr) return nullptr;
    std::memcpy(p, block, old_size < new_size ? old_size : new_size);
    std::free(block);
  }
  if (new_size > old_size) {
    std::uint64_t diff = new_size - old_size;
    raise_peak(g_counters.allocated_bytes.fetch_add(diff, std::memory_order_relaxed) + diff);
  } else {
    g_counters.allocated_bytes.fetch_sub(old_size - new_size, std::memory_order_relaxed);
  }
  return p;
}

void link_counting_allocator() {}

}  // namespace trovane::runtime

using trovane::runtime::delete_block;
using trovane::runtime::new_block;
using trovane::runtime::new_or_throw;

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
