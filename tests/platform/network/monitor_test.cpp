/*
 * Covers the network change monitor: the netlink listener's reaction to receive errors and end of
 * stream, the fallback poller's per-interface address diff, and, as root in a fresh network
 * namespace, the whole monitor running against real veth links. A counting probe stands in for the
 * default-route probe, and a manual clock drives the change window and the poll interval, so
 * timing moves only when the test steps it. Namespace tests read the captured log to learn that
 * the monitor has seen a kernel message or armed a timer before advancing the clock. They read
 * events from a receiver subscribed before the monitor starts.
 */
#include "platform/network/monitor.hpp"

#include <gtest/gtest.h>

// g++ 12 pairs coroutine frames allocated by Asio's class operator new with the global delete and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/log_capture.hpp"

namespace trovane::platform::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A probe that answers from a baseline the test sets, counting its calls.
struct CountingProbe {
  // Shared by every copy of the probe: the monitor runs it on runtime threads while the test
  // changes the answer and reads the count from its own thread, hence the mutex and the atomic
  // count.
  struct Shared {
    std::mutex mutex;
    DefaultRouteBaseline answer;
    std::atomic<int> calls = 0;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  // Counts the call before taking the lock, then copies the answer out while holding it.
  static asio::awaitable<std::expected<DefaultRouteBaseline, ProbeError>> answer(std::shared_ptr<Shared> s) {
    ++s->calls;
    std::lock_guard lock(s->mutex);
    co_return s->answer;
  }
  DefaultRouteProbe probe() const {
    return [s = shared] { return answer(s); };
  }
  // Sets only the IPv4 default route, with no gateway; IPv6 keeps whatever it held.
  void route_via(std::string name) const {
    std::lock_guard lock(shared->mutex);
    shared->answer.ipv4 = DefaultRoute{std::move(name), std::nullopt};
  }
};

// Takes everything queued now without waiting. Entries whose inner value tests false are dropped,
// and the loop ends when try_recv returns nothing.
std::vector<NetworkEvent> drain(NetworkEventReceiver& rx) {
  std::vector<NetworkEvent> events;
  while (auto e = rx.try_recv()) {
    if (*e) events.push_back(**e);
  }
  return events;
}

TEST(NetlinkListener, AReceiveOverrunSendsAResyncAndProbesTheDefaultRoute) {
  runtime::Runtime rt(1);
  auto clock = std::make_shared<runtime::ManualClock>();
  NetworkEventSender tx(kNetworkEventCapacity);
  auto rx = tx.subscribe();
  CountingProbe probe;
  probe.route_via("eth0");
  rt.block_on([&]() -> asio::awaitable<void> {
    // Building the monitor probes once and records eth0 as the baseline.
    NetlinkListenerState state(tx, co_await new_default_route_monitor(probe.probe()), clock);
    // bad_file_descriptor is not a lost-message error, so no flush is scheduled.
    state.on_receive_error(std::make_error_code(std::errc::bad_file_descriptor));
    EXPECT_EQ(state.time_until_flush(), std::nullopt) << "other receive errors lose nothing";

    // The answer changes before the overrun, so the probe at the window sees wlan0 against the
    // eth0 baseline.
    probe.route_via("wlan0");
    // no_buffer_space is the overrun case: a ResyncRequired goes out at once and a route change is
    // assumed.
    state.on_receive_error(std::make_error_code(std::errc::no_buffer_space));
    EXPECT_TRUE(state.route_change_seen()) << "a lost message may have been a route change";
    EXPECT_EQ(state.time_until_flush(), kChangeWindow);
    // Ending the window probes (the second call) and sends the default route change after the
    // resync.
    co_await state.on_window();
  }());
  EXPECT_EQ(probe.shared->calls, 2);
  auto events = drain(rx);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ResyncRequired>(events[0]));
  EXPECT_EQ(events[1], NetworkEvent(DefaultRouteChanged{"eth0", "wlan0", "IPv4: eth0 \u2192 wlan0"}))
      << format_network_event(events[1]);
}

