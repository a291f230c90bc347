#pragma once

// The one primitive under the token tree, the channels and the signal inbox: coroutines park on
// a shared state until another thread changes it. Every wait can be cancelled by the awaiting
// side (awaitable operators cancel the losing branch), and completion always goes through the
// waiter's own executor, never inline in the notifying thread.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace trovane::runtime {

namespace asio = boost::asio;

class WaitQueue {
 public:
  // The caller-visible mutex that guards both the owner's state and the waiters.
  std::mutex& mutex() { return core_->mutex; }

  // Suspends until `ready()` (evaluated under the mutex) holds. Returns false when the wait was
  // cancelled from the awaiting side, true otherwise. `ready` is re-checked after every wake-up.
  template <typename Ready>
  asio::awaitable<bool> wait_until(Ready ready) {
    for (;;) {
      auto [ec] = co_await async_park(ready);
      if (ec) co_return false;
      std::lock_guard lock(core_->mutex);
      if (ready()) co_return true;
    }
  }

  // Wakes every parked waiter; call with the mutex held.
  void notify_all_locked() {
    auto waiters = std::move(core_->waiters);
    core_->waiters.clear();
    for (auto& w : waiters) complete(std::move(w.handler), {});
  }

  // Wakes every parked waiter; call without the mutex. Parked coroutines are handed to their
  // executors once the mutex is released: an executor that has shut down destroys the coroutine
  // there and then, and what its destruction runs may take the mutex.
  void notify_all() {
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(core_->mutex);
      waiters.swap(core_->waiters);
      for (auto& w : waiters) {
        if (w.under_lock) complete(std::move(w.handler), {});
      }
    }
    for (auto& w : waiters) {
      if (!w.under_lock) complete(std::move(w.handler), {});
    }
  }

  class Watch;
  // The raw form under waits that watch several queues at once (`wait_any`): unless `ready()`
  // holds now (nothing parked, nothing returned), parks `wake` until the next notify, which calls
  // it once, with the mutex held, on the notifying thread: it must only hand the news on. The
  // returned watch takes it back when it goes first.
  template <typename Ready, typename Wake>
  std::optional<Watch> watch(Ready ready, Wake wake);

 private:
  using Handler = std::move_only_function<void(boost::system::error_code)>;
  struct Waiter {
    std::uint64_t id;
    Handler handler;
    // A watch's wake-up, which runs with the mutex held.
    bool under_lock = false;
  };
  struct Core {
    std::mutex mutex;
    std::vector<Waiter> waiters;
    std::uint64_t next_id = 0;
  };

  // Completion goes to the waiter's own executor, never inline in the notifying thread.
  static void complete(Handler handler, boost::system::error_code ec) { handler(ec); }

  template <typename H>
  static Handler erase(H handler) {
    return [h = std::move(handler)](boost::system::error_code ec) mutable {
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, asio::append(std::move(h), ec));
    };
  }

  // Parks one wait unless `ready()` already holds; completes with operation_aborted when the
  // awaiting side cancels it.
  template <typename Ready>
  auto async_park(Ready& ready) {
    return asio::async_initiate<const decltype(asio::as_tuple(asio::use_awaitable))&, void(boost::system::error_code)>(
        [core = core_, &ready](auto handler) {
          std::lock_guard lock(core->mutex);
          if (ready()) {
            complete(erase(std::move(handler)), {});
            return;
          }
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::uint64_t id = core->next_id++;
          if (slot.is_connected()) {
            // The slot handler may outlive this wait; it finds nothing once the waiter is gone.
            slot.assign([weak = std::weak_ptr<Core>(core), id](asio::cancellation_type) {
              auto c = weak.lock();
              if (!c) return;
              std::lock_guard lock(c->mutex);
              for (auto it = c->waiters.begin(); it != c->waiters.end(); ++it) {
                if (it->id == id) {
                  Handler h = std::move(it->handler);
                  c->waiters.erase(it);
                  complete(std::move(h), asio::error::operation_aborted);
                  return;
                }
              }
            });
          }
          core->waiters.push_back(Waiter{id, erase(std::move(handler)), false});
        },
        kToken);
  }

  static constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

// A wake-up parked by `WaitQueue::watch`; going away takes it back if no notify has called it.
class WaitQueue::Watch {
 public:
  Watch(std::shared_ptr<Core> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
  Watch(Watch&& other) noexcept : core_(std::move(other.core_)), id_(other.id_) {}
  Watch& operator=(Watch&&) = delete;
  ~Watch() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    std::erase_if(core_->waiters, [&](const Waiter& w) { return w.id == id_; });
  }

 private:
  std::shared_ptr<Core> core_;
  std::uint64_t id_;
};

template <typename Ready, typename Wake>
std::optional<WaitQueue::Watch> WaitQueue::watch(Ready ready, Wake wake) {
  std::lock_guard lock(core_->mutex);
  if (ready()) return std::nullopt;
  const std::uint64_t id = core_->next_id++;
  core_->waiters.push_back(Waiter{id, [wake = std::move(wake)](boost::system::error_code) mutable { wake(); }, true});
  return Watch(core_, id);
}

}  // namespace trovane::runtime
