#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "runtime/counting_allocator.hpp"
#include "support/test_certificate.hpp"

#if defined(__SANITIZE_ADDRESS__)
// A request too large to serve fails with no block, as in the C library, rather than ending the
// program: FailedAllocationChangesNoCounter makes one.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace trovane::runtime {
namespace {

TEST(CountingAllocator, CountersBalanceAfterChurnOnEightThreads) {
  auto churn = [](int rounds) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t, rounds] {
        for (int round = 0; round < rounds; ++round) {
          std::vector<std::unique_ptr<std::string>> held;
          for (int i = 0; i < 16; ++i) held.push_back(std::make_unique<std::string>(static_cast<std::size_t>(64 + t * i), 'x'));
          auto* aligned = new (std::align_val_t{64}) char[200];
          delete[] aligned;
        }
      });
    }
    for (auto& th : threads) th.join();
  };
  // The C library keeps a little memory for threads once it has made some; warm that first.
  churn(1);
  auto before = allocation_snapshot();
  churn(2000);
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

// A block says how large it was asked to be in the bytes past its end or in a header before it,
// by its size: a caller that fills every byte it asked for, at any size and alignment, leaves
// that intact, through reallocations between the two kinds and across the sizes where the C
// library's rounding leaves no byte spare or a page of them.
TEST(CountingAllocator, CountsRequestedSizesWhenCallersFillTheirWholeBlocks) {
  const std::size_t sizes[] = {0, 1, 8, 15, 16, 23, 24, 25, 40, 254, 255, 256, 1000, 1023, 1024, 4095, kMappedBlockBytes - 17,
                               kMappedBlockBytes, (1u << 20) + 3};
  for (const std::size_t align : {std::size_t{8}, std::size_t{64}}) {
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(::testing::Message() << "size " << size << " align " << align);
      const auto base = allocation_snapshot();
      auto* block = static_cast<unsigned char*>(CountingAllocator::allocate(size, align));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % align, 0u);
      std::memset(block, 0xff, size);
      EXPECT_EQ(allocation_snapshot().allocated_bytes - base.allocated_bytes, size);
      for (const std::size_t next : sizes) {
        block = static_cast<unsigned char*>(CountingAllocator::reallocate(block, size, align, next));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % align, 0u);
        EXPECT_EQ(allocation_snapshot().allocated_bytes - base.allocated_bytes, next);
        std::memset(block, 0xff, next);
        block = static_cast<unsigned char*>(CountingAllocator::reallocate(block, next, align, size));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(allocation_snapshot().allocated_bytes - base.allocated_bytes, size);
        std::memset(block, 0xff, size);
      }
#if !defined(__SANITIZE_ADDRESS__)
      EXPECT_EQ(malloc_usable_size(block), size);
#endif
      CountingAllocator::release(block, size, align);
      EXPECT_EQ(allocation_snapshot().allocated_bytes, base.allocated_bytes);
    }
  }
}

// A heap trim looks only at the heaps' share: blocks the C library maps on their own are counted
// apart, also when a reallocation moves a block across that size.
TEST(CountingAllocator, CountsBlocksMappedOnTheirOwnApart) {
  constexpr std::size_t kLarge = 1u << 20;
  const auto base = allocation_snapshot();
  const auto mapped = [&] { return allocation_snapshot().mapped_bytes - base.mapped_bytes; };
  void* small = CountingAllocator::allocate(100, 8);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(mapped(), 0u);
  void* large = CountingAllocator::allocate(kLarge, 8);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(mapped(), kLarge);
  large = CountingAllocator::reallocate(large, kLarge, 8, 1000);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(mapped(), 0u);
  small = CountingAllocator::reallocate(small, 100, 8, kMappedBlockBytes);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(mapped(), kMappedBlockBytes);
  CountingAllocator::release(small, kMappedBlockBytes, 8);
  CountingAllocator::release(large, 1000, 8);
  EXPECT_EQ(mapped(), 0u);
  EXPECT_EQ(allocation_snapshot().allocated_bytes, base.allocated_bytes);
}

TEST(CountingAllocator, FailedAllocationChangesNoCounter) {
  auto base = allocation_snapshot();
  EXPECT_EQ(CountingAllocator::allocate(SIZE_MAX / 2, 8), nullptr);
  auto after = allocation_snapshot();
  EXPECT_EQ(after.allocated_bytes, base.allocated_bytes);
  EXPECT_EQ(after.allocation_count, base.allocation_count);
}

