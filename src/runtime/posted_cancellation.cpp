/*
 * Cancellation is emitted from a State shared with every closure `fire_on` hands out, so a fire
 * posted after this object is gone still finds valid state, sees `dropped` and emits nothing; the
 * destructor sets that mark and detaches the handler it left on `outer`.
 */
#include "runtime/posted_cancellation.hpp"

#include <boost/asio/post.hpp>

namespace trovane::runtime {

namespace asio = boost::asio;

PostedCancellation::PostedCancellation(asio::cancellation_slot outer) : outer_(outer) { hook_outer(); }

PostedCancellation::~PostedCancellation() {
  state_->dropped = true;
  if (outer_.is_connected()) outer_.clear();
}

std::function<void()> PostedCancellation::fire_on(const asio::any_io_executor& executor,
                                                  std::function<void()> first) const {
  // Each fire copies the shared state and the executor, so it may be called on any thread after
  // its creator is gone.
  return [state = state_, executor, first = std::move(first)] {
    asio::post(executor, [state, first] {
      if (state->dropped) return;
      if (first) first();
      state->fired = true;
      state->signal.emit(asio::cancellation_type::terminal);
    });
  };
}

void PostedCancellation::hook_outer() {
  if (outer_.is_connected()) {
    outer_.assign([state = state_](asio::cancellation_type type) { state->signal.emit(type); });
  }
}

}  // namespace trovane::runtime
