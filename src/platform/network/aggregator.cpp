/*
 * Collects netlink events between flushes and sends them on as a smaller set. add_network_event
 * opens the window on the first event and folds each event into per-interface address sets,
 * per-interface route counters, or single slots for the latest resync and default-route change.
 * flush_due and time_until_flush let the caller decide when to call flush_network_events, which
 * sends everything through the sender and clears all state so the next event opens a new window.
 */
#include "platform/network/aggregator.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>
#include <vector>

#include "platform/network/log_targets.hpp"
#include "runtime/log/log.hpp"

namespace trovane::platform::network {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

template <typename Set>
std::vector<IpAddress> to_list(const Set& set) {
  return std::vector<IpAddress>(set.begin(), set.end());
}

}  // namespace

std::size_t IpAddressHash::operator()(const IpAddress& a) const noexcept {
  auto v = a.value();
  auto high = static_cast<std::uint64_t>(v >> 64);
  auto low = static_cast<std::uint64_t>(v);
  // Mixes both 64-bit halves of the value with the family, so equal values of different families
  // tend to land in different buckets.
  return std::hash<std::uint64_t>{}(low ^ (high * 0x9e3779b97f4a7c15ull) ^ static_cast<std::uint64_t>(a.family()));
}

std::size_t OptionalNameHash::operator()(const std::optional<std::string>& name) const noexcept {
  // An unnamed interface gets a fixed hash so it can be a map key beside named ones.
  return name ? std::hash<std::string>{}(*name) : 0x5bd1e995u;
}

void NetworkEventAggregator::add_network_event(NetworkEvent event, TimePoint now) {
  // Only the first event of a window sets its start; later events do not extend it, so a
  // continuous storm is still flushed once per window.
  if (!pending_since_) pending_since_ = now;
  if (auto* resync = std::get_if<ResyncRequired>(&event)) {
    pending_resync_ = std::move(*resync);
  } else if (auto* moved = std::get_if<DefaultRouteChanged>(&event)) {
    pending_default_route_ = std::move(*moved);
  } else if (auto* route = std::get_if<RouteChanged>(&event)) {
    auto& counts = routes_[route->interface];
    // Route reasons are classified by substring in this order, so a reason containing both words
    // counts as added.
    if (route->reason.find("added") != std::string::npos) {
      ++counts.added;
    } else if (route->reason.find("deleted") != std::string::npos) {
      ++counts.deleted;
    } else {
      ++counts.other;
    }
  } else if (auto* change = std::get_if<InterfaceChanged>(&event)) {
    auto& entry = interfaces_[change->interface];
    for (const auto& a : change->added) {
      // An address added and then removed within one window cancels out: both sets end empty, and
      // the interface is dropped at flush unless its link changed.
      if (entry.removed.erase(a) == 0) entry.added.insert(a);
    }
    for (const auto& a : change->removed) {
      if (entry.added.erase(a) == 0) entry.removed.insert(a);
    }
    std::string reason = ascii_lower(change->reason);
    if (reason.find("link") != std::string::npos || reason.find("state") != std::string::npos) {
      entry.link_changed = true;
    }
  }
}

bool NetworkEventAggregator::flush_due(TimePoint now) const {
  return pending_since_ && now - *pending_since_ >= window_;
}

std::optional<NetworkEventAggregator::Duration> NetworkEventAggregator::time_until_flush(TimePoint now) const {
  if (!pending_since_) return std::nullopt;
  auto elapsed = now - *pending_since_;
  // Clamped so a now earlier than the window start reports the full window, never more; with a 500
  // ms window, 200 ms elapsed leaves 300 ms.
  if (elapsed < Duration::zero()) elapsed = Duration::zero();
  return elapsed >= window_ ? Duration::zero() : window_ - elapsed;
}

std::size_t NetworkEventAggregator::flush_network_events() {
  std::vector<NetworkEvent> events;
  if (pending_resync_) events.emplace_back(std::move(*std::exchange(pending_resync_, std::nullopt)));
  if (pending_default_route_) events.emplace_back(std::move(*std::exchange(pending_default_route_, std::nullopt)));
  for (auto& [name, entry] : interfaces_) {
    // Interfaces whose changes all cancelled out produce no event.
    if (entry.added.empty() && entry.removed.empty() && !entry.link_changed) continue;
    std::string reason;
    if (!entry.added.empty() || !entry.removed.empty()) {
      reason = !entry.added.empty() && !entry.removed.empty() ? "addresses changed"
               : !entry.added.empty()                         ? "addresses added"
                                                              : "addresses removed";
      if (entry.link_changed) reason += "; link state changed";
    } else {
      reason = "link state changed";
    }
    events.emplace_back(InterfaceChanged{name, to_list(entry.added), to_list(entry.removed), std::move(reason)});
  }
  interfaces_.clear();
  for (auto& [name, counts] : routes_) {
    std::vector<std::string> parts;
    if (counts.added != 0) parts.push_back(fmt::format("+{} routes", counts.added));
    if (counts.deleted != 0) parts.push_back(fmt::format("-{} routes", counts.deleted));
    if (counts.other != 0) parts.push_back(fmt::format("~{} routes", counts.other));
    if (parts.empty()) continue;
    // Counts are joined as, for example, "+3 routes, -1 routes" for three additions and one
    // deletion.
    events.emplace_back(RouteChanged{name, fmt::format("{}", fmt::join(parts, ", "))});
  }
  routes_.clear();
  // Clearing the start marks the aggregator idle, so pending() turns false and time_until_flush
  // returns nothing until the next event.
  pending_since_.reset();
  if (events.empty()) return 0;
  runtime::log::debug(kAggregatorTarget, "Sending aggregated network change events", {{"count", events.size()}});
  for (auto& e : events) send_network_event(sender_, std::move(e));
  return events.size();
}

}  // namespace trovane::platform::network
