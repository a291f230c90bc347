#pragma once

// Bounded multi-producer channels, and one-shot replies built on them. Every queue has a
// capacity: a sender waits while it is full, or uses try_send and handles the refusal.

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/wait_any.hpp"
#include "runtime/wait_queue.hpp"

namespace trovane::runtime {

enum class TrySendResult { Sent, Full, Closed };

// Whether an item sent wakes a receiver that waits. `Deferrable` items are for a receiver that takes
// them at a moment of its own choosing anyway (items of which it only acts on the newest at its own
// pace): while it defers them (`Receiver::defer_wakes`), such an item is queued without waking it,
// and is taken with whatever wakes it next.
enum class SendWake { Now, Deferrable };

namespace detail {

// The queued items: a ring that grows by doubling up to the channel's capacity and keeps its
// slots, so a queue in steady use allocates nothing per item (a broadcast to many sessions costs
// no allocation per session). A ring that a burst grew beyond its first slots gives them back once
// it is empty again: an idle session's queue holds no room for bursts long gone.
template <typename T>
class Ring {
 public:
  explicit Ring(std::size_t limit) : limit_(limit) {}
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  T& front() { return *slots_[head_]; }
  // The item `i` places behind the front.
  T& at(std::size_t i) { return *slots_[(head_ + i) % slots_.size()]; }
  void push_back(T value) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
    ++count_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    if (count_ == 0 && slots_.size() > kFirstSlots) {
      // Assigning `{}` would only empty the vector and keep its storage.
      std::vector<std::optional<T>>().swap(slots_);
      head_ = 0;
    }
  }
  // The slots held now, filled or not.
  std::size_t slot_count() const { return slots_.capacity(); }
  void clear() {
    while (!empty()) pop_front();
  }

 private:
  void grow() {
    std::vector<std::optional<T>> next(std::min(std::max<std::size_t>(slots_.size() * 2, kFirstSlots), limit_));
    for (std::size_t i = 0; i < count_; ++i) next[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(next);
    head_ = 0;
  }

  static constexpr std::size_t kFirstSlots = 4;

  std::size_t limit_;
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : items(cap == 0 ? 1 : cap), capacity(cap == 0 ? 1 : cap) {}
  WaitQueue wq;
  Ring<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool wakes_deferred = false;  // deferrable items queue without waking the receiver
  bool closed() const { return senders == 0 || !receiver_alive; }
};

// Counts live senders; the last one to go closes the channel for the receiver.
template <typename T>
struct SenderLife {
  explicit SenderLife(std::shared_ptr<ChannelState<T>> s) : state(std::move(s)) {
    std::lock_guard lock(state->wq.mutex());
    ++state->senders;
  }
  ~SenderLife() {
    std::lock_guard lock(state->wq.mutex());
    if (--state->senders == 0) state->wq.notify_all_locked();
  }
  std::shared_ptr<ChannelState<T>> state;
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s)
      : life_(std::make_shared<detail::SenderLife<T>>(std::move(s))) {}

  // Waits for room; false when the receiver is gone (the value is dropped).
  boost::asio::awaitable<bool> send(T value) {
    auto state = life_->state;
    bool woke = co_await state->wq.wait_until(
        [&] { return !state->receiver_alive || state->items.size() < state->capacity; });
    std::lock_guard lock(state->wq.mutex());
    if (!woke || !state->receiver_alive) co_return false;
    state->items.push_back(std::move(value));
    state->wq.notify_all_locked();
    co_return true;
  }

  TrySendResult try_send(T value) {
    auto& state = life_->state;
    std::lock_guard lock(state->wq.mutex());
    if (!state->receiver_alive) return TrySendResult::Closed;
    if (state->items.size() >= state->capacity) return TrySendResult::Full;
    state->items.push_back(std::move(value));
    state->wq.notify_all_locked();
    return TrySendResult::Sent;
  }

  // Like try_send, but a full queue offers `value` to its queued items, newest first:
  // `merge(queued, value)` returns true once it has taken what matters of `value` into `queued`
  // (for values whose newest one makes older ones worthless). Full only when none takes it.
  template <typename Merge>
  TrySendResult try_send_or_merge(T value, Merge merge) {
    return offer(std::move(value), merge, MergeWhen::Full, SendWake::Now);
  }

  // Like try_send, but first offers `value` to the queued items, newest first: once
  // `merge(queued, value)` returns true it has taken what matters of `value` into `queued` where it
  // stands, and nothing is added (for values of which only the newest matters, so that they never
  // take more than one slot). Full only when none takes it and there is no room.
  template <typename Merge>
  TrySendResult try_merge_or_send(T value, Merge merge, SendWake wake = SendWake::Now) {
    return offer(std::move(value), merge, MergeWhen::First, wake);
  }