TEST(NetlinkListener, FlushesAndProbesAtTheEndOfTheStream) {
  runtime::Runtime rt(1);
  auto clock = std::make_shared<runtime::ManualClock>();
  NetworkEventSender tx(kNetworkEventCapacity);
  auto rx = tx.subscribe();
  CountingProbe probe;
  rt.block_on([&]() -> asio::awaitable<void> {
    NetlinkListenerState state(tx, co_await new_default_route_monitor(probe.probe()), clock);
    // With nothing pending and no route change seen, end of stream sends nothing and probes
    // nothing.
    co_await state.on_end_of_stream();
  }());
  EXPECT_TRUE(drain(rx).empty()) << "nothing pending, nothing sent";
  EXPECT_EQ(probe.shared->calls, 1) << "no route change, no probe";
}

TEST(FallbackPoller, ReportsAddressesPerInterfaceAndIgnoresMoves) {
  using Snapshot = InterfaceAddressSnapshot;
  auto ip = [](std::string_view t) { return *commons::net::parse_ip_address(t); };
  struct Case {
    const char* name;
    Snapshot before, after;
    std::vector<InterfaceChanged> events;
  };
  // Events are per interface. An address only in `after` is added and one only in `before` is
  // removed. An interface with both gets 'addresses changed', and an interface gone entirely
  // reports its addresses removed.
  const Case cases[] = {
      {"one added", {{"eth0", {ip("10.0.0.1")}}}, {{"eth0", {ip("10.0.0.1"), ip("192.168.1.20")}}},
       {InterfaceChanged{"eth0", {ip("192.168.1.20")}, {}, "addresses added"}}},
      {"an interface gone", {{"eth0", {ip("10.0.0.1")}}, {"wlan0", {ip("10.1.0.1")}}}, {{"eth0", {ip("10.0.0.1")}}},
       {InterfaceChanged{"wlan0", {}, {ip("10.1.0.1")}, "addresses removed"}}},
      {"both ways", {{"eth0", {ip("10.0.0.1")}}}, {{"eth0", {ip("10.0.0.2")}}},
       {InterfaceChanged{"eth0", {ip("10.0.0.2")}, {ip("10.0.0.1")}, "addresses changed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diff_interface_snapshots(c.before, c.after), c.events);
  }
}

// Runs `body` on a thread of its own inside a new network namespace, with its own runtime whose
// threads (and their child processes) live in that namespace.
void in_network_namespace(const std::function<void()>& body) {
  // unshare changes the namespace of the calling thread only, so a fresh thread takes it and the
  // test thread stays where it was; threads and processes started from inside `body` inherit the
  // new namespace.
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare failed";
      return;
    }
    body();
  });
  worker.join();
}

// std::system runs the command through the shell. ASSERT_EQ in a helper returns from this helper
// only, so the caller goes on after a failed command, with the failure recorded.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Two veth pairs named like a wired uplink and a container bridge. IPv6 stays off, so no
// link-local address finishing its duplicate check can slip a message in mid-test.
void make_links() {
  sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 && "
     "ip link add eth0 type veth peer name eth1 && ip link set eth0 up && ip link set eth1 up && "
     "ip link add docker0 type veth peer name vethd && ip link set docker0 up && ip link set vethd up");
}

// Members are built in order: the log capture first so it sees the monitor start, the receiver
// subscribed before the task is spawned so no event is missed, and the task last. The destructor
// cancels the token and waits for the task, which uses tx, the token and the probe, before any
// member is destroyed.
struct NamespaceMonitor {
  trovane::testing::CapturedLog log{runtime::log::Level::Trace};
  runtime::Runtime rt{2};
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  NetworkEventSender tx{kNetworkEventCapacity};
  NetworkEventReceiver rx = tx.subscribe();
  CountingProbe probe;
  runtime::ShutdownToken token;
  runtime::TaskHandle task;

