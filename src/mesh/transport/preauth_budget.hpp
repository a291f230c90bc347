#pragma once

// The room that the frame buffers of connections not yet authenticated share. Such a connection
// costs its peer nothing to open, and a frame prefix may announce a body of up to 1 MiB: a reader
// takes room here as its buffer grows with the bytes that arrive, and gives it back when the
// buffer goes or its connection has authenticated. Room the cap cannot give is refused, and the
// reader's connection is closed; the refusals of one episode are logged once, with the recovery
// when room is granted again.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "mesh/transport/refusal_episodes.hpp"

namespace trovane::mesh::transport {

class PreAuthBudget {
 public:
  explicit PreAuthBudget(std::size_t cap) : cap_(cap) {}
  PreAuthBudget(const PreAuthBudget&) = delete;
  PreAuthBudget& operator=(const PreAuthBudget&) = delete;

  // Takes `bytes` unless the total held would pass the cap; a refusal takes nothing.
  bool try_take(std::size_t bytes);
  void give_back(std::size_t bytes);

  std::size_t held() const { return held_.load(); }
  std::size_t cap() const { return cap_; }
  std::uint64_t refused_total() const { return refusals_.total(); }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> held_{0};
  RefusalEpisodes refusals_;
};

}  // namespace trovane::mesh::transport
