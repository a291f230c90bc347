#pragma once

// A tree of cancellation tokens: cancelling a token cancels every token below it, at once and
// for good. Long-lived tasks watch a token and end when it fires.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <memory>
#include <optional>

#include "runtime/posted_cancellation.hpp"
#include "runtime/wait_any.hpp"

namespace trovane::runtime {

class ShutdownToken {
 public:
  ShutdownToken();  // a new root

  // A token that is cancelled with this one (and may be cancelled alone).
  ShutdownToken child() const;
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled. Cancelling the wait itself (for instance as the
  // losing side of `||`) ends it early.
  boost::asio::awaitable<void> cancelled() const;
  // For waits on several things at once (`wait_any`): ready once cancelled.
  WakeSource wake_source() const;

 private:
  struct State;
  explicit ShutdownToken(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Cancels the operation bound to `slot()` once the token is cancelled, with one watch parked on
// the token: `op || token.cancelled()` starts a coroutine and a parallel group for every
// operation, and the wait it cancels when the operation wins ends in a thrown operation_aborted.
// The cancellation (terminal) is emitted on `executor`, the awaiting coroutine's, which must be a
// strand or a loop one thread runs (as for Deadline). It is emitted once: an operation bound after
// it is not cancelled, so the awaiting side looks at `is_cancelled()` before every operation it
// binds. A cancellation that arrives on `outer` (the awaiting coroutine's own) is passed on too:
// every call of `slot()` hooks it again, since an operation awaited in between takes `outer` over.
//
//   ShutdownCancellation stop(token, co_await this_coro::executor,
//                             (co_await this_coro::cancellation_state).slot());
//   while (!token.is_cancelled()) {
//     auto [error, socket] = co_await acceptor.async_accept(bind_cancellation_slot(stop.slot(), ...));
//     if (token.is_cancelled()) break;
//     ...
//   }
class ShutdownCancellation {
 public:
  ShutdownCancellation(const ShutdownToken& token, const boost::asio::any_io_executor& executor,
                       boost::asio::cancellation_slot outer = {});
  ~ShutdownCancellation();
  ShutdownCancellation(const ShutdownCancellation&) = delete;
  ShutdownCancellation& operator=(const ShutdownCancellation&) = delete;

  // The slot to bind the next operation to.
  boost::asio::cancellation_slot slot();

 private:
  PostedCancellation cancel_;
  std::optional<WaitQueue::Watch> watch_;  // parked off before cancel_ is dropped
};

}  // namespace trovane::runtime
