#pragma once

// The accept loop every TCP listener of this process runs: it takes connections until its token is
// cancelled and hands each to its handler. A failing accept (EMFILE, ENFILE, ENOBUFS) does not
// clear by retrying at once, so the loop pauses after each failure; one episode of failures logs
// its first error and stays quiet (debug) until an accept succeeds again, which it logs as well.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"
#include "runtime/log/log.hpp"
#include "runtime/shutdown_token.hpp"

namespace trovane::runtime {

// How long the loop pauses after a failed accept: `first` after the first failure of an episode,
// then twice the previous pause up to `max`. A fixed pause is the one whose `max` is `first`.
struct AcceptBackoff {
  std::chrono::milliseconds first;
  std::chrono::milliseconds max;

  static constexpr AcceptBackoff fixed(std::chrono::milliseconds pause) { return {pause, pause}; }
  static constexpr AcceptBackoff doubling(std::chrono::milliseconds first, std::chrono::milliseconds max) {
    return {first, max};
  }
  // The pause after the one of `previous` (zero or less: the first pause of an episode).
  std::chrono::milliseconds next(std::chrono::milliseconds previous) const;
};

// What an accept loop logs, under `target`.
struct AcceptLoopEvents {
  std::string_view target;
  // The first failure of an episode, with its error; the repeats at debug under `repeat_message`
  // with their error alone.
  log::Level failure_level = log::Level::Warn;
  std::string_view failure_message;
  std::string_view repeat_message;
  // The first accept that succeeds after a failure.
  log::Level recovered_level = log::Level::Info;
  std::string_view recovered_message;
  // A listener of the mesh classifies its events: with an `owner`, the failure carries event_kind,
  // owner, operation and failure_class before its error and retry_delay_ms after it, the recovery
  // event_kind, owner and operation. Without one, the failure carries its error alone and the
  // recovery the number of failed attempts.
  std::string_view owner;
  std::string_view failure_kind;
  std::string_view recovered_kind;
  // Debug events when the token ends the loop (not logged when it ends a pause) and when the
  // loop's own cancellation ends an accept; empty: none.
  std::string_view stopped_message;
  std::string_view cancelled_message;
  // The error's text in the events; its message() when none is given.
  std::string (*error_text)(const boost::system::error_code&) = nullptr;
};

struct AcceptLoopSettings {
  AcceptLoopEvents events;
  AcceptBackoff backoff;
};

// A connection as accept delivered it.
struct AcceptedSocket {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint peer;
};

// One accept, which a cancellation on its slot ends (with operation_aborted).
using AcceptOnce = std::function<boost::asio::awaitable<std::expected<AcceptedSocket, boost::system::error_code>>(
    boost::asio::cancellation_slot cancel)>;
// Takes an accepted connection over; called on the loop's executor, and must not wait.
using ConnectionHandler = std::function<void(AcceptedSocket connection)>;

// One accept of `listener` into a socket of `socket_executor` (the listener's when empty): the
// descriptor close-on-exec from its creation, the peer's address as accept reported it.
AcceptOnce accept_from(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                       std::function<boost::asio::any_io_executor()> socket_executor = {});

// Accepts until `token` is cancelled (a connection accepted as it is cancelled is closed) or the
// loop's own cancellation ends an accept. Pauses on `clock`. Runs on a strand or a loop one thread
// runs: the token's cancellation ends a pending accept there.
boost::asio::awaitable<void> accept_loop(AcceptOnce accept, ConnectionHandler handle, AcceptLoopSettings settings,
                                         Clock& clock, ShutdownToken token);

}  // namespace trovane::runtime