#if !defined(__SANITIZE_ADDRESS__)
// The C allocation functions are counted as well: most of a server's memory is held by the TLS
// library (and the store), which never calls operator new.
TEST(CountingAllocator, CountsTheMemoryOfOpenTlsSessions) {
  boost::asio::ssl::context server_ctx(boost::asio::ssl::context::tls_server);
  testing::use_test_certificate(server_ctx);
  boost::asio::ssl::context client_ctx(boost::asio::ssl::context::tls_client);

  struct Session {
    SSL* client;
    SSL* server;
  };
  const auto before = allocation_snapshot();
  const std::uint64_t malloc_calls_before = before.allocation_count;
  // Called through a pointer, or the compiler drops the pair.
  void* (*volatile c_malloc)(std::size_t) = std::malloc;
  void* c_block = c_malloc(1000);
  EXPECT_EQ(allocation_snapshot().allocated_bytes - before.allocated_bytes, 1000u);
  std::free(c_block);

  std::vector<Session> sessions;
  for (int i = 0; i < 20; ++i) {
    Session s{SSL_new(client_ctx.native_handle()), SSL_new(server_ctx.native_handle())};
    BIO *client_bio = nullptr, *server_bio = nullptr;
    ASSERT_EQ(BIO_new_bio_pair(&client_bio, 0, &server_bio, 0), 1);
    SSL_set_bio(s.client, client_bio, client_bio);
    SSL_set_bio(s.server, server_bio, server_bio);
    SSL_set_connect_state(s.client);
    SSL_set_accept_state(s.server);
    bool client_done = false, server_done = false;
    for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
      if (!client_done) client_done = SSL_do_handshake(s.client) == 1;
      if (!server_done) server_done = SSL_do_handshake(s.server) == 1;
    }
    ASSERT_TRUE(client_done && server_done) << "in-memory handshake " << i;
    sessions.push_back(s);
  }
  const auto open = allocation_snapshot();
  // A finished TLS session holds some kilobytes in the library: twenty of them must show.
  EXPECT_GT(open.allocated_bytes, before.allocated_bytes + 20u * 4096u);
  EXPECT_GT(open.allocation_count - malloc_calls_before, 20u * 50u);

  for (Session& s : sessions) {
    SSL_free(s.client);
    SSL_free(s.server);
  }
  EXPECT_LT(allocation_snapshot().allocated_bytes, open.allocated_bytes - 20u * 4096u);
}

// A copy of this program that runs one test body reports nothing itself: its failures go to its
// standard error, which the check shows when the copy's exit status says it failed.
[[noreturn]] void exit_with_test_result() {
  const ::testing::TestResult& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result.total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result.GetTestPartResult(i);
    if (part.failed()) std::fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.message());
  }
  std::exit(result.Failed() ? 1 : 0);
}

// The C library maps a large block on its own only when no free hole of its heap can hold it, and
// the tests run before these leave holes of megabytes behind (their large buffers were made in the
// heap before any threshold was fixed, and freed runs of small blocks merge). The tests that watch
// blocks being mapped therefore run in a fresh copy of this program, with an unused heap.
void in_fresh_process(void (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        exit_with_test_result();
      },
      ::testing::ExitedWithCode(0), "");
}

// Left to itself the C library raises its mapping threshold to the size of the largest mapped block
// freed and from then on serves large blocks from its heap, where each one leaves a hole behind
// once a small long-lived block lands after it: a burst of joins followed by encoded snapshots
// and small session blocks made in turn kept the heap at the sum of the large blocks.
TEST(CountingAllocator, LargeBlocksStayMappedAfterALargerOneWasFreed) {
  in_fresh_process([] {
    configure_heap(1);
    auto mapped_blocks = [] { return mallinfo2().hblks; };
    constexpr std::size_t kBurst = 16 * 1024 * 1024;
    char* burst = static_cast<char*>(std::malloc(kBurst));
    ASSERT_NE(burst, nullptr);
    burst[0] = 1;
    std::free(burst);

    const std::size_t before = mapped_blocks();
    char* block = static_cast<char*>(std::malloc(kBurst / 4));
    ASSERT_NE(block, nullptr);
    block[0] = 1;
    EXPECT_EQ(mapped_blocks(), before + 1);
    std::free(block);
    EXPECT_EQ(mapped_blocks(), before);
  });
}

