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
//
// An operation made of several steps on a socket (an HTTP head read) may be between two of them
// when the cancellation comes, and then nothing receives it: `on_expiry` runs first and can shut
// the socket's side down, which ends the next step at once.
//
// `run_with_deadline` puts a whole coroutine (a handshake, a request and its answer) under one
// deadline: it runs as a coroutine of its own, cancelled as a whole when the clock reaches the
// deadline, as `op || sleep_until(t)` would, with one alarm instead of a timer coroutine.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "runtime/clock.hpp"
#include "runtime/posted_cancellation.hpp"

namespace trovane::runtime {

class Deadline {
 public:
  // `executor` is the awaiting coroutine's, and must be a strand or a loop one thread runs: the
  // cancellation is emitted there, and on a loop run by several threads it could be emitted on one
  // while the coroutine binds its operation to the slot on another, and be lost. `outer` is the
  // slot its own cancellation arrives on (not connected: none is passed on). Both are used until
  // the Deadline is dropped. `on_expiry` runs on `executor` when the deadline is reached, just
  // before the cancellation, and never once the Deadline is dropped.
  Deadline(Clock& clock, Clock::SteadyTime at, const boost::asio::any_io_executor& executor,
           boost::asio::cancellation_slot outer = {}, std::function<void()> on_expiry = {});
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

namespace detail {
// Whether what runs on `executor` runs one thing at a time, as a Deadline needs: a strand.
bool runs_serially(const boost::asio::any_io_executor& executor);
boost::asio::any_io_executor serial_executor_for(const boost::asio::any_io_executor& executor);

template <class T>
boost::asio::awaitable<std::optional<T>> completed(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}
inline boost::asio::awaitable<bool> completed(boost::asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}
}  // namespace detail

// What `op` returns, or nothing when `clock` reached `at` first and cancelled it (for an `op`
// returning void: true when it completed in time). It runs on the awaiting coroutine's strand, or
// on a new strand when the awaiting coroutine has none. What `op` throws is rethrown, unless the
// deadline had come; a cancellation from the awaiting side is passed on to `op`.
template <class T>
using DeadlineResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

template <class T>
boost::asio::awaitable<DeadlineResult<T>> run_with_deadline(Clock& clock, Clock::SteadyTime at,
                                                            boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (!detail::runs_serially(executor)) {
    // The deadline's alarm is armed and dropped where the operation runs.
    auto moved = run_with_deadline(clock, at, std::move(op));
    co_return co_await asio::co_spawn(detail::serial_executor_for(executor), std::move(moved), asio::use_awaitable);
  }
  const asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  Deadline deadline(clock, at, executor, outer.slot());
  auto wrapped = detail::completed(std::move(op));
  auto spawned = asio::co_spawn(executor, std::move(wrapped),
                                asio::bind_cancellation_slot(deadline.slot(), asio::as_tuple(asio::use_awaitable)));
  auto [error, result] = co_await std::move(spawned);
  if (deadline.expired()) co_return DeadlineResult<T>{};
  if (error) std::rethrow_exception(error);
  co_return std::move(result);
}

}  // namespace trovane::runtime