  // Any context the test passes keeps its other hooks; the clock and the probe are always replaced
  // by this fixture's own.
  explicit NamespaceMonitor(MonitorContext context = {}) {
    context.clock = clock;
    // Each call builds a probe from a copy of the CountingProbe that still shares its state, so
    // route_via and the count on `probe` govern what the monitor sees.
    context.make_probe = [p = probe] { return p.probe(); };
    task = runtime::spawn_task(rt.executor(), [this, context] { return run_network_monitor(tx, token, context); });
  }
  ~NamespaceMonitor() {
    token.cancel();
    rt.block_on(task.join());
  }
  // Counts captured lines with this message; with `msg_type` given, only those whose
  // fields.msg_type equals it.
  std::size_t count(std::string_view message, std::optional<int> msg_type = std::nullopt) const {
    std::size_t n = 0;
    for (const auto& l : log.with_message(message)) {
      if (!msg_type || l["fields"]["msg_type"] == *msg_type) ++n;
    }
    return n;
  }
  // Polls every 1 ms for up to 10000 tries, about 10 s, then asserts the condition.
  void wait_until(const std::function<bool()>& done) const {
    for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done());
  }
  // Keeps draining for up to about 10 s until `enough` holds on everything gathered, and returns
  // what it has either way, so callers assert on the size.
  std::vector<NetworkEvent> events_after(const std::function<bool(const std::vector<NetworkEvent>&)>& enough) {
    std::vector<NetworkEvent> all;
    for (int i = 0; i < 10000 && !enough(all); ++i) {
      for (auto& e : drain(rx)) all.push_back(std::move(e));
      std::this_thread::sleep_for(1ms);
    }
    return all;
  }
};

bool root() { return ::geteuid() == 0; }

