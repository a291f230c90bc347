/*
 * Each token shares a State whose WaitQueue mutex guards both the cancelled flag and the child
 * links. Children are linked weakly, so a destroyed child token simply drops out of the tree.
 * Cancelling sets the flag once, wakes every waiter and then cancels the surviving children.
 */
#include "runtime/shutdown_token.hpp"

#include <vector>

#include "runtime/wait_queue.hpp"

namespace trovane::runtime {

struct ShutdownToken::State {
  WaitQueue waiters;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;
};

ShutdownToken::ShutdownToken() : state_(std::make_shared<State>()) {}
ShutdownToken::ShutdownToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

ShutdownToken ShutdownToken::child() const {
  auto child = std::make_shared<State>();
  std::lock_guard lock(state_->waiters.mutex());
  // A child of an already cancelled token starts cancelled and is never linked.
  if (state_->cancelled) {
    child->cancelled = true;
  } else {
    // Drop links to children that are gone so a long-lived parent does not grow without bound.
    std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
    state_->children.push_back(child);
  }
  return ShutdownToken(child);
}

void ShutdownToken::cancel() const {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(state_->waiters.mutex());
    if (state_->cancelled) return;
    state_->cancelled = true;
    // The links are taken out under this token's lock and followed after it is released, since
    // each child's cancel locks its own State.
    children.swap(state_->children);
    state_->waiters.notify_all_locked();
  }
  for (auto& w : children) {
    if (auto c = w.lock()) ShutdownToken(c).cancel();
  }
}

bool ShutdownToken::is_cancelled() const {
  std::lock_guard lock(state_->waiters.mutex());
  return state_->cancelled;
}

WakeSource ShutdownToken::wake_source() const {
  // The readiness test receives the State as an untyped pointer and casts it back to read the
  // flag.
  return {&state_->waiters, state_.get(), [](const void* s) { return static_cast<const State*>(s)->cancelled; }};
}

boost::asio::awaitable<void> ShutdownToken::cancelled() const {
  auto state = state_;
  // False means the wait itself was cancelled, reported as a thrown operation_aborted.
  if (!co_await state->waiters.wait_until([&] { return state->cancelled; })) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

// The watch is woken on the cancelling thread with the token's lock held.
ShutdownCancellation::ShutdownCancellation(const ShutdownToken& token, const boost::asio::any_io_executor& executor,
                                           boost::asio::cancellation_slot outer)
    : cancel_(outer), watch_([&] {
        const WakeSource source = token.wake_source();
        // The watch's callback is the posted fire, so the terminal cancellation reaches the bound
        // operation on `executor`, not on the cancelling thread.
        return source.queue->watch([&] { return source.ready(source.state); }, cancel_.fire_on(executor));
      }()) {}

ShutdownCancellation::~ShutdownCancellation() = default;

boost::asio::cancellation_slot ShutdownCancellation::slot() {
  cancel_.hook_outer();
  return cancel_.slot();
}

}  // namespace trovane::runtime
