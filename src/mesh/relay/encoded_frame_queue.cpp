/*
 * Keeps frames back to back in fixed-size blocks drawn from a per-thread pool, with a ring of
 * frame sizes (sizes_, head_, count_) marking each frame's boundary, and read_ marking where the
 * oldest frame starts in the first block. push writes at the end of the last block and opens a new
 * block when the frame does not fit there; pop and take advance read_ and the ring, and settle
 * drops the blocks that have been read through. take lends out contiguous bytes and records their
 * start in taken_, which keeps the block holding them from being reused until give_back.
 */
#include "mesh/relay/encoded_frame_queue.hpp"

#include <algorithm>
#include <cstring>

#include "commons/exit_status.hpp"

namespace trovane::mesh::relay {

// A larger frame limit fails the build here, not at run time, because a block could then no longer
// hold the 15 largest frames it promises.
static_assert(EncodedFrameQueue::kBlockBytes >= 15 * (4 + kRelayMaxFrameLen));

namespace {

// Blocks a queue let go of wait here for the next queue of the thread that fills: a busy relay
// thread passes blocks from queue to queue, and a queue that drains at every write (its writer
// keeping up) gives its block back and takes it again, without the allocator.
constexpr std::size_t kPooledBlocks = 8;

std::vector<std::unique_ptr<std::uint8_t[]>>& block_pool() {
  // Each thread has its own pool, so no lock is needed; a block freed on another thread goes into
  // that thread's pool.
  thread_local std::vector<std::unique_ptr<std::uint8_t[]>> pool;
  return pool;
}

std::unique_ptr<std::uint8_t[]> new_block() {
  auto& pool = block_pool();
  if (pool.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(EncodedFrameQueue::kBlockBytes);
  auto block = std::move(pool.back());
  pool.pop_back();
  return block;
}

void free_block(std::unique_ptr<std::uint8_t[]> block) {
  auto& pool = block_pool();
  // An empty pointer is ignored; when the pool is full, the block is freed as the pointer goes out
  // of scope.
  if (!block || pool.size() >= kPooledBlocks) return;
  if (pool.capacity() == 0) pool.reserve(kPooledBlocks);
  pool.push_back(std::move(block));
}

}  // namespace

// A limit of 0 becomes 1, since otherwise full() would hold from the start and every push would
// fail.
EncodedFrameQueue::EncodedFrameQueue(std::size_t limit) : limit_(std::max<std::size_t>(1, limit)) {}

bool EncodedFrameQueue::is_taken(const Block& block) const {
  return taken_ != nullptr && taken_ >= block.bytes.get() && taken_ < block.bytes.get() + kBlockBytes;
}

EncodedFrameQueue::~EncodedFrameQueue() {
  for (Block& block : blocks_) free_block(std::move(block.bytes));
  free_block(std::move(taken_block_));
}

void EncodedFrameQueue::retire(Block block) {
  if (is_taken(block)) {
    taken_block_ = std::move(block.bytes);
  } else {
    free_block(std::move(block.bytes));
  }
}

void EncodedFrameQueue::settle() {
  // The last block is never dropped here, so push always has a block to write into.
  while (blocks_.size() > 1 && read_ == blocks_.front().end) {
    retire(std::move(blocks_.front()));
    blocks_.erase(blocks_.begin());
    read_ = 0;
  }
  // Written from the start again, unless the run that is out lies in it.
  if (blocks_.size() == 1 && read_ == blocks_.front().end && !is_taken(blocks_.front())) read_ = blocks_.front().end = 0;
}

void EncodedFrameQueue::push(RelayFrameKind kind, const commons::crypto::Bytes32& node_id, std::uint16_t flags,
                             std::span<const std::uint8_t> payload) {
  if (payload.size() > kRelayMaxPayload) commons::invariant_failure("relay frame payload over the frame limit queued");
  if (full()) commons::invariant_failure("relay frame pushed onto a full queue");
  const std::size_t size = kRelayFrameHeader + payload.size();
  // When the frame does not fit in what is left of the last block, a new block opens, and settle
  // can then retire the previous block once it is read through. For example, 200 bytes left and a
  // 300-byte frame opens a block.
  if (blocks_.empty() || kBlockBytes - blocks_.back().end < size) {
    Block fresh{new_block(), 0};
    blocks_.push_back(std::move(fresh));
    settle();
  }
  Block& tail = blocks_.back();
  std::uint8_t* at = tail.bytes.get() + tail.end;
  write_relay_frame_header(at, kind, node_id, flags, payload.size());
  if (!payload.empty()) std::memcpy(at + kRelayFrameHeader, payload.data(), payload.size());
  tail.end += size;
  if (count_ == sizes_.size()) {
    // The ring doubles from 16 up to limit_, copying oldest first from head_ so the new ring
    // starts at 0. With a limit of 40 it grows 16, 32, 40. Because full() was checked first, the
    // new size always exceeds count_.
    std::vector<std::uint16_t> grown(std::min(limit_, std::max<std::size_t>(16, sizes_.size() * 2)));
    for (std::size_t i = 0; i < count_; ++i) grown[i] = sizes_[(head_ + i) % sizes_.size()];
    sizes_ = std::move(grown);
    head_ = 0;
  }
  std::size_t slot = head_ + count_;
  // One subtraction is enough, since both head_ and count_ stay below the ring's size.
  if (slot >= sizes_.size()) slot -= sizes_.size();
  sizes_[slot] = static_cast<std::uint16_t>(size);
  ++count_;
}

std::span<const std::uint8_t> EncodedFrameQueue::front() const {
  return std::span<const std::uint8_t>(blocks_.front().bytes.get() + read_, sizes_[head_]);
}

void EncodedFrameQueue::pop() {
  // If this frame was the last one in its block, settle retires the block or rewinds it.
  read_ += sizes_[head_];
  advance_head();
  --count_;
  settle();
}

EncodedFrameQueue::Run EncodedFrameQueue::take(std::size_t max_frames, std::size_t max_bytes) {
  if (taken_ != nullptr) commons::invariant_failure("a second run taken off a relay frame queue");
  Run run;
  if (count_ == 0) return run;
  const Block& block = blocks_.front();
  const std::uint8_t* start = block.bytes.get() + read_;
  std::size_t bytes = 0;
  // The run stops after max_frames frames, once the bytes reach max_bytes, or at the end of the
  // first block. The byte check comes before each frame, so the last frame can carry the run past
  // max_bytes: with max_bytes 1000 and 600-byte frames, the run takes 1200 bytes.
  while (count_ != 0 && run.frames < max_frames && bytes < max_bytes && read_ < block.end) {
    const std::size_t size = sizes_[head_];
    read_ += size;
    advance_head();
    --count_;
    bytes += size;
    ++run.frames;
    run.payload_bytes += size - kRelayFrameHeader;
    run.max_payload = std::max(run.max_payload, size - kRelayFrameHeader);
  }
  run.bytes = std::span<const std::uint8_t>(start, bytes);
  taken_ = start;
  settle();
  return run;
}

void EncodedFrameQueue::give_back() {
  taken_ = nullptr;
  // If the run's block is still in blocks_, taken_block_ is empty and free_block ignores it;
  // settle can now rewind that block.
  free_block(std::move(taken_block_));
  settle();
}

void EncodedFrameQueue::clear() {
  // Retiring each block moves the one holding an outstanding run into taken_block_, so that run
  // stays valid.
  for (Block& block : blocks_) retire(std::move(block));
  blocks_.clear();
  read_ = 0;
  head_ = 0;
  count_ = 0;
}

void EncodedFrameQueue::release_memory() {
  // Does nothing while frames wait or a run is out.
  if (count_ != 0 || taken_ != nullptr) return;
  for (Block& block : blocks_) free_block(std::move(block.bytes));
  std::vector<Block>().swap(blocks_);
  read_ = 0;
  // The next push grows the ring again from 16 slots.
  sizes_ = {};
  head_ = 0;
}

std::size_t EncodedFrameQueue::held_bytes() const {
  // Counts whole blocks, not the bytes written into them.
  return kBlockBytes * (blocks_.size() + (taken_block_ ? 1 : 0));
}

}  // namespace trovane::mesh::relay
