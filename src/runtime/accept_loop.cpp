/*
 * Runs the shared accept loop: each accept is an AcceptOnce awaitable bound to a cancellation slot
 * that the shutdown token and the loop's own cancellation both drive. A failed accept starts or
 * continues an episode, which counts failures, logs them, and sleeps for a growing pause. The
 * first success after an episode logs recovery and resets the counter and the pause. accept_from
 * builds the usual AcceptOnce from a shared acceptor.
 */
#include "runtime/accept_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "runtime/tcp_listener.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace trovane::runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

std::chrono::milliseconds AcceptBackoff::next(std::chrono::milliseconds previous) const {
  // With first = 100ms and max = 1s the pauses run 100, 200, 400, 800, then 1000 (min of 1600 and
  // 1000), and stay at 1000.
  if (previous.count() <= 0) return first;
  return std::min(previous * 2, max);
}

namespace {

std::string error_text(const AcceptLoopEvents& events, const boost::system::error_code& error) {
  return events.error_text ? events.error_text(error) : error.message();
}

void log_failure(const AcceptLoopEvents& events, const boost::system::error_code& error,
                 std::chrono::milliseconds pause, bool first) {
  const std::string text = error_text(events, error);
  // Only the first failure of an episode logs at failure_level; later ones log at debug with their
  // error alone.
  if (!first) {
    log::debug(events.target, events.repeat_message, {{"error", text}});
  } else if (events.owner.empty()) {
    log::emit(events.failure_level, events.target, events.failure_message, {{"error", text}});
  } else {
    log::emit(events.failure_level, events.target, events.failure_message,
              {{"event_kind", events.failure_kind},
               {"owner", events.owner},
               {"operation", "accept_connection"},
               {"failure_class", "io_error"},
               {"error", text},
               {"retry_delay_ms", static_cast<std::uint64_t>(pause.count())}});
  }
}

void log_recovered(const AcceptLoopEvents& events, std::uint64_t failures) {
  if (events.owner.empty()) {
    log::emit(events.recovered_level, events.target, events.recovered_message, {{"failed_attempts", failures}});
  } else {
    log::emit(events.recovered_level, events.target, events.recovered_message,
              {{"event_kind", events.recovered_kind}, {"owner", events.owner}, {"operation", "accept_connection"}});
  }
}

void log_exit(const AcceptLoopEvents& events, std::string_view message) {
  if (!message.empty()) log::debug(events.target, message);
}

}  // namespace

AcceptOnce accept_from(std::shared_ptr<tcp::acceptor> listener, std::function<asio::any_io_executor()> socket_executor) {
  return [listener, socket_executor = std::move(socket_executor)](
             asio::cancellation_slot cancel) -> asio::awaitable<std::expected<AcceptedSocket, boost::system::error_code>> {
    // The socket belongs to the executor its connection will run on.
    AcceptedSocket accepted{tcp::socket(socket_executor ? socket_executor() : listener->get_executor()), {}};
    // as_tuple turns the error into a value instead of an exception, so a cancelled accept returns
    // operation_aborted as an unexpected result.
    auto op = async_accept_connection(*listener, accepted.socket, accepted.peer,
                                      asio::bind_cancellation_slot(cancel, asio::as_tuple(asio::use_awaitable)));
    auto [error] = co_await std::move(op);
    if (error) co_return std::unexpected(error);
    co_return std::move(accepted);
  };
}

asio::awaitable<void> accept_loop(AcceptOnce accept, ConnectionHandler handle, AcceptLoopSettings settings,
                                  Clock& clock, ShutdownToken token) {
  const AcceptLoopEvents& events = settings.events;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  // Ends a pending accept when the token is cancelled (or the loop itself is).
  ShutdownCancellation stop(token, executor, cancellation.slot());
  // Episode state: failures counts consecutive failed accepts, and pause is the last pause (zero
  // outside an episode).
  std::uint64_t failures = 0;
  std::chrono::milliseconds pause{0};
  for (;;) {
    if (token.is_cancelled()) break;
    auto accepting = accept(stop.slot());
    auto accepted = co_await std::move(accepting);
    // Cancellation is checked first: an accept that completed alongside it is dropped.
    if (token.is_cancelled()) break;
    if (!accepted) {
      // An abort ends the loop only when the loop's own cancellation fired. Any other error,
      // including an abort without it, counts as a failure and is retried after a pause.
      if (accepted.error() == asio::error::operation_aborted && cancellation.cancelled() != asio::cancellation_type::none) {
        log_exit(events, events.cancelled_message);
        co_return;
      }
      ++failures;
      pause = settings.backoff.next(pause);
      log_failure(events, accepted.error(), pause, failures == 1);
      // Races the token against the sleep. Index 0 means the token won, and the loop returns
      // without logging stopped_message.
      auto pausing = token.cancelled() || clock.sleep_for(pause);
      auto paused = co_await std::move(pausing);
      if (paused.index() == 0 || token.is_cancelled()) co_return;
      continue;
    }
    // Resetting here makes the next failure start a new episode: it pauses `first` again and logs
    // at failure_level.
    if (failures > 0) {
      log_recovered(events, failures);
      failures = 0;
      pause = std::chrono::milliseconds{0};
    }
    // The handler is called directly, so the next accept begins only after it returns.
    handle(std::move(*accepted));
  }
  // Reached only by a break, that is when the token was seen cancelled before or right after an
  // accept.
  log_exit(events, events.stopped_message);
}

}  // namespace trovane::runtime
