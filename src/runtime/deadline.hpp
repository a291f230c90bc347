#pragma once

// One operation under a deadline, without a coroutine for the deadline. `op || sleep_until(t)`
// starts a coroutine for each branch and a parallel group, and the sleep it cancels when the
// operation wins ends in a thrown operation_aborted, caught and rethrown on its way out: paid for
// every control frame written. A Deadline arms one clock alarm instead and, when it rings before
// the operation bound to its slot is done, cancels that operation (terminal cancellation, emitted
// on the awaiting side's executor). A cancellation that reaches the awaiting coroutine from its
// own caller is passed on to the operation as well, as an awaitable operator would.
//
//   runtime::Deadline deadline(clock, at, co_await this_coro::executor,
//                              (co_await this_coro::cancellation_state).slot());
//   auto [error] = co_await op(asio::bind_cancellation_slot(deadline.slot(), asio::as_tuple(use_awaitable)));
//   if (error && deadline.expired()) ... timed out

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <memory>

#include "runtime/clock.hpp"
#include "runtime/posted_cancellation.hpp"

namespace trovane::runtime {

class Deadline {
 public:
  // `executor` is the awaiting coroutine's, and must be a strand or a loop one thread runs: the
  // cancellation is emitted there, and on a loop run by several threads it could be emitted on one
  // while the coroutine binds its operation to the slot on another, and be lost. `outer` is the
  // slot its own cancellation arrives on (not connected: none is passed on). Both are used until
  // the Deadline is dropped.
  Deadline(Clock& clock, Clock::SteadyTime at, const boost::asio::any_io_executor& executor,
           boost::asio::cancellation_slot outer = {});
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The slot to bind the operation to.
  boost::asio::cancellation_slot slot();
  // The deadline was reached before the Deadline was dropped and cancelled the operation. An
  // operation that completed without an error succeeded all the same.
  bool expired() const;

 private:
  PostedCancellation cancel_;
  std::unique_ptr<Clock::Alarm> alarm_;  // disarmed before cancel_ is dropped
};

}  // namespace trovane::runtime
