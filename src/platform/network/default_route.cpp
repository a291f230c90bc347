/*
 * Watches the system default routes by running the ip command for IPv4 and IPv6 and parsing its
 * output. probe_default_route runs both queries under a time limit and picks, for each family, the
 * lowest-metric route on a usable interface. A DefaultRouteMonitor keeps the last successful
 * result as its baseline, and check_default_route compares each new probe with it.
 * default_route_change_event runs that check only after a route change was flagged, and turns a
 * difference into a DefaultRouteChanged event with a readable summary.
 */
#include "platform/network/default_route.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commons/os_error.hpp"
#include "commons/text.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/utf8.hpp"
#include "platform/network/interface_filter.hpp"
#include "runtime/child_process.hpp"
#include "runtime/log/log.hpp"

namespace trovane::platform::network {

namespace asio = boost::asio;
namespace log = runtime::log;
using namespace asio::experimental::awaitable_operators;

namespace {

// The largest 32-bit value: a route with no metric, or one that does not parse, ranks after any
// route with a smaller metric.
constexpr std::uint32_t kNoMetric = 4294967295u;

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Splits on newlines and strips one trailing carriage return per line; a final newline adds no
// empty line, so "a\nb\n" gives "a" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// One leading plus sign is accepted; anything else that is not a whole decimal number becomes
// kNoMetric.
std::uint32_t parse_metric(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size() || word.empty()) return kNoMetric;
  return value;
}

std::optional<std::string> route_interface(const std::optional<DefaultRoute>& route) {
  if (!route) return std::nullopt;
  return route->interface;
}

std::string gateway_debug(const std::optional<IpAddress>& gateway) {
  return gateway ? "Some(" + gateway->to_string() + ")" : "None";
}

}  // namespace

asio::awaitable<std::expected<std::string, ProbeError>> run_ip_route_command(std::vector<std::string> args,
                                                                             runtime::Clock& clock) {
  auto child = runtime::ChildProcess::spawn("ip", args);
  if (!child) co_return std::unexpected(ProbeError{commons::io_error_text(child.error())});
  auto executor = co_await asio::this_coro::executor;
  // The losing side is cancelled: a child still running when the time limit passes is killed.
  auto outcome = co_await (child->wait(executor) || clock.sleep_for(kIpRouteTimeout));
  // Index 1 means the timer finished first, so the command is reported as killed.
  if (outcome.index() == 1) {
    co_return std::unexpected(
        ProbeError{fmt::format("ip did not exit within {}s and was killed", kIpRouteTimeout.count())});
  }
  auto& done = std::get<0>(outcome);
  if (!done) co_return std::unexpected(ProbeError{commons::io_error_text(done.error())});
  if (!done->success()) {
    co_return std::unexpected(ProbeError{fmt::format("ip exited with {}", runtime::describe_wait_status(done->wait_status))});
  }
  // Standard output that is not valid UTF-8 is decoded with replacement rather than refused.
  co_return commons::lossy_utf8(done->out);
}

// Only the first non-empty line is checked: it must start with default or have default as its
// second word, or the output is refused; empty output passes and yields no route.
std::expected<void, ProbeError> check_route_output(std::string_view output) {
  for (auto line : lines(output)) {
    auto w = words(line);
    if (w.empty()) continue;
    if (w[0] == "default" || (w.size() >= 2 && w[1] == "default")) return {};
    return std::unexpected(
        ProbeError{"ip route output does not start with a default route line (truncated or format changed)"});
  }
  return {};
}

std::optional<DefaultRoute> parse_default_route(std::string_view output) {
  std::optional<DefaultRoute> chosen;
  std::uint32_t chosen_metric = kNoMetric;
  for (auto line : lines(output)) {
    auto w = words(line);
    // Lines whose first word is not default are ignored here, even when check_route_output
    // accepted them through the second-word form.
    if (w.empty() || w[0] != "default") continue;
    std::uint32_t metric = kNoMetric;
    std::optional<IpAddress> gateway;
    std::optional<std::string_view> device;
    // Each keyword takes the following word as its value and both are skipped; a keyword in last
    // position has no value, so "default dev" records no device.
    for (std::size_t i = 0; i < w.size();) {
      bool has_next = i + 1 < w.size();
      if (has_next && w[i] == "metric") {
        metric = parse_metric(w[i + 1]);
        i += 2;
      } else if (has_next && w[i] == "via") {
        auto parsed = commons::net::parse_ip_address(w[i + 1]);
        // A gateway that does not parse leaves the route without one instead of discarding the
        // route.
        gateway = parsed ? std::optional<IpAddress>(*parsed) : std::nullopt;
        i += 2;
      } else if (has_next && w[i] == "dev") {
        device = w[i + 1];
        i += 2;
      } else {
        ++i;
      }
    }
    // A route without a device, or on a loopback or virtual interface, is never chosen.
    if (!device || is_loopback_or_virtual_interface(*device)) continue;
    // Strict less-than keeps the first of equal metrics: two lines without a metric keep the
    // first, while metric 100 followed by 50 picks the second.
    if (!chosen || metric < chosen_metric) {
      chosen = DefaultRoute{std::string(*device), gateway};
      chosen_metric = metric;
    }
  }
  return chosen;
}

