#include "runtime/idle_caches.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace trovane::runtime {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<IdleCache>> caches;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_idle_cache(std::weak_ptr<IdleCache> cache) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Caches come and go with the hubs that own them (tests make many): the gone ones are dropped here.
  std::erase_if(r.caches, [](const std::weak_ptr<IdleCache>& c) { return c.expired(); });
  r.caches.push_back(std::move(cache));
}

void release_idle_caches() {
  std::vector<std::shared_ptr<IdleCache>> live;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.caches, [](const std::weak_ptr<IdleCache>& c) { return c.expired(); });
    live.reserve(r.caches.size());
    for (const auto& c : r.caches) {
      if (auto held = c.lock()) live.push_back(std::move(held));
    }
  }
  for (const auto& cache : live) cache->release_idle();
}

}  // namespace trovane::runtime
