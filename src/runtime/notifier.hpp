#pragma once

// Wakes coroutines that wait for "something changed". `notify_one` wakes the oldest waiter, or,
// when nobody waits, keeps one pending notification that the next wait takes at once (further
// calls do not add more). `notify_all` wakes every current waiter and keeps nothing for later
// ones. Waiting is a cancellable suspension; the notifier holds no lock across it.

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>

#include "runtime/wait_queue.hpp"

namespace trovane::runtime {

class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // True once notified; false when the wait was cancelled from the awaiting side. A notify_one
  // that reached a waiter cancelled at the same moment is passed on, never lost.
  boost::asio::awaitable<bool> notified() {
    auto ticket = std::make_shared<Ticket>();
    {
      std::lock_guard lock(wq_.mutex());
      if (pending_) {
        pending_ = false;
        co_return true;
      }
      waiters_.push_back(ticket);
    }
    struct Leave {
      Notifier* self;
      std::shared_ptr<Ticket> ticket;
      bool consumed = false;
      ~Leave() {
        if (!consumed) self->abandon(ticket);
      }
    } leave{this, ticket};
    bool woke = co_await wq_.wait_until([&] { return ticket->woken; });
    if (!woke) co_return false;
    leave.consumed = true;
    co_return true;
  }

  void notify_one() {
    std::lock_guard lock(wq_.mutex());
    wake_one_locked();
  }

  void notify_all() {
    std::lock_guard lock(wq_.mutex());
    for (auto& ticket : waiters_) {
      ticket->woken = true;
      ticket->by_all = true;
    }
    waiters_.clear();
    wq_.notify_all_locked();
  }

 private:
  struct Ticket {
    bool woken = false;
    bool by_all = false;
  };

  void wake_one_locked() {
    if (waiters_.empty()) {
      pending_ = true;
      return;
    }
    waiters_.front()->woken = true;
    waiters_.pop_front();
    wq_.notify_all_locked();
  }

  void abandon(const std::shared_ptr<Ticket>& ticket) {
    std::lock_guard lock(wq_.mutex());
    if (ticket->woken) {
      // A notify_all concerned everyone then waiting; a notify_one was meant for one waiter.
      if (!ticket->by_all) wake_one_locked();
      return;
    }
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (*it == ticket) {
        waiters_.erase(it);
        return;
      }
    }
  }

  WaitQueue wq_;
  bool pending_ = false;
  std::deque<std::shared_ptr<Ticket>> waiters_;
};

}  // namespace trovane::runtime
