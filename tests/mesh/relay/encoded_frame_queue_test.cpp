#include "mesh/relay/encoded_frame_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/relay/relay_hub.hpp"

namespace trovane::mesh::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A WireGuard frame from node `tag` whose payload (`size` bytes, at least 2) starts with 4 and
// `tag`, so that a frame's bytes tell which frame they are.
RelayFrame tagged_frame(std::uint8_t tag, std::size_t size = 2) {
  RelayFrame frame{RelayFrameKind::WireGuardPacket, {}, 0, Bytes(size, tag)};
  frame.node_id.fill(tag);
  frame.payload[0] = 4;
  return frame;
}

void push_frame(EncodedFrameQueue& q, const RelayFrame& f) { q.push(f.kind, f.node_id, f.flags, f.payload); }

Bytes encoded(const RelayFrame& f) { return encode_relay_frame(f).value(); }

Bytes encoded_run(std::initializer_list<RelayFrame> frames) {
  Bytes out;
  for (const auto& f : frames) (void)append_relay_frame(out, f);
  return out;
}

Bytes copy_of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(EncodedFrameQueue, KeepsEachFramesBytesAndBoundaryInOrder) {
  const std::vector<RelayFrame> frames = {tagged_frame(1, 2), {RelayFrameKind::WireGuardPacket, {}, 0, {}}, tagged_frame(3, kRelayMaxPayload),
                                          tagged_frame(4, 1400)};
  EncodedFrameQueue q(8);
  for (const auto& f : frames) push_frame(q, f);
  EXPECT_EQ(q.size(), frames.size());
  for (const auto& f : frames) {
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(copy_of(q.front()), encoded(f));
    q.pop();
  }
  EXPECT_TRUE(q.empty());
}

// A run holds whole frames that lie one after the other: it stops at the frame count, after the
// frame that reaches the byte limit, and where a block ends; what it leaves goes with the next.
TEST(EncodedFrameQueue, RunsTakeWholeFramesUpToTheirLimits) {
  struct Case {
    std::string name;
    std::size_t frames, payload;  // frames queued, payload bytes each
    std::size_t max_frames, max_bytes;
    std::vector<std::size_t> runs;  // frames per run until the queue is empty
  };
  const std::size_t frame1400 = kRelayFrameHeader + 1400;
  const std::size_t per_block = EncodedFrameQueue::kBlockBytes / frame1400;  // 45
  const Case cases[] = {
      {"frame count", 20, 2, 16, 65536, {16, 4}},
      {"byte limit reached by a frame", 3, 1400, 16, frame1400, {1, 1, 1}},
      {"byte limit passed by a frame", 5, 1400, 16, frame1400 + 1, {2, 2, 1}},
      {"block end", per_block + 3, 1400, 100, 1 << 20, {per_block, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncodedFrameQueue q(1000);
    Bytes all;
    for (std::size_t i = 0; i < c.frames; ++i) {
      const auto f = tagged_frame(static_cast<std::uint8_t>(i), c.payload);
      push_frame(q, f);
      (void)append_relay_frame(all, f);
    }
    Bytes sent;
    std::vector<std::size_t> runs;
    while (!q.empty()) {
      const auto run = q.take(c.max_frames, c.max_bytes);
      ASSERT_GT(run.frames, 0u);
      EXPECT_EQ(run.payload_bytes, run.frames * c.payload);
      EXPECT_EQ(run.max_payload, c.payload);
      runs.push_back(run.frames);
      sent.insert(sent.end(), run.bytes.begin(), run.bytes.end());
      q.give_back();
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(sent, all) << "every frame once, in order";
    EXPECT_EQ(q.take(16, 65536).frames, 0u);
    q.give_back();
  }
}

// The writer sends a run from the queue's memory while producers go on: neither new frames nor
// dropped ones, nor the run's block being left behind, may touch its bytes.
TEST(EncodedFrameQueue, ARunOutStaysIntactWhileTheQueueMovesOn) {
  EncodedFrameQueue q(4);
  push_frame(q, tagged_frame(1, 1400));
  push_frame(q, tagged_frame(2, 1400));
  const auto run = q.take(1, 65536);
  const Bytes expected = encoded(tagged_frame(1, 1400));
  ASSERT_EQ(copy_of(run.bytes), expected);
  // Enough frames through the queue, dropping the oldest as it fills, to pass several blocks.
  std::uint8_t tag = 3;
  for (int i = 0; i < 1000; ++i, ++tag) {
    if (q.full()) q.pop();
    push_frame(q, tagged_frame(tag, 1400));
  }
  EXPECT_EQ(copy_of(run.bytes), expected);
  EXPECT_LE(q.held_bytes(), 3 * EncodedFrameQueue::kBlockBytes) << "blocks left behind are reused, not piled up";
  q.give_back();
  for (auto want = static_cast<std::uint8_t>(tag - 4); !q.empty(); ++want) {
    EXPECT_EQ(copy_of(q.front()), encoded(tagged_frame(want, 1400)));
    q.pop();
  }
}

TEST(EncodedFrameQueue, HoldsMemoryOnlyWhileFramesWaitOrARunIsOut) {
  EncodedFrameQueue q(2);
  EXPECT_EQ(q.held_bytes(), 0u) << "an idle queue holds no block";
  push_frame(q, tagged_frame(1));
  push_frame(q, tagged_frame(2));
  EXPECT_TRUE(q.full());
  q.release_memory();
  EXPECT_EQ(q.size(), 2u) << "waiting frames keep their memory";
  const auto run = q.take(16, 65536);
  EXPECT_EQ(run.frames, 2u);
  q.clear();
  q.release_memory();
  EXPECT_EQ(copy_of(run.bytes), encoded_run({tagged_frame(1), tagged_frame(2)})) << "a run out keeps its memory";
  q.give_back();
  q.release_memory();
  EXPECT_EQ(q.held_bytes(), 0u);
}

// Drop-oldest over a queue whose oldest frames are being written: only whole frames still queued
// are dropped, the batch out is written as taken, and the counters read as before.
TEST(RelayDataQueueBytes, DropOldestDropsWholeQueuedFramesWhileABatchIsOut) {
  RelayDataQueue queues(3, DataQueueOverflowPolicy::DropOldest);
  for (std::uint8_t tag : {1, 2, 3}) EXPECT_EQ(queues.push_data(tagged_frame(tag, 1000)), RelayDataQueue::Push::Queued);
  const auto batch = queues.take_data_batch(1, 65536);
  ASSERT_EQ(batch.frames, 1u);
  EXPECT_EQ(queues.push_data(tagged_frame(4, 1000)), RelayDataQueue::Push::Queued);
  EXPECT_EQ(queues.push_data(tagged_frame(5, 1000)), RelayDataQueue::Push::DroppedOldest);
  EXPECT_EQ(copy_of(batch.bytes), encoded(tagged_frame(1, 1000)));
  queues.finish_data_batch();
  std::vector<std::uint8_t> left;
  while (auto f = queues.try_pop_data()) {
    EXPECT_EQ(*f, tagged_frame(f->payload[1], 1000)) << "frames come out whole";
    left.push_back(f->payload[1]);
  }
  EXPECT_EQ(left, (std::vector<std::uint8_t>{3, 4, 5}));
  const auto snap = queues.snapshot();
  EXPECT_EQ(snap.enqueued, 5u);
  EXPECT_EQ(snap.dropped_oldest, 1u);
  EXPECT_EQ(snap.depth_max, 3u);
  queues.release_idle_memory();
  EXPECT_EQ(queues.data_memory_bytes(), 0u);
}

}  // namespace
}  // namespace trovane::mesh::relay
