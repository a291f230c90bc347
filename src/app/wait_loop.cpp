/*
 * Turns signals and control requests into the running instance's life cycle. SignalStreams polls
 * runtime::signals and keeps marks recorded at arming, so signal_name sees only later arrivals.
 * wait_for_lifecycle_event polls the four sources from a random start and otherwise sleeps until
 * one is ready. run_wait_loop acts on each event, calls the supplied reload for SIGHUP and reload
 * requests, and returns on shutdown or restart.
 */
#include "app/wait_loop.hpp"

#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>

#include "app/log_targets.hpp"
#include "runtime/log/log.hpp"
#include "runtime/signals.hpp"

namespace trovane::app {

namespace log = runtime::log;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kTarget = kCliTarget;

// Quotes each key and escapes quotes and backslashes, e.g. a and b"c become ["a", "b\"c"].
std::string quoted_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    for (char c : keys[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// Keeps one generator per thread, seeded once; the result, 0 to 3, picks the first of the four
// sources to poll.
unsigned random_start() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return static_cast<unsigned>(rng() % 4);
}

void log_reloaded(const ReloadOutcome& o) {
  log::info(kTarget, "Configuration reloaded",
            {{"success", o.success}, {"rules_count", o.rules_count}, {"restart_required", o.restart_required}});
}
}  // namespace

bool SignalStreams::poll_sigint() { return runtime::signals::take(SIGINT); }
bool SignalStreams::poll_sigterm() { return runtime::signals::take(SIGTERM); }
bool SignalStreams::poll_sighup() { return runtime::signals::take(SIGHUP); }
// Delivers only if the SIGINT arrival count has moved past the mark saved at arming.
bool SignalStreams::poll_sigint_since_armed() { return runtime::signals::take_if_arrived_after(SIGINT, sigint_mark_); }
bool SignalStreams::poll_sigterm_since_armed() {
  return runtime::signals::take_if_arrived_after(SIGTERM, sigterm_mark_);
}

std::expected<SignalStreams, std::string> register_shutdown_signals() {
  runtime::signals::start_signal_inbox();
  SignalStreams streams;
  // The marks are the arrival counts at this moment; arrivals counted before it are left for the
  // plain polls of the wait loop.
  streams.sigint_mark_ = runtime::signals::arrival_count(SIGINT);
  streams.sigterm_mark_ = runtime::signals::arrival_count(SIGTERM);
  return streams;
}

std::optional<std::string> signal_name(SignalStreams& streams) {
  if (streams.poll_sigint_since_armed()) return "SIGINT";
  if (streams.poll_sigterm_since_armed()) return "SIGTERM";
  return std::nullopt;
}

boost::asio::awaitable<LifecycleEvent> wait_for_lifecycle_event(SignalStreams& streams,
                                                                runtime::Receiver<ControlRequest>& requests) {
  for (;;) {
    // Rotating the start (start 2 polls SIGHUP, control, SIGINT, SIGTERM) keeps a source that is
    // always ready from hiding the others.
    unsigned start = random_start();
    for (unsigned i = 0; i < 4; ++i) {
      switch ((start + i) % 4) {
        case 0:
          if (streams.poll_sigint()) co_return LifecycleEvent{LifecycleEvent::Kind::Sigint, std::nullopt};
          break;
        case 1:
          if (streams.poll_sigterm()) co_return LifecycleEvent{LifecycleEvent::Kind::Sigterm, std::nullopt};
          break;
        case 2:
          if (streams.poll_sighup()) co_return LifecycleEvent{LifecycleEvent::Kind::Sighup, std::nullopt};
          break;
        case 3:
          if (auto request = requests.try_recv()) {
            co_return LifecycleEvent{LifecycleEvent::Kind::Control, std::move(request)};
          }
          break;
      }
    }
    std::vector<int> wanted;
    wanted.push_back(SIGINT);
    wanted.push_back(SIGTERM);
    wanted.push_back(SIGHUP);
    // The wait begins only after all four polls come up empty. Its result is ignored, because the
    // next round polls the sources again from a new random start.
    co_await (runtime::signals::wait_any(std::move(wanted)) || requests.ready());
  }
}

boost::asio::awaitable<bool> run_wait_loop(SignalStreams& streams, runtime::Receiver<ControlRequest>& requests,
                                           const ReloadFn& reload) {
  for (;;) {
    LifecycleEvent event = co_await wait_for_lifecycle_event(streams, requests);
    switch (event.kind) {
      case LifecycleEvent::Kind::Sigint:
        log::info(kTarget, "Received SIGINT, initiating graceful shutdown");
        co_return false;
      case LifecycleEvent::Kind::Sigterm:
        log::info(kTarget, "Received SIGTERM, initiating graceful shutdown");
        co_return false;
      case LifecycleEvent::Kind::Sighup: {
        log::info(kTarget, "Received SIGHUP, reloading configuration");
        auto result = co_await reload();
        if (!result) {
          // A failed SIGHUP reload is logged and the loop keeps waiting; a signal has no reply
          // channel to answer.
          log::error(kTarget, "Configuration reload failed, keeping current config", {{"e", result.error().message()}});
          break;
        }
        log_reloaded(*result);
        // Each key needing a restart is logged on its own before the summary warning.
        for (const auto& key : result->restart_required_keys) log::warn(kTarget, key);
        if (result->restart_required) {
          log::warn(kTarget,
                    "Some configuration changes require restart to take effect. No runtime state was changed by this "
                    "reload.");
        }
        break;
      }
      case LifecycleEvent::Kind::Control: {
        ControlRequest request = std::move(*event.request);
        // A restart request returns true without a reply; any other kind is handled as a reload.
        if (request.kind == ControlRequest::Kind::Restart) {
          log::info(kTarget, "Received restart request from Admin API, initiating graceful shutdown");
          co_return true;
        }
        log::info(kTarget, "Received reload request from Admin API");
        auto result = co_await reload();
        ReloadReply reply;
        if (!result) {
          std::string text = result.error().message();
          log::error(kTarget, "Configuration reload failed, keeping current config", {{"e", text}});
          // The reply is the error text, else the restart-required keys, else the full outcome.
          reply = text;
        } else {
          log_reloaded(*result);
          if (result->restart_required) {
            log::warn(kTarget, "Reload preflight: restart required, no state mutated",
                      {{"fields", quoted_list(result->restart_required_keys)}});
            reply = RestartRequiredKeys{result->restart_required_keys};
          } else {
            reply = *result;
          }
        }
        // The reply is sent only when the request carries a channel; a failed send is ignored and
        // the loop goes on.
        if (request.reply) (void)std::move(*request.reply).send(std::move(reply));
        break;
      }
    }
  }
}

}  // namespace trovane::app
