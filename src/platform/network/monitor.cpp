/*
 * Runs the network change monitor as a restartable task: each run tries a route netlink listener
 * and, only if that listener fails rather than being cancelled, switches to a poller that never
 * returns. The listener drains its non-blocking socket after each readiness wait and hands every
 * datagram to NetlinkListenerState, whose aggregator batches filtered events for kChangeWindow. A
 * route event or a receive-buffer overrun raises a flag that makes the next flush probe the
 * default route first. The poller instead compares interface snapshots and probes the route on
 * every tick, and every wait races the shutdown token.
 */
#include "platform/network/monitor.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <vector>

#include "commons/os_error.hpp"
#include "platform/network/netlink_decoder.hpp"
#include "runtime/deadline.hpp"
#include "runtime/log/log.hpp"

namespace trovane::platform::network {

namespace asio = boost::asio;
namespace log = runtime::log;
using namespace asio::experimental::awaitable_operators;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Whole seconds print as seconds: 5000 ms gives "5s" and 500 ms gives "500ms".
std::string duration_debug(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// A factory set in the context wins; otherwise the `ip` probe on the context's clock.
DefaultRouteProbe make_probe(const MonitorContext& context) {
  return context.make_probe ? context.make_probe() : ip_default_route_probe(context.clock);
}

// Unions the addresses of all interfaces; the poller diffs per interface only when this union
// differs.
std::set<IpAddress> all_addresses(const InterfaceAddressSnapshot& snapshot) {
  std::set<IpAddress> all;
  for (const auto& [name, addresses] : snapshot) all.insert(addresses.begin(), addresses.end());
  return all;
}

// Returns after end of stream; fails when the socket cannot be set up or the readiness wait fails.
asio::awaitable<std::expected<void, std::error_code>> run_netlink_listener(const NetworkEventSender& sender,
                                                                           const MonitorContext& context) {
  auto fd = context.open_netlink_socket ? context.open_netlink_socket() : open_route_netlink_socket();
  if (!fd) co_return std::unexpected(fd.error());
  asio::posix::stream_descriptor socket(co_await asio::this_coro::executor);
  boost::system::error_code assigned;
  socket.assign(*fd, assigned);
  // Until assign succeeds the descriptor is still ours to close; afterwards the stream_descriptor
  // owns it and closes it when the run ends.
  if (assigned) {
    ::close(*fd);
    co_return std::unexpected(std::error_code(assigned.value(), std::system_category()));
  }
  // One buffer per run, zero-filled once.
  std::vector<std::uint8_t> buffer(kNetlinkBufferSize);
  // The first route probe runs before any datagram is read, so the baseline describes the routes
  // at listener start.
  NetlinkListenerState state(sender, co_await new_default_route_monitor(make_probe(context)), context.clock);
  log::debug(kNetlinkTarget, "Netlink listener started",
             {{"current_interface", debug_optional_text(baseline_interface(state.routes().baseline))}});

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Captured so that the per-window deadline stays chained to outer cancellation: shutdown still
  // ends the wait, with an error that is not the window's expiry.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  for (;;) {
    boost::system::error_code wait_error;
    // A delay exists only while the aggregator holds a pending batch; with none, the wait below
    // has no time limit.
    if (auto delay = state.time_until_flush()) {
      // The readiness wait lasts until the change window closes at most.
      runtime::Deadline window(*context.clock, context.clock->steady_now() + *delay, executor, cancellation.slot());
      auto wait_op = socket.async_wait(asio::posix::stream_descriptor::wait_read,
                                       asio::bind_cancellation_slot(window.slot(), asio::as_tuple(asio::use_awaitable)));
      std::tie(wait_error) = co_await std::move(wait_op);
      // An error caused by the window closing is not a failure: the batch is probed and flushed
      // and the wait starts again. Any other error, outer cancellation included, ends the run
      // below.
      if (wait_error && window.expired()) {
        co_await state.on_window();
        continue;
      }
    } else {
      std::tie(wait_error) = co_await socket.async_wait(asio::posix::stream_descriptor::wait_read,
                                                        asio::as_tuple(asio::use_awaitable));
    }
    if (wait_error) co_return std::unexpected(std::error_code(wait_error.value(), std::system_category()));

    // Readiness is edge-triggered: read until the socket says it would block.
    int failures_in_a_row = 0;
    for (;;) {
      // The socket is non-blocking, so this returns at once; each call yields at most one datagram
      // of up to kNetlinkBufferSize bytes.
      ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
      if (n > 0) {
        failures_in_a_row = 0;
        co_await state.on_datagram(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n == 0) {
        log::warn(kNetlinkTarget, "Netlink socket closed");
        co_await state.on_end_of_stream();
        co_return std::expected<void, std::error_code>{};
      }
      // Drained: back to the readiness wait.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      auto error = last_error();
      log::error(kNetlinkTarget, "Failed to read Netlink message", {{"error", commons::io_error_text(error)}});
      // Only ENOBUFS changes state, by queuing a resync and marking the route for probing.
      state.on_receive_error(error);
      // An overrun is reported once and the queued messages follow; an error that repeats
      // would spin, so it goes back to the readiness wait.
      if (++failures_in_a_row > 1) break;
    }
    // A flush that came due while the socket was drained goes out now.
    if (auto delay = state.time_until_flush(); delay && *delay == std::chrono::steady_clock::duration::zero()) {
      // Datagrams read during the drain may have pushed the batch past its window; without this
      // the flush would wait for the next readiness.
      co_await state.on_window();
    }
  }
}

asio::awaitable<void> run_fallback_poller(const NetworkEventSender& sender, const MonitorContext& context) {
  // With the constants shown this is max(500 ms, 5 s) = 5 s.
  const auto interval = std::max<std::chrono::steady_clock::duration>(kChangeWindow, kFallbackPollFloor);
  auto routes = co_await new_default_route_monitor(make_probe(context));
  log::debug(kFallbackTarget, "Fallback polling monitor started",
             {{"interval", duration_debug(interval)},
              {"current_interface", debug_optional_text(baseline_interface(routes.baseline))}});
  // Ticks fall on absolute times counted from now, so the first poll runs at once and a slow probe
  // does not shift later ticks.
  auto next_tick = context.clock->steady_now();
  auto stored = context.snapshot();
  for (;;) {
    co_await context.clock->sleep_until(next_tick);
    next_tick += interval;
    auto current = context.snapshot();
    // Per-interface events are built only when the address union differs, and stored advances only
    // then.
    if (all_addresses(current) != all_addresses(stored)) {
      for (auto& change : diff_interface_snapshots(stored, current)) {
        NetworkEvent event(std::move(change));
        log::trace(kFallbackTarget, "Network change detected", {{"event", format_network_event(event)}});
        send_network_event(sender, std::move(event));
      }
      stored = std::move(current);
    }
    // The route is probed on every tick, whether or not addresses changed; probe failures are
    // counted inside the monitor, not sent.
    if (auto change = co_await check_default_route(routes)) {
      NetworkEvent event(default_route_changed_event(*change));
      log::trace(kFallbackTarget, "Default route change detected", {{"event", format_network_event(event)}});
      send_network_event(sender, std::move(event));
    }
  }
}

// One run: the listener until end of stream, or, once it fails, the poller for good.
asio::awaitable<void> run_monitor_once(const NetworkEventSender& sender, const MonitorContext& context) {
  log::info(kMonitorTarget, "Starting network change monitor");
  auto listened = co_await run_netlink_listener(sender, context);
  // A listener cancelled by shutdown has stopped, not failed: nothing falls back to polling.
  if (listened || listened.error() == std::errc::operation_canceled) co_return;
  log::warn(kMonitorTarget, "Linux netlink listener failed, falling back to polling mode",
            {{"error", commons::io_error_text(listened.error())}});
  co_await run_fallback_poller(sender, context);
}

}  // namespace

std::expected<int, std::error_code> open_route_netlink_socket() {
  // SOCK_CLOEXEC keeps the socket out of child processes such as `ip`.
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(last_error());
  // Reads errno before close, which could overwrite it.
  auto fail = [fd] {
    auto error = last_error();
    ::close(fd);
    return std::unexpected(error);
  };
  int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking is required: the listener's drain loop reads until EAGAIN.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // A port of 0 lets the kernel choose the socket's address.
  address.nl_pid = 0;
  address.nl_groups = kNetlinkGroups;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail();
  return fd;
}

asio::awaitable<void> NetlinkListenerState::on_datagram(std::span<const std::uint8_t> bytes) {
  bool route_seen = false;
  for (auto& event : decode_netlink_message(bytes)) {
    auto kept = filter_netlink_event(std::move(event));
    if (!kept) continue;
    // Every kept event is timestamped now; any route event among them sets the flag, which stays
    // set until a probe clears it.
    route_seen = route_seen || std::holds_alternative<RouteChanged>(*kept);
    aggregator_.add_network_event(std::move(*kept), clock_->steady_now());
  }
  if (route_seen) route_change_seen_ = true;
  // Checked after each datagram as well as on the window timer, so a steady stream of datagrams
  // still flushes on time.
  if (aggregator_.flush_due(clock_->steady_now())) co_await probe_and_flush();
}

void NetlinkListenerState::on_receive_error(const std::error_code& error) {
  if (error != std::errc::no_buffer_space) return;
  aggregator_.add_network_event(
      ResyncRequired{"netlink receive buffer overrun; the kernel dropped network change notifications"},
      clock_->steady_now());
  route_change_seen_ = true;
}

asio::awaitable<void> NetlinkListenerState::on_window() { co_await probe_and_flush(); }

asio::awaitable<void> NetlinkListenerState::on_end_of_stream() {
  if (auto event = co_await default_route_change_event(routes_, route_change_seen_)) {
    aggregator_.add_network_event(std::move(*event), clock_->steady_now());
  }
  // Unlike probe_and_flush, flushes only when something is pending.
  if (aggregator_.pending()) aggregator_.flush_network_events();
}

asio::awaitable<void> NetlinkListenerState::probe_and_flush() {
  // Probes only when the flag is set and clears it; the route event joins the batch so receivers
  // get it in the same flush.
  if (auto event = co_await default_route_change_event(routes_, route_change_seen_)) {
    aggregator_.add_network_event(std::move(*event), clock_->steady_now());
  }
  aggregator_.flush_network_events();
}

std::vector<InterfaceChanged> diff_interface_snapshots(const InterfaceAddressSnapshot& before,
                                                       const InterfaceAddressSnapshot& after) {
  // Names from both snapshots in sorted order, so events come out ordered by interface name and an
  // interface present on only one side is still compared.
  std::set<std::string> names;
  for (const auto& [name, a] : before) names.insert(name);
  for (const auto& [name, a] : after) names.insert(name);
  // The empty set used for an interface missing from one snapshot, so every address of a vanished
  // interface counts as removed.
  static const std::set<IpAddress> none;
  std::vector<InterfaceChanged> changes;
  for (const auto& name : names) {
    auto old_it = before.find(name);
    auto new_it = after.find(name);
    const auto& old_set = old_it == before.end() ? none : old_it->second;
    const auto& new_set = new_it == after.end() ? none : new_it->second;
    InterfaceChanged change{name, {}, {}, {}};
    for (const auto& a : new_set) {
      if (!old_set.contains(a)) change.added.push_back(a);
    }
    for (const auto& a : old_set) {
      if (!new_set.contains(a)) change.removed.push_back(a);
    }
    if (change.added.empty() && change.removed.empty()) continue;
    // Example: eth0 going from {A} to {B} gives added B, removed A, "addresses changed"; a new
    // wlan0 with {C} gives "addresses added".
    change.reason = !change.added.empty() && !change.removed.empty() ? "addresses changed"
                    : !change.added.empty()                          ? "addresses added"
                                                                     : "addresses removed";
    changes.push_back(std::move(change));
  }
  return changes;
}

asio::awaitable<void> run_network_monitor(NetworkEventSender sender, runtime::ShutdownToken token,
                                          MonitorContext context) {
  for (;;) {
    // Index 0 of the race result is the token side: shutdown ended the wait, so the task returns.
    auto ran = co_await (token.cancelled() || run_monitor_once(sender, context));
    if (ran.index() == 0) co_return;
    log::debug(kRecoveryTarget, "Network monitor ended; restarting",
               {{"PRODUCER_RESTART_DELAY", duration_debug(PRODUCER_RESTART_DELAY)}});
    // The restart delay races the token too, so shutdown during it returns at once.
    auto waited = co_await (token.cancelled() || context.clock->sleep_for(PRODUCER_RESTART_DELAY));
    if (waited.index() == 0) co_return;
  }
}

}  // namespace trovane::platform::network
