#pragma once

// Storage of large shared messages lent from one build to the next. A message handed to sessions
// lives, immutable, until the last of them has written it; built afresh each time, its blocks
// (above the size the C library maps on its own) would cost a mapping, its page faults and an
// unmapping on every build. A builder takes a released value instead, overwrites its contents
// (keeping their storage) and hands it out; whichever thread lets go of it last puts it back,
// unless enough are kept already. The pool may outlive its builder: values released then are
// freed. Once the builds stop, what the pool keeps is freed too: it is an idle cache
// (runtime/idle_caches.hpp), and a pool that nobody took from since the last ask lets go of its
// values, so that a burst of builds long past holds no memory.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/idle_caches.hpp"

namespace trovane::mesh::control {

template <class T, std::size_t Capacity>
class Spares {
 public:
  Spares() { runtime::register_idle_cache(pool_); }
  Spares(const Spares&) = delete;
  Spares& operator=(const Spares&) = delete;

  // A released value, its contents as they were left, or a new one.
  std::unique_ptr<T> take() {
    {
      std::lock_guard lock(pool_->mutex);
      pool_->taken = true;
      if (!pool_->values.empty()) {
        auto spare = std::move(pool_->values.back());
        pool_->values.pop_back();
        return spare;
      }
    }
    return std::make_unique<T>();
  }

  // Gives back a value that was never handed out (scratch storage, or a build that failed).
  void keep(std::unique_ptr<T> value) { put_back(*pool_, std::move(value)); }

  // Shares `value`; it returns here when its last holder lets go.
  std::shared_ptr<const T> hand_out(std::unique_ptr<T> value) {
    const std::weak_ptr<Pool> home = pool_;
    return std::shared_ptr<const T>(value.release(), [home](const T* released) {
      std::unique_ptr<T> owned(const_cast<T*>(released));
      if (const auto pool = home.lock()) put_back(*pool, std::move(owned));
    });
  }

 private:
  struct Pool final : runtime::IdleCache {
    std::mutex mutex;
    std::vector<std::unique_ptr<T>> values;
    bool taken = false;  // a build took a value since the last release_idle

    void release_idle() override {
      std::vector<std::unique_ptr<T>> dropped;  // freed outside the lock
      std::lock_guard lock(mutex);
      if (std::exchange(taken, false)) return;
      dropped.swap(values);
    }
  };

  static void put_back(Pool& pool, std::unique_ptr<T> value) {
    std::unique_ptr<T> dropped;  // freed outside the lock
    std::lock_guard lock(pool.mutex);
    if (pool.values.size() < Capacity) {
      pool.values.push_back(std::move(value));
    } else {
      dropped = std::move(value);
    }
  }

  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
};

}  // namespace trovane::mesh::control
