#pragma once

// Storage kept for the next burst of work (released messages with their buffers, ready for the next
// build) is given back once the bursts are over: the heap trim loop asks every registered cache at
// its steady pace, and a cache that nobody drew on since it was last asked frees what it keeps.
// Without this, what a burst of joins left in such caches stays for as long as the process runs.

#include <memory>

namespace trovane::runtime {

class IdleCache {
 public:
  virtual ~IdleCache() = default;
  // Frees what is kept, unless some of it was taken since the last call.
  virtual void release_idle() = 0;
};

// Asks `cache` from now on, for as long as it lives.
void register_idle_cache(std::weak_ptr<IdleCache> cache);

// Asks every cache that still lives, outside the registry's lock.
void release_idle_caches();

}  // namespace trovane::runtime
