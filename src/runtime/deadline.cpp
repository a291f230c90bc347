#include "runtime/deadline.hpp"

#include <boost/asio/post.hpp>

namespace trovane::runtime {

namespace asio = boost::asio;

Deadline::Deadline(Clock& clock, Clock::SteadyTime at, const asio::any_io_executor& executor,
                   asio::cancellation_slot outer)
    : state_(std::make_shared<State>()), outer_(outer) {
  if (outer_.is_connected()) {
    outer_.assign([state = state_](asio::cancellation_type type) { state->signal.emit(type); });
  }
  // The alarm may ring on any thread, with the clock's lock held: the news goes to the awaiting
  // side's executor, where the operation and the Deadline live.
  alarm_ = clock.arm(at, executor, [state = state_, executor] {
    asio::post(executor, [state] {
      if (state->dropped) return;
      state->expired = true;
      state->signal.emit(asio::cancellation_type::terminal);
    });
  });
}

Deadline::~Deadline() {
  state_->dropped = true;
  alarm_.reset();
  if (outer_.is_connected()) outer_.clear();
}

asio::cancellation_slot Deadline::slot() { return state_->signal.slot(); }

bool Deadline::expired() const { return state_->expired; }

}  // namespace trovane::runtime
