#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/counting_allocator.hpp"

namespace trovane::runtime {
namespace {

TEST(CountingAllocator, CountersBalanceAfterChurnOnEightThreads) {
  auto before = allocation_snapshot();
  {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int round = 0; round < 2000; ++round) {
        std::vector<std::unique_ptr<std::string>> held;
        for (int i = 0; i < 16; ++i) held.push_back(std::make_unique<std::string>(static_cast<std::size_t>(64 + t * i), 'x'));
        auto* aligned = new (std::align_val_t{64}) char[200];
        delete[] aligned;
      }
    });
  }
  for (auto& th : threads) th.join();
  }
  auto after = allocation_snapshot();
  // The thread objects themselves are gone again too; what remains is what this test holds.
  EXPECT_EQ(after.allocated_bytes, before.allocated_bytes);
  EXPECT_EQ(after.allocation_count - before.allocation_count, after.deallocation_count - before.deallocation_count);
  EXPECT_GE(after.allocation_count - before.allocation_count, 8u * 2000u * 17u);
  EXPECT_GE(after.peak_allocated_bytes, before.allocated_bytes);
}

TEST(CountingAllocator, RawOperationsCountRequestedSizes) {
  auto base = allocation_snapshot();
  void* p = CountingAllocator::allocate(100, 8);
  ASSERT_NE(p, nullptr);
  auto a = allocation_snapshot();
  EXPECT_EQ(a.allocated_bytes - base.allocated_bytes, 100u);
  EXPECT_GE(a.peak_allocated_bytes, a.allocated_bytes);
  std::memset(p, 7, 100);

  p = CountingAllocator::reallocate(p, 100, 8, 300);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(allocation_snapshot().allocated_bytes - base.allocated_bytes, 300u);
  p = CountingAllocator::reallocate(p, 300, 8, 100);
  EXPECT_EQ(allocation_snapshot().allocated_bytes - base.allocated_bytes, 100u);
  EXPECT_EQ(static_cast<unsigned char*>(p)[99], 7);
  CountingAllocator::release(p, 100, 8);

  // Over-aligned blocks keep their content across a reallocation and honour the alignment.
  void* q = CountingAllocator::allocate_zeroed(64, 32);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % 32, 0u);
  EXPECT_EQ(static_cast<unsigned char*>(q)[63], 0);
  static_cast<unsigned char*>(q)[10] = 9;
  q = CountingAllocator::reallocate(q, 64, 32, 4096);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % 32, 0u);
  EXPECT_EQ(static_cast<unsigned char*>(q)[10], 9);
  CountingAllocator::release(q, 4096, 32);

  auto end = allocation_snapshot();
  EXPECT_EQ(end.allocated_bytes, base.allocated_bytes);
  EXPECT_EQ(end.allocation_count - base.allocation_count, 2u);
  EXPECT_EQ(end.deallocation_count - base.deallocation_count, 2u);
}

TEST(CountingAllocator, FailedAllocationChangesNoCounter) {
  auto base = allocation_snapshot();
  EXPECT_EQ(CountingAllocator::allocate(SIZE_MAX / 2, 8), nullptr);
  auto after = allocation_snapshot();
  EXPECT_EQ(after.allocated_bytes, base.allocated_bytes);
  EXPECT_EQ(after.allocation_count, base.allocation_count);
}

}  // namespace
}  // namespace trovane::runtime