// A write transaction of the store frees and takes the same few large blocks for every request of
// a group commit. A freed large block serves the next request of about its size, never a zeroed
// one and never a much smaller one, and what went unused between two idle checks is unmapped.
TEST(CountingAllocator, ReusesFreedLargeBlocksOnlyThroughABurst) {
  in_fresh_process([] {
    configure_heap(1);
    release_idle_large_blocks();
    release_idle_large_blocks();
    const auto mapped_blocks = [] { return mallinfo2().hblks; };
    const std::size_t before = mapped_blocks();
    const auto base = allocation_snapshot();
    constexpr std::size_t kBlock = 2u << 20;

    auto* first = static_cast<unsigned char*>(CountingAllocator::allocate(kBlock, 8));
    ASSERT_NE(first, nullptr);
    std::memset(first, 0xab, kBlock);
    CountingAllocator::release(first, kBlock, 8);
    EXPECT_EQ(mapped_blocks(), before + 1);
    EXPECT_EQ(allocation_snapshot().mapped_bytes, base.mapped_bytes);

    void* again = CountingAllocator::allocate(kBlock - 100, 8);
    EXPECT_EQ(again, first);
    EXPECT_EQ(allocation_snapshot().allocated_bytes - base.allocated_bytes, kBlock - 100);
    CountingAllocator::release(again, kBlock - 100, 8);

    auto* zeroed = static_cast<unsigned char*>(CountingAllocator::allocate_zeroed(kBlock - 100, 8));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_NE(zeroed, first);
    EXPECT_EQ(zeroed[0], 0);
    EXPECT_EQ(zeroed[kBlock - 101], 0);
    void* smaller = CountingAllocator::allocate(kBlock / 2, 8);
    EXPECT_NE(smaller, first);
    CountingAllocator::release(smaller, kBlock / 2, 8);
    CountingAllocator::release(zeroed, kBlock - 100, 8);

    release_idle_large_blocks();  // one was taken since the last check: all stay
    EXPECT_GT(mapped_blocks(), before);
    release_idle_large_blocks();
    EXPECT_EQ(mapped_blocks(), before);
    EXPECT_EQ(allocation_snapshot().allocated_bytes, base.allocated_bytes);
  });
}

// A burst of joins grows the main heap by tens of megabytes, all of it written soon after: the
// pages it grew by are in place before anything touches them, and what the blocks already held
// stays as it was.
TEST(CountingAllocator, PutsThePagesTheMainHeapGrewByInPlaceAtOnce) {
  in_fresh_process([] {
    configure_heap(1);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    constexpr std::size_t kBlock = 64 * 1024;
    std::vector<unsigned char*> blocks;
    const auto start = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    unsigned char* grown = nullptr;
    for (int i = 0; i < 64 && grown == nullptr; ++i) {
      auto* block = static_cast<unsigned char*>(std::malloc(kBlock));
      ASSERT_NE(block, nullptr);
      std::memset(block, i + 1, 16);  // what a caller writes first, its block's head
      blocks.push_back(block);
      if (reinterpret_cast<std::uintptr_t>(::sbrk(0)) > start) grown = block;
    }
    ASSERT_NE(grown, nullptr) << "the heap never grew";
    // Past the block that made the heap grow, up to its new top: nothing of ours touched it.
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(grown) + kBlock + page) & ~(page - 1);
    const auto top = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    ASSERT_GT(top, from);
    std::vector<unsigned char> resident((top - from) / page);
    ASSERT_EQ(::mincore(reinterpret_cast<void*>(from), top - from, resident.data()), 0);
    std::size_t absent = 0;
    for (unsigned char r : resident) absent += (r & 1) == 0 ? 1 : 0;
    EXPECT_EQ(absent, 0u) << "of " << resident.size() << " pages";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i][0], static_cast<unsigned char>(i + 1));
      EXPECT_EQ(blocks[i][15], static_cast<unsigned char>(i + 1));
      std::free(blocks[i]);
    }
  });
}
#endif

}  // namespace
}  // namespace trovane::runtime