TEST(NetworkMonitorInNamespace, BatchesAWindowOfChangesAndProbesOnlyForUplinkRoutes) {
  if (!root()) GTEST_SKIP() << "needs root for a network namespace";
  in_network_namespace([] {
    make_links();
    NamespaceMonitor m;
    m.probe.route_via("eth0");
    m.wait_until([&] { return m.count("Netlink listener started") == 1; });

    // Three addresses 100 ms apart: one flush, 500 ms after the first of them.
    for (int i = 1; i <= 3; ++i) {
      // msg_type 20 is the address-added type, as in the decoder tests; waiting for it ensures
      // this address was received before the clock moves.
      sh("ip addr add 192.0.2." + std::to_string(i) + "/24 dev eth0");
      m.wait_until([&] { return m.count("Received Netlink message", 20) == static_cast<std::size_t>(i); });
      m.wait_until([&] { return m.clock->sleepers() >= 1; });  // the window timer is armed
      // The first address arms the window at clock 0 and the next two arrive at 100 and 200 ms, so
      // the flush is due at 500.
      if (i < 3) m.clock->advance(100ms);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(drain(m.rx).empty()) << "nothing before the window ends";
    EXPECT_EQ(m.count("Sending aggregated network change events"), 0u);
    // From 200 ms, 299 ms more reaches 499: one short of the window, so still nothing.
    m.clock->advance(299ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(drain(m.rx).empty());
    // The last millisecond reaches 500 and the window flushes.
    m.clock->advance(1ms);
    auto events = m.events_after([](const auto& all) {
      return std::any_of(all.begin(), all.end(), [](const auto& e) { return std::holds_alternative<InterfaceChanged>(e); });
    });
    EXPECT_EQ(m.count("Sending aggregated network change events"), 1u);
    std::vector<std::string> texts;
    for (const auto& e : events) texts.push_back(format_network_event(e));
    ASSERT_FALSE(texts.empty());
    auto change = std::find_if(events.begin(), events.end(), [](const auto& e) { return std::holds_alternative<InterfaceChanged>(e); });
    ASSERT_NE(change, events.end());
    EXPECT_EQ(std::get<InterfaceChanged>(*change).interface, "eth0");
    // All three addresses travel in one InterfaceChanged event.
    EXPECT_EQ(std::get<InterfaceChanged>(*change).added.size(), 3u) << ::testing::PrintToString(texts);
    EXPECT_EQ(m.probe.shared->calls, 2) << "the local routes on eth0 asked for one probe before the flush";

    // A route on a container bridge is filtered and probes nothing; a link change on eth0 is what
    // the next flush carries.
    int calls = m.probe.shared->calls;
    // The filter drops the docker0 route, so only the MTU change on eth0 is left for the next
    // window.
    sh("ip route add 10.9.0.0/24 dev docker0 && ip link set eth0 mtu 1400");
    m.wait_until([&] { return m.count("Filtering virtual interface route event") >= 1; });
    m.wait_until([&] { return m.clock->sleepers() >= 1; });
    m.clock->advance(500ms);
    auto link = m.events_after([](const auto& all) { return !all.empty(); });
    ASSERT_FALSE(link.empty());
    EXPECT_EQ(format_network_event(link[0]), "InterfaceChanged(eth0): link state changed");
    EXPECT_EQ(m.probe.shared->calls, calls) << "no route on an uplink changed";

    // A route on eth0 that moves the default route: the change travels in the same flush.
    m.probe.route_via("eth1");
    sh("ip route add 10.8.0.0/24 dev eth0");
    // msg_type 24 is the route-added type; waiting for it ensures the route change was seen before
    // the window is forced to end.
    m.wait_until([&] { return m.count("Received Netlink message", 24) >= 1; });
    m.wait_until([&] { return m.clock->sleepers() >= 1; });
    m.clock->advance(500ms);
    auto moved = m.events_after([](const auto& all) { return all.size() >= 2; });
    ASSERT_GE(moved.size(), 2u);
    // The default route event comes before the route change that set it off.
    EXPECT_EQ(format_network_event(moved[0]), "DefaultRouteChanged: eth0 \u2192 eth1 (IPv4: eth0 \u2192 eth1)");
    EXPECT_EQ(format_network_event(moved[1]), "RouteChanged(eth0): +1 routes");

    // Each part of the monitor logs under its own target, at the level operators filter by.
    const trovane::testing::LogEvent logged[] = {
        {"INFO", "trovane_platform::network", "Starting network change monitor"},
        {"DEBUG", "trovane_platform::network::linux", "Netlink listener started"},
        {"TRACE", "trovane_platform::network::linux", "Received Netlink message"},
        {"TRACE", "trovane_platform::network::linux", "Filtering virtual interface route event"},
        {"DEBUG", "trovane_platform::network::aggregator", "Sending aggregated network change events"},
    };
    for (const auto& event : logged) {
      SCOPED_TRACE(event.message);
      m.log.expect_event(event);
    }
  });
}

TEST(NetworkMonitorInNamespace, PollsEveryFiveSecondsWhenNetlinkIsRefused) {
  if (!root()) GTEST_SKIP() << "needs root for a network namespace";
  in_network_namespace([] {
    make_links();
    MonitorContext refused;
    // The socket opener fails with permission_denied, so the monitor falls back to polling from
    // the start.
    refused.open_netlink_socket = [] { return std::expected<int, std::error_code>(std::unexpected(std::make_error_code(std::errc::permission_denied))); };
    NamespaceMonitor m(refused);
    m.wait_until([&] { return m.count("Fallback polling monitor started") == 1; });
    auto warn = m.log.expect_event(
        {"WARN", "trovane_platform::network", "Linux netlink listener failed, falling back to polling mode"});
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0]["error"], "Permission denied (os error 13)");
    auto polling =
        m.log.expect_event({"DEBUG", "trovane_platform::network::fallback", "Fallback polling monitor started"});
    ASSERT_EQ(polling.size(), 1u);
    EXPECT_EQ(polling[0]["interval"], "5s");

    // The first tick comes at once and finds nothing new.
    m.wait_until([&] { return m.probe.shared->calls >= 2; });
    sh("ip addr add 192.168.1.20/24 dev eth0");
    // After the first tick a 5 s sleep is armed; 4 s of it passes with nothing, and the fifth
    // second fires it.
    m.wait_until([&] { return m.clock->sleepers() >= 1; });
    m.clock->advance(4s);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(drain(m.rx).empty()) << "not before the interval";
    m.clock->advance(1s);
    auto events = m.events_after([](const auto& all) { return !all.empty(); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(format_network_event(events[0]), "InterfaceChanged(eth0): addresses added +[192.168.1.20]");
    EXPECT_EQ(m.count("Starting network change monitor"), 1u) << "netlink is never tried again";
    m.log.expect_event({"TRACE", "trovane_platform::network::fallback", "Network change detected"});
  });
}

}  // namespace
}  // namespace trovane::platform::network
