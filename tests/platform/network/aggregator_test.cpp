/*
 * Tests NetworkEventAggregator, which gathers network change events over a time window and, on
 * flush, sends a merged set through a NetworkEventSender. A Window fixture wires an aggregator to
 * a sender with one subscribed receiver and drains the receiver into text with
 * format_network_event, so tests compare readable lines. The tests cover how one interface's
 * events merge or cancel, how resync and default-route events come first, how the window is timed
 * from its first change, and how each event kind is displayed.
 */
#include "platform/network/aggregator.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace trovane::platform::network {
namespace {

using namespace std::chrono_literals;
using TimePoint = NetworkEventAggregator::TimePoint;

// Dereferences the parse result unchecked; callers pass only literal addresses.
IpAddress ip(std::string_view text) { return *commons::net::parse_ip_address(text); }

// Members are built in declaration order: the sender first, then the receiver and the aggregator
// that both use it.
struct Window {
  NetworkEventSender tx{kNetworkEventCapacity};
  NetworkEventReceiver rx = tx.subscribe();
  NetworkEventAggregator aggregator{500ms, tx};
  // One hour past the clock's epoch, so t0 - 1s is still a valid time point.
  TimePoint t0{std::chrono::hours(1)};

  // Flushes, then takes every event already waiting on the receiver and formats each one.
  std::vector<std::string> flush() {
    aggregator.flush_network_events();
    std::vector<std::string> texts;
    while (auto e = rx.try_recv()) texts.push_back(format_network_event(**e));
    return texts;
  }
};

TEST(NetworkEventAggregator, MergesAWindowIntoOneEventPerInterface) {
  struct Case {
    const char* name;
    std::vector<NetworkEvent> events;
    std::vector<std::string> sent;  // in flush order; interfaces sorted among themselves
  };
  // In the route case, three adds and one delete on eth0 become +3 and -1, a replace on wlan0
  // becomes ~1, and the route with no interface gets its own unnamed line.
  const Case cases[] = {
      {"added then removed leaves nothing",
       {InterfaceChanged{"eth0", {ip("10.0.0.5")}, {}, "address added"},
        InterfaceChanged{"eth0", {}, {ip("10.0.0.5")}, "address removed"}},
       {}},
      {"removed then added leaves nothing",
       {InterfaceChanged{"eth0", {}, {ip("10.0.0.5")}, "address removed"},
        InterfaceChanged{"eth0", {ip("10.0.0.5")}, {}, "address added"}},
       {}},
      {"a link event alone", {InterfaceChanged{"eth0", {}, {}, "link added"}},
       {"InterfaceChanged(eth0): link state changed"}},
      {"link and address",
       {InterfaceChanged{"eth0", {}, {}, "link added"},
        InterfaceChanged{"eth0", {ip("192.168.1.5")}, {}, "address added"}},
       {"InterfaceChanged(eth0): addresses added; link state changed +[192.168.1.5]"}},
      {"one added, another removed",
       {InterfaceChanged{"eth0", {ip("192.168.1.20")}, {}, "address added"},
        InterfaceChanged{"eth0", {}, {ip("192.168.1.10")}, "address removed"}},
       {"InterfaceChanged(eth0): addresses changed +[192.168.1.20] -[192.168.1.10]"}},
      {"route counts per interface",
       {RouteChanged{"eth0", "route added"}, RouteChanged{"eth0", "route added"}, RouteChanged{"eth0", "route added"},
        RouteChanged{"eth0", "route deleted"}, RouteChanged{std::nullopt, "route added"},
        RouteChanged{"wlan0", "route replaced"}},
       {"RouteChanged(eth0): +3 routes, -1 routes", "RouteChanged(wlan0): ~1 routes", "RouteChanged: +1 routes"}},
      {"an unknown interface with a link change", {InterfaceChanged{std::nullopt, {}, {}, "link removed"}},
       {"InterfaceChanged(unknown): link state changed"}},
      {"the latest default-route change wins, ahead of the rest",
       {RouteChanged{"eth0", "route added"}, DefaultRouteChanged{"eth0", "wlan0", "IPv4: eth0 \u2192 wlan0"},
        DefaultRouteChanged{"eth0", std::nullopt, "IPv4: eth0 \u2192 none"}},
       {"DefaultRouteChanged: eth0 \u2192 none (IPv4: eth0 \u2192 none)", "RouteChanged(eth0): +1 routes"}},
      // A resync says changes were lost; a later default-route change in the same window must not
      // hide it, and the resync goes first.
      {"a resync survives a later default-route change",
       {ResyncRequired{"netlink overrun"}, DefaultRouteChanged{"eth0", "wlan0", "IPv4: eth0 \u2192 wlan0"}},
       {"ResyncRequired: netlink overrun", "DefaultRouteChanged: eth0 \u2192 wlan0 (IPv4: eth0 \u2192 wlan0)"}},
      {"a default-route change before a resync",
       {DefaultRouteChanged{"eth0", "wlan0", "IPv4: eth0 \u2192 wlan0"}, ResyncRequired{"netlink overrun"}},
       {"ResyncRequired: netlink overrun", "DefaultRouteChanged: eth0 \u2192 wlan0 (IPv4: eth0 \u2192 wlan0)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    // Every event shares t0, so only merging is tested here, not timing.
    for (const auto& e : c.events) w.aggregator.add_network_event(e, w.t0);
    auto sent = w.flush();
    // Interfaces and routes come out in hash order; compare them sorted within their kind.
    auto first_plain = std::find_if(sent.begin(), sent.end(), [](const std::string& s) {
      return !s.starts_with("ResyncRequired") && !s.starts_with("DefaultRouteChanged");
    });
    // Interface lines precede route lines and each group is sorted alone; "RouteChanged(" sorts
    // before "RouteChanged:" since '(' precedes ':', matching the expected order.
    auto first_route = std::find_if(first_plain, sent.end(), [](const std::string& s) { return s.starts_with("Route"); });
    std::sort(first_plain, first_route);
    std::sort(first_route, sent.end());
    EXPECT_EQ(sent, c.sent);
    // A flush empties the aggregator whatever it sent.
    EXPECT_FALSE(w.aggregator.pending());
  }
}

TEST(NetworkEventAggregator, TimesItsWindowFromTheFirstChange) {
  Window w;
  EXPECT_EQ(w.aggregator.time_until_flush(w.t0), std::nullopt);
  EXPECT_FALSE(w.aggregator.flush_due(w.t0));
  w.aggregator.add_network_event(InterfaceChanged{"eth0", {ip("10.0.0.1")}, {}, "address added"}, w.t0);
  // The second change comes 100ms later but does not move the window's end from t0 + 500ms.
  w.aggregator.add_network_event(InterfaceChanged{"eth0", {ip("10.0.0.2")}, {}, "address added"}, w.t0 + 100ms);
  EXPECT_EQ(w.aggregator.time_until_flush(w.t0), 500ms);
  EXPECT_EQ(w.aggregator.time_until_flush(w.t0 + 300ms), 200ms);
  EXPECT_FALSE(w.aggregator.flush_due(w.t0 + 499ms));
  // The flush becomes due at exactly 500ms, not a millisecond before.
  EXPECT_TRUE(w.aggregator.flush_due(w.t0 + 500ms));
  EXPECT_EQ(w.aggregator.time_until_flush(w.t0 + 2s), 0ms) << "never negative";
  EXPECT_EQ(w.aggregator.time_until_flush(w.t0 - 1s), 500ms) << "a clock read before the first change counts as zero";
  // Changes that cancel out still open the window, and the flush that sends nothing closes it.
  Window empty;
  empty.aggregator.add_network_event(InterfaceChanged{"eth0", {ip("10.0.0.5")}, {}, "address added"}, empty.t0);
  empty.aggregator.add_network_event(InterfaceChanged{"eth0", {}, {ip("10.0.0.5")}, "address removed"}, empty.t0);
  EXPECT_TRUE(empty.aggregator.pending());
  // The flush sends nothing, returns 0, and still closes the window.
  EXPECT_EQ(empty.aggregator.flush_network_events(), 0u);
  EXPECT_EQ(empty.aggregator.time_until_flush(empty.t0), std::nullopt);
}

TEST(NetworkEventAggregator, AFlushWithoutReceiversStillSendsEveryEvent) {
  NetworkEventSender tx(kNetworkEventCapacity);
  NetworkEventAggregator aggregator(500ms, tx);
  TimePoint now{};
  aggregator.add_network_event(DefaultRouteChanged{"eth0", "wlan0", "x"}, now);
  aggregator.add_network_event(InterfaceChanged{"eth0", {}, {}, "link added"}, now);
  aggregator.add_network_event(RouteChanged{"eth0", "route added"}, now);
  // With no receiver subscribed, the returned count still includes all three events.
  EXPECT_EQ(aggregator.flush_network_events(), 3u);
  EXPECT_FALSE(aggregator.pending());
}

TEST(NetworkEventDisplay, WritesEachVariantAsLogsShowIt) {
  EXPECT_EQ(format_network_event(RouteChanged{std::nullopt, "route added"}), "RouteChanged: route added");
  EXPECT_EQ(format_network_event(RouteChanged{"eth0", "+2 routes"}), "RouteChanged(eth0): +2 routes");
  EXPECT_EQ(format_network_event(InterfaceChanged{std::nullopt, {}, {}, "link state changed"}),
            "InterfaceChanged(unknown): link state changed");
  // Added and removed addresses are listed in brackets, comma separated, IPv6 included.
  EXPECT_EQ(format_network_event(InterfaceChanged{"eth0",
                                                  {ip("192.168.1.20")},
                                                  {ip("192.168.1.10"), ip("2001:db8::5")},
                                                  "addresses changed"}),
            "InterfaceChanged(eth0): addresses changed +[192.168.1.20] -[192.168.1.10, 2001:db8::5]");
  // An absent new interface is shown as none.
  EXPECT_EQ(format_network_event(DefaultRouteChanged{"eth0", std::nullopt, "IPv4: eth0 \u2192 none"}),
            "DefaultRouteChanged: eth0 \u2192 none (IPv4: eth0 \u2192 none)");
  EXPECT_EQ(format_network_event(ResyncRequired{"why"}), "ResyncRequired: why");
}

}  // namespace
}  // namespace trovane::platform::network
