#pragma once

// A mutex that coroutines wait for without blocking their thread, for a section that spans
// suspension points (a store write followed by a snapshot rebuild). Waiters get the lock in the
// order they asked for it: ownership passes straight from the unlocking side to the oldest waiter,
// so a steady stream of new lockers cannot starve an old one.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/wait_queue.hpp"

namespace trovane::runtime {

class AsyncMutex {
 public:
  // Holds the lock until destroyed (or released); movable, not copyable. The mutex must outlive it.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    void release() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. None when the wait was cancelled from the awaiting side; the lock is then
  // not held (a hand-over that raced with the cancellation is passed on to the next waiter).
  boost::asio::awaitable<std::optional<Guard>> lock() {
    auto ticket = std::make_shared<Ticket>();
    {
      std::lock_guard lock(wq_.mutex());
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      waiters_.push_back(ticket);
    }
    // Leaves the queue however the wait ends, the coroutine frame's destruction included.
    struct Leave {
      AsyncMutex* self;
      std::shared_ptr<Ticket> ticket;
      bool owned = false;
      ~Leave() {
        if (!owned) self->abandon(ticket);
      }
    } leave{this, ticket};
    bool woke = co_await wq_.wait_until([&] { return ticket->granted; });
    if (!woke) co_return std::nullopt;
    leave.owned = true;
    co_return Guard(this);
  }

  // The lock when it is free right now, else none.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(wq_.mutex());
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  bool is_locked() const {
    std::lock_guard lock(wq_.mutex());
    return locked_;
  }

 private:
  struct Ticket {
    bool granted = false;
  };

  void unlock() {
    std::lock_guard lock(wq_.mutex());
    hand_over_locked();
  }

  // With the mutex held: the oldest waiter becomes the owner, or the lock is free.
  void hand_over_locked() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    waiters_.front()->granted = true;
    waiters_.pop_front();
    wq_.notify_all_locked();
  }

  // A waiter that gives up: out of the queue, or, when the lock was already handed to it, the
  // lock goes on to the next one.
  void abandon(const std::shared_ptr<Ticket>& ticket) {
    std::lock_guard lock(wq_.mutex());
    if (ticket->granted) {
      hand_over_locked();
      return;
    }
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (*it == ticket) {
        waiters_.erase(it);
        return;
      }
    }
  }

  mutable WaitQueue wq_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Ticket>> waiters_;
};

}  // namespace trovane::runtime