asio::awaitable<std::expected<DefaultRouteBaseline, ProbeError>> probe_default_route(
    std::shared_ptr<runtime::Clock> clock) {
  DefaultRouteBaseline baseline;
  const std::vector<std::string> commands[] = {{"route", "show", "default"}, {"-6", "route", "show", "default"}};
  for (int family = 0; family < 2; ++family) {
    auto output = co_await run_ip_route_command(commands[family], *clock);
    // A failure of either family fails the whole probe, so a baseline is never built from one
    // family alone.
    if (!output) co_return std::unexpected(output.error());
    if (auto checked = check_route_output(*output); !checked) co_return std::unexpected(checked.error());
    (family == 0 ? baseline.ipv4 : baseline.ipv6) = parse_default_route(*output);
  }
  co_return baseline;
}

DefaultRouteProbe ip_default_route_probe(std::shared_ptr<runtime::Clock> clock) {
  // The probe's state travels as a coroutine argument: a closure may be gone before its
  // coroutine ends.
  return [clock] { return probe_default_route(clock); };
}

std::string debug_optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + commons::debug_quote(*text) + ")" : std::string("None");
}

std::optional<std::string> baseline_interface(const DefaultRouteBaseline& baseline) {
  // The IPv4 interface is preferred; the IPv6 one is used only when there is no IPv4 route.
  if (baseline.ipv4) return baseline.ipv4->interface;
  return route_interface(baseline.ipv6);
}

asio::awaitable<DefaultRouteMonitor> new_default_route_monitor(DefaultRouteProbe probe) {
  DefaultRouteMonitor monitor{{}, std::move(probe), 0, false};
  auto first = co_await monitor.probe();
  if (first) {
    monitor.baseline = std::move(*first);
    monitor.seeded = true;
  } else {
    log::warn(kDefaultRouteTarget,
              "Default route probe failed during monitor construction; baseline stays unseeded so the first "
              "successful probe won't fake an event",
              {{"error", first.error().text}});
    monitor.failures = 1;
  }
  co_return monitor;
}

asio::awaitable<std::optional<DefaultRouteChange>> check_default_route(DefaultRouteMonitor& monitor) {
  auto probed = co_await monitor.probe();
  if (!probed) {
    // The baseline is left untouched on failure, so the next successful probe is compared with the
    // last known state.
    ++monitor.failures;
    log::warn(kDefaultRouteTarget, "Default route probe failed; keeping last known baseline",
              {{"error", probed.error().text}, {"failures", monitor.failures}});
    co_return std::nullopt;
  }
  // The first successful probe after failures only seeds the baseline; reporting it would show a
  // change from no route to the current one.
  if (!monitor.seeded) {
    monitor.baseline = std::move(*probed);
    monitor.seeded = true;
    auto name = baseline_interface(monitor.baseline);
    log::debug(kDefaultRouteTarget, "Default route baseline seeded after earlier probe failures",
               {{"interface", debug_optional_text(name)}});
    co_return std::nullopt;
  }
  // When both families match the baseline, nothing is reported and the baseline is kept.
  if (*probed == monitor.baseline) co_return std::nullopt;
  DefaultRouteChange change{monitor.baseline.ipv4, probed->ipv4, monitor.baseline.ipv6, probed->ipv6};
  monitor.baseline = std::move(*probed);
  co_return change;
}

std::string format_default_route_change(const DefaultRouteChange& change) {
  std::vector<std::string> parts;
  auto part = [&](std::string_view family, const std::optional<DefaultRoute>& before,
                  const std::optional<DefaultRoute>& after, bool with_gateway) {
    // The gateway is shown only when an IPv4 route appears; a new route on eth0 with no gateway
    // gives "IPv4: → eth0 via None".
    if (!before && after) {
      if (with_gateway) {
        parts.push_back(fmt::format("{}: \u2192 {} via {}", family, after->interface, gateway_debug(after->gateway)));
      } else {
        parts.push_back(fmt::format("{}: \u2192 {}", family, after->interface));
      }
    } else if (before && !after) {
      parts.push_back(fmt::format("{}: {} \u2192 none", family, before->interface));
    } else if (before && after && *before != *after) {
      parts.push_back(fmt::format("{}: {} \u2192 {}", family, before->interface, after->interface));
    }
  };
  part("IPv4", change.ipv4_before, change.ipv4_after, true);
  part("IPv6", change.ipv6_before, change.ipv6_after, false);
  // A family with no route on either side, or with equal routes, adds nothing, so two unchanged
  // families give "no change".
  if (parts.empty()) return "no change";
  return fmt::format("{}", fmt::join(parts, ", "));
}

DefaultRouteChanged default_route_changed_event(const DefaultRouteChange& change) {
  // Each side uses its IPv4 interface when it has an IPv4 route and otherwise its IPv6 one, so
  // removing the IPv4 route while IPv6 stays reports the IPv6 interface as new.
  auto old_interface = change.ipv4_before ? route_interface(change.ipv4_before) : route_interface(change.ipv6_before);
  auto new_interface = change.ipv4_after ? route_interface(change.ipv4_after) : route_interface(change.ipv6_after);
  return DefaultRouteChanged{std::move(old_interface), std::move(new_interface), format_default_route_change(change)};
}

asio::awaitable<std::optional<NetworkEvent>> default_route_change_event(DefaultRouteMonitor& monitor,
                                                                        bool& route_change_seen) {
  // The flag is cleared before probing, whether or not a change turns up, so all route changes
  // flagged since the last call cost a single probe.
  if (!std::exchange(route_change_seen, false)) co_return std::nullopt;
  auto change = co_await check_default_route(monitor);
  if (!change) co_return std::nullopt;
  co_return NetworkEvent(default_route_changed_event(*change));
}

}  // namespace trovane::platform::network