  // try_merge_or_send where the first queued item that `replaces(queued)` accepts is overwritten
  // with `value`.
  template <typename Replaces>
  TrySendResult try_replace_or_send(T value, Replaces replaces) {
    return try_merge_or_send(std::move(value), [&](T& queued, T& next) {
      if (!replaces(std::as_const(queued))) return false;
      queued = std::move(next);
      return true;
    });
  }

  bool is_closed() const {
    std::lock_guard lock(life_->state->wq.mutex());
    return !life_->state->receiver_alive;
  }

 private:
  enum class MergeWhen { Full, First };

  // The sends that offer `value` to the queued items, newest first, before they queue it: always
  // (First) or only when there is no room (Full).
  template <typename Merge>
  TrySendResult offer(T value, Merge& merge, MergeWhen when, SendWake wake) {
    auto& state = life_->state;
    std::lock_guard lock(state->wq.mutex());
    if (!state->receiver_alive) return TrySendResult::Closed;
    const bool room = state->items.size() < state->capacity;
    const bool merged = (when == MergeWhen::First || !room) &&
                        newest_queued(*state, [&](T& queued) { return merge(queued, value); }) != nullptr;
    if (!merged) {
      if (!room) return TrySendResult::Full;
      state->items.push_back(std::move(value));
    }
    if (wake == SendWake::Now || !state->wakes_deferred) state->wq.notify_all_locked();
    return TrySendResult::Sent;
  }

  // The newest queued item that `pick` accepts, walking from the newest back; null when none does.
  // The caller holds the lock.
  template <typename Pick>
  static T* newest_queued(detail::ChannelState<T>& state, Pick pick) {
    for (std::size_t i = state.items.size(); i > 0; --i) {
      if (pick(state.items.at(i - 1))) return &state.items.at(i - 1);
    }
    return nullptr;
  }

  // Copies of a sender share one life; the channel closes when the last copy is gone.
  std::shared_ptr<detail::SenderLife<T>> life_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next value; nothing once every sender is gone and the queue is drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    bool woke = co_await state->wq.wait_until([&] { return !state->items.empty() || state->senders == 0; });
    if (!woke) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return take();
  }

  std::optional<T> try_recv() { return take(); }

  // How many items are queued now.
  std::size_t queued() const {
    std::lock_guard lock(state_->wq.mutex());
    return state_->items.size();
  }

  // True once every sender is gone; what was queued before can still be taken.
  bool senders_gone() const {
    std::lock_guard lock(state_->wq.mutex());
    return state_->senders == 0;
  }

  // Completes when a value is queued or the channel has closed, without taking anything.
  boost::asio::awaitable<void> ready() {
    auto state = state_;
    bool woke = co_await state->wq.wait_until([&] { return !state->items.empty() || state->senders == 0; });
    if (!woke) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

  // While `deferred`, deferrable items queue without waking this receiver (SendWake). It still
  // sees them as ready when a wait begins, and takes them with the next thing that wakes it.
  void defer_wakes(bool deferred) {
    std::lock_guard lock(state_->wq.mutex());
    state_->wakes_deferred = deferred;
  }

  // For waits on several things at once (`wait_any`): ready as `ready()` is.
  WakeSource wake_source() const {
    return {&state_->wq, state_.get(), [](const void* s) {
              const auto& state = *static_cast<const detail::ChannelState<T>*>(s);
              return !state.items.empty() || state.senders == 0;
            }};
  }

  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->wq.mutex());
    state_->receiver_alive = false;
    state_->items.clear();
    state_->wq.notify_all_locked();
  }

 private:
  std::optional<T> take() {
    std::lock_guard lock(state_->wq.mutex());
    if (state_->items.empty()) return std::nullopt;
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    state_->wq.notify_all_locked();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A one-shot reply: one value at most; the receiver sees nothing when the sender is dropped
// unused, and the sender learns when nobody waits any more.
template <typename T>
class OneshotSender {
 public:
  explicit OneshotSender(Sender<T> s) : sender_(std::move(s)) {}
  bool send(T value) && {
    auto s = std::move(sender_);
    return s.try_send(std::move(value)) == TrySendResult::Sent;
  }
  bool is_closed() const { return sender_.is_closed(); }

 private:
  Sender<T> sender_;
};

template <typename T>
std::pair<OneshotSender<T>, Receiver<T>> make_oneshot() {
  auto [s, r] = make_channel<T>(1);
  return {OneshotSender<T>(std::move(s)), std::move(r)};
}

}  // namespace trovane::runtime
