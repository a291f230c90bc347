#pragma once

// Watch channel: one current value; receivers are woken only when a send changes it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "runtime/wait_queue.hpp"

namespace trovane::runtime {

template <typename T>
class WatchChannel {
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    WaitQueue wq;
    T value;
    std::uint64_t version = 0;
  };

 public:
  explicit WatchChannel(T initial) : state_(std::make_shared<State>(std::move(initial))) {}

  // Stores the value; wakes receivers only when it differs from the current one. Returns
  // whether it changed.
  bool send(T value) const {
    std::lock_guard lock(state_->wq.mutex());
    if (state_->value == value) return false;
    state_->value = std::move(value);
    ++state_->version;
    state_->wq.notify_all_locked();
    return true;
  }

  T borrow() const {
    std::lock_guard lock(state_->wq.mutex());
    return state_->value;
  }

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {
      std::lock_guard lock(state_->wq.mutex());
      seen_ = state_->version;
    }
    T borrow() {
      std::lock_guard lock(state_->wq.mutex());
      seen_ = state_->version;
      return state_->value;
    }
    // Completes when the value has changed since this receiver last looked.
    boost::asio::awaitable<void> changed() {
      auto state = state_;
      if (!co_await state->wq.wait_until([&] { return state->version != seen_; })) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }

   private:
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
  };

  Receiver subscribe() const { return Receiver(state_); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace trovane::runtime
