#pragma once

// A bounded first-in first-out queue of relay frames kept as the bytes they go out as, back to
// back in blocks, with the boundary of every frame. A frame is written into it once, straight from
// where it was received, and the writer hands a run of whole frames to the TLS session from where
// they lie: a forwarded frame is copied once on its way through the relay. Not synchronised: its
// owner's lock guards it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "commons/crypto/bytes.hpp"
#include "mesh/relay/relay_frame.hpp"

namespace trovane::mesh::relay {

class EncodedFrameQueue {
 public:
  // Frames are never split across blocks; a block holds at least 15 frames of the largest size.
  static constexpr std::size_t kBlockBytes = 65536;

  // Holds at most `limit` frames (at least 1).
  explicit EncodedFrameQueue(std::size_t limit);
  ~EncodedFrameQueue();
  EncodedFrameQueue(const EncodedFrameQueue&) = delete;
  EncodedFrameQueue& operator=(const EncodedFrameQueue&) = delete;

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == limit_; }
  std::size_t limit() const { return limit_; }

  // Appends the frame's header and payload; the queue must not be full and the payload may hold
  // at most kRelayMaxPayload bytes (a broken invariant otherwise).
  void push(RelayFrameKind kind, const commons::crypto::Bytes32& node_id, std::uint16_t flags,
            std::span<const std::uint8_t> payload);
  // The bytes of the oldest frame, length field included (the queue must not be empty).
  std::span<const std::uint8_t> front() const;
  // Drops the oldest frame, whole.
  void pop();

  // The oldest frames, taken off the queue while their bytes stay where they are: at most
  // `max_frames`, none after the frame that brings their size to `max_bytes`, and only frames that
  // lie one after the other (a run stops where a block ends). The bytes stay valid, whatever is
  // pushed or dropped meanwhile, until give_back(); only one run is out at a time.
  struct Run {
    std::span<const std::uint8_t> bytes;
    std::size_t frames = 0;
    std::size_t payload_bytes = 0;
    std::size_t max_payload = 0;
  };
  Run take(std::size_t max_frames, std::size_t max_bytes);
  void give_back();
  bool run_out() const { return taken_ != nullptr; }

  // Drops every frame; a run that is out stays valid until given back.
  void clear();
  // Gives back the blocks and frees the boundary ring while no frame waits and no run is out. A
  // block let go of goes to a small pool of the thread's own, which new blocks are drawn from.
  void release_memory();
  // Bytes of blocks held (queued or out).
  std::size_t held_bytes() const;

 private:
  struct Block {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t end = 0;
  };

  bool is_taken(const Block& block) const;
  // The ring's next slot, without a division (one per frame would show).
  void advance_head() {
    if (++head_ == sizes_.size()) head_ = 0;
  }
  // Lets go of a block whose frames are all gone; kept while the run that is out lies in it.
  void retire(Block block);
  // Moves past blocks whose frames are all gone; rewinds the last one when it is empty.
  void settle();

  const std::size_t limit_;
  // The oldest frame starts at read_ in blocks_.front(); new ones go at the end of the last block.
  std::vector<Block> blocks_;
  std::size_t read_ = 0;
  // The run that is out, and its block once that left blocks_.
  const std::uint8_t* taken_ = nullptr;
  std::unique_ptr<std::uint8_t[]> taken_block_;
  // Each frame's size in bytes, oldest first: a ring that grows with the queue up to limit_.
  std::vector<std::uint16_t> sizes_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace trovane::mesh::relay
