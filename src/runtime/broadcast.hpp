#pragma once

// Broadcast channel: every receiver sees every value sent after it subscribed, as long as it
// keeps up. The channel holds the newest `capacity` values; a receiver that falls further behind
// is told how many it missed and continues with the oldest value still held.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>

#include "runtime/wait_queue.hpp"

namespace trovane::runtime {

struct BroadcastRecvError {
  enum class Kind { Closed, Lagged } kind;
  std::uint64_t missed = 0;  // for lagged
};

namespace detail {
template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  WaitQueue wq;
  std::deque<T> items;
  std::uint64_t head_seq = 0;  // sequence number of items.front()
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::uint64_t tail_seq() const { return head_seq + items.size(); }
};
}  // namespace detail

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
      : state_(std::move(s)), next_(next) {
    std::lock_guard lock(state_->wq.mutex());
    ++state_->receivers;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->wq.mutex());
    --state_->receivers;
  }

  boost::asio::awaitable<std::expected<T, BroadcastRecvError>> recv() {
    auto state = state_;
    bool woke = co_await state->wq.wait_until([&] { return next_ < state->tail_seq() || state->senders == 0; });
    if (!woke) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return try_recv_inner();
  }

  // A receiver of the same channel that starts at the newest end: what a receiver that lagged
  // takes instead of working through what is still queued.
  BroadcastReceiver resubscribe() const {
    std::uint64_t next;
    {
      std::lock_guard lock(state_->wq.mutex());
      next = state_->tail_seq();
    }
    return BroadcastReceiver(state_, next);
  }

  // Nothing queued and senders still alive: nullopt-like error `closed` is not returned; the
  // optional is empty instead.
  std::optional<std::expected<T, BroadcastRecvError>> try_recv() {
    std::lock_guard lock(state_->wq.mutex());
    if (next_ >= state_->tail_seq() && state_->senders != 0) return std::nullopt;
    return take_locked();
  }

 private:
  std::expected<T, BroadcastRecvError> try_recv_inner() {
    std::lock_guard lock(state_->wq.mutex());
    return take_locked();
  }
  std::expected<T, BroadcastRecvError> take_locked() {
    auto& s = *state_;
    if (next_ < s.head_seq) {
      std::uint64_t missed = s.head_seq - next_;
      next_ = s.head_seq;
      return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Lagged, missed});
    }
    if (next_ >= s.tail_seq()) return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Closed});
    return s.items[next_++ - s.head_seq];
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;
};

template <typename T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity) : life_(std::make_shared<Life>(capacity)) {}

  // Queues the value for every current receiver; returns how many there are (0: dropped).
  std::size_t send(T value) const {
    auto& s = *life_->state;
    std::lock_guard lock(s.wq.mutex());
    if (s.receivers == 0) return 0;
    s.items.push_back(std::move(value));
    if (s.items.size() > s.capacity) {
      s.items.pop_front();
      ++s.head_seq;
    }
    s.wq.notify_all_locked();
    return s.receivers;
  }

  BroadcastReceiver<T> subscribe() const {
    auto& s = *life_->state;
    std::uint64_t next;
    {
      std::lock_guard lock(s.wq.mutex());
      next = s.tail_seq();
    }
    return BroadcastReceiver<T>(life_->state, next);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(life_->state->wq.mutex());
    return life_->state->receivers;
  }

 private:
  struct Life {
    explicit Life(std::size_t cap) : state(std::make_shared<detail::BroadcastState<T>>(cap)) { state->senders = 1; }
    ~Life() {
      std::lock_guard lock(state->wq.mutex());
      state->senders = 0;
      state->wq.notify_all_locked();
    }
    std::shared_ptr<detail::BroadcastState<T>> state;
  };
  std::shared_ptr<Life> life_;
};

}  // namespace trovane::runtime
