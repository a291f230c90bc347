#include "runtime/shutdown_token.hpp"

#include <boost/asio/post.hpp>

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
  return {&state_->waiters, state_.get(), [](const void* s) { return static_cast<const State*>(s)->cancelled; }};
}

boost::asio::awaitable<void> ShutdownToken::cancelled() const {
  auto state = state_;
  if (!co_await state->waiters.wait_until([&] { return state->cancelled; })) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

namespace {

// The watch is woken on the cancelling thread with the token's lock held: the news goes to the
// awaiting side's executor, where the operation and the ShutdownCancellation live.
template <class State>
std::optional<WaitQueue::Watch> watch_token(const WakeSource& source, const boost::asio::any_io_executor& executor,
                                            std::shared_ptr<State> state) {
  return source.queue->watch([&] { return source.ready(source.state); }, [state = std::move(state), executor] {
    boost::asio::post(executor, [state] {
      if (!state->dropped) state->signal.emit(boost::asio::cancellation_type::terminal);
    });
  });
}

}  // namespace

ShutdownCancellation::ShutdownCancellation(const ShutdownToken& token, const boost::asio::any_io_executor& executor,
                                           boost::asio::cancellation_slot outer)
    : state_(std::make_shared<State>()),
      outer_(outer),
      watch_(watch_token(token.wake_source(), executor, state_)) {}

ShutdownCancellation::~ShutdownCancellation() {
  state_->dropped = true;
  watch_.reset();
  if (outer_.is_connected()) outer_.clear();
}

void ShutdownCancellation::hook_outer() {
  if (outer_.is_connected()) {
    outer_.assign([state = state_](boost::asio::cancellation_type type) { state->signal.emit(type); });
  }
}

boost::asio::cancellation_slot ShutdownCancellation::slot() {
  hook_outer();
  return state_->signal.slot();
}

}  // namespace trovane::runtime
