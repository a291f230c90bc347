#pragma once

// The running instance's wait: SIGINT, SIGTERM, SIGHUP and the control-request queue, polled
// from a random starting source so that a busy one cannot starve the rest.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/instance.hpp"
#include "config/load_errors.hpp"

namespace trovane::app {

// The three service signals as pollable streams. A stream delivers when its signal arrived at
// least once since it last delivered.
class SignalStreams {
 public:
  bool poll_sigint();
  bool poll_sigterm();
  bool poll_sighup();
  // Like poll_sigint and poll_sigterm, but only for an arrival after the streams were armed: one
  // held since process entry is left for the wait loop.
  bool poll_sigint_since_armed();
  bool poll_sigterm_since_armed();

 private:
  friend std::expected<SignalStreams, std::string> register_shutdown_signals();
  std::uint64_t sigint_mark_ = 0;
  std::uint64_t sigterm_mark_ = 0;
};

// Arms the streams. Signals are collected from process entry on, so nothing that arrived during
// start-up is lost; this cannot fail.
std::expected<SignalStreams, std::string> register_shutdown_signals();

// "SIGINT" or "SIGTERM" when one of them has arrived since the streams were armed (SIGINT checked
// first), without waiting.
std::optional<std::string> signal_name(SignalStreams& streams);

struct LifecycleEvent {
  enum class Kind : std::uint8_t { Sigint, Sigterm, Sighup, Control } kind;
  std::optional<ControlRequest> request;
};

boost::asio::awaitable<LifecycleEvent> wait_for_lifecycle_event(SignalStreams& streams,
                                                                runtime::Receiver<ControlRequest>& requests);

using ReloadFn = std::function<boost::asio::awaitable<std::expected<ReloadOutcome, config::ConfigError>>()>;

// Runs until SIGINT, SIGTERM or a restart request; reloads on SIGHUP and reload requests.
// Returns true when a restart was requested.
boost::asio::awaitable<bool> run_wait_loop(SignalStreams& streams, runtime::Receiver<ControlRequest>& requests,
                                           const ReloadFn& reload);

}  // namespace trovane::app
