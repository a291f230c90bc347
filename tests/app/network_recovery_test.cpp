#include "app/network_recovery.hpp"

#include <gtest/gtest.h>

// g++ 12 pairs coroutine frames allocated by Asio's class operator new with the global delete and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <thread>

#include "app/instance.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/binary.hpp"
#include "support/log_capture.hpp"

namespace trovane::app {
namespace {

namespace asio = boost::asio;
namespace net = platform::network;
namespace bypass = platform::bypass;
using namespace std::chrono_literals;

std::string default_route_row(std::string_view iface) {
  return std::string(iface) + "\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
}

// The recovery task on a manual clock, between a monitor channel the test sends on and a desktop
// channel the test listens to, over a routing table the test rewrites.
struct Recovery {
  trovane::testing::CapturedLog log{runtime::log::Level::Trace};
  trovane::testing::TempDir dir;
  std::filesystem::path table = dir.path() / "route";
  runtime::Runtime rt{1};
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::optional<net::NetworkEventSender> monitor{net::kNetworkEventCapacity};
  net::NetworkEventSender desktop{net::kNetworkEventCapacity};
  net::NetworkEventReceiver forwarded = desktop.subscribe();
  std::shared_ptr<bypass::BypassState> state;
  runtime::ShutdownToken token;
  std::optional<net::NetworkEventReceiver> receiver = monitor->subscribe();
  runtime::TaskHandle task;

  Recovery() {
    route_via("eth0");
    bypass::set_route_table_path_for_testing(table);
    state = std::make_shared<bypass::BypassState>(bypass::BypassSnapshot{
        {{}, {}, {}, config::UnderlayConfig{config::UnderlayMode::AutoDetect, {}, {}}},
        std::make_shared<const bypass::SocketPolicy>(bypass::SocketPolicy::device("eth0")),
        0});
  }
  ~Recovery() {
    token.cancel();
    if (task.valid()) rt.block_on(task.join());
    bypass::set_route_table_path_for_testing(std::nullopt);
  }
  void route_via(std::string_view iface) const {
    std::ofstream(table) << "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
                         << default_route_row(iface);
  }
  void start() {
    task = runtime::spawn_task(rt.executor(), [this] {
      return run_network_recovery(std::move(*receiver), token, desktop, state, clock);
    });
  }
  void send(net::NetworkEvent e) { monitor->send(std::move(e)); }

  // The next event forwarded to the desktop channel; fails the test after ten real seconds.
  std::optional<net::NetworkEvent> next_forward() {
    for (int i = 0; i < 10000; ++i) {
      if (auto got = forwarded.try_recv()) {
        if (*got) return **got;
        return std::nullopt;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "nothing forwarded";
    return std::nullopt;
  }
  std::size_t count(std::string_view message) const { return log.with_message(message).size(); }
  void wait_for_sleeper() const {
    for (int i = 0; i < 10000 && clock->sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  }
  void wait_for_count(std::string_view message, std::size_t n) const {
    for (int i = 0; i < 10000 && count(message) < n; ++i) std::this_thread::sleep_for(1ms);
  }
};

net::NetworkEvent moved_to(std::optional<std::string> to) {
  return net::DefaultRouteChanged{"eth0", to, "IPv4: eth0 \u2192 " + to.value_or("none")};
}

asio::awaitable<std::expected<net::DefaultRouteBaseline, net::ProbeError>> answer_eth0() {
  co_return net::DefaultRouteBaseline{net::DefaultRoute{"eth0", std::nullopt}, std::nullopt};
}

constexpr std::string_view kReset = "Network recovery detected, resetting network state";
constexpr std::string_view kSkip = "Skipping expensive network reset; cheap invalidation completed";
constexpr std::string_view kRefreshed = "Bypass refreshed after network change";
constexpr std::string_view kRecoveryTarget = "trovane_core::app::network_recovery";

TEST(NetworkRecovery, ResetsOnAMoveAndRefreshesOnceMoreWhenTheDebouncePeriodEnds) {
  Recovery r;
  r.start();
  r.route_via("wlan0");
  r.send(moved_to("wlan0"));
  EXPECT_EQ(r.next_forward(), moved_to("wlan0"));
  EXPECT_EQ(r.count(kReset), 1u);
  EXPECT_EQ(r.state->load()->generation, 1u);
  auto refreshed = r.log.with_message(kRefreshed);
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0]["fields"]["gen"], 1);

  // Three seconds later the route moves back: inside the period, so skipped for now...
  r.clock->advance(3s);
  r.route_via("eth0");
  r.send(moved_to("eth0"));
  EXPECT_EQ(r.next_forward(), moved_to("eth0"));
  auto skipped = r.log.with_message(kSkip);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["fields"]["debounce_secs"], 5);
  EXPECT_EQ(r.state->load()->generation, 1u);

  // ...a disappearance changes nothing but a line...
  r.send(moved_to(std::nullopt));
  EXPECT_EQ(r.next_forward(), moved_to(std::nullopt));
  EXPECT_EQ(r.count("Default route disappeared, waiting for network recovery"), 1u);

  // ...and when the period ends the last move is not lost: one refresh picks it up.
  r.wait_for_sleeper();
  r.clock->advance(2s);
  r.wait_for_count(kRefreshed, 2);
  EXPECT_EQ(r.count(kReset), 2u);
  EXPECT_EQ(r.state->load()->generation, 2u);
  EXPECT_EQ(*r.state->load()->policy, bypass::SocketPolicy::device("eth0"));

  // Interface and route events only pass through; the next move, six seconds on, resets at once.
  r.send(net::RouteChanged{"eth0", "+1 routes"});
  EXPECT_EQ(r.next_forward(), net::NetworkEvent(net::RouteChanged{"eth0", "+1 routes"}));
  r.clock->advance(6s);
  r.send(moved_to("eth0"));
  EXPECT_EQ(r.next_forward(), moved_to("eth0"));
  EXPECT_EQ(r.count(kReset), 3u);
  EXPECT_EQ(r.state->load()->generation, 2u) << "the same interface again publishes nothing";
  EXPECT_EQ(r.count(kRefreshed), 2u);
  auto forwards = r.log.with_message("Desktop network event forwarded after Core network handling");
  ASSERT_FALSE(forwards.empty());
  EXPECT_EQ(forwards[0]["fields"]["receivers"], 1);

  // Operators filter recovery by level and target: every event of this run is checked with both.
  const trovane::testing::LogEvent events[] = {
      {"INFO", kRecoveryTarget, kReset},
      {"DEBUG", kRecoveryTarget, kSkip},
      {"INFO", kRecoveryTarget, "Default route disappeared, waiting for network recovery"},
      {"INFO", kRecoveryTarget, kRefreshed},
      {"TRACE", kRecoveryTarget, "Desktop network event forwarded after Core network handling"},
      {"INFO", "trovane_platform::bypass", "Bypass config updated"},
  };
  for (const auto& event : events) {
    SCOPED_TRACE(event.message);
    r.log.expect_event(event);
  }
}

TEST(NetworkRecovery, ALagResetsAtOnceAndStandsInForTheLostEvents) {
  Recovery r;
  // 70 events before the task reads any: it has lost the 6 oldest.
  for (int i = 0; i < 70; ++i) r.send(net::RouteChanged{"eth0", "+1 routes"});
  r.route_via("wlan0");
  r.start();
  auto resync = r.next_forward();
  EXPECT_EQ(resync, net::NetworkEvent(net::ResyncRequired{"desktop network monitor dispatcher lagged; skipped 6 events"}));
  auto warn =
      r.log.expect_event({"WARN", kRecoveryTarget, "Network event processing lagged, forcing defensive network reset"});
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["skipped"], 6);
  EXPECT_EQ(warn[0]["event_kind"], "network_event_processing_gap");
  EXPECT_EQ(warn[0]["failure_class"], "broadcast_lag");
  r.log.expect_event({"TRACE", kRecoveryTarget, "Desktop network resync event forwarded after dispatcher lag"});
  EXPECT_EQ(r.state->load()->generation, 1u) << "reset without waiting for the debounce";

  // What was still queued at the lag is dropped; the next event is handled normally.
  r.send(net::RouteChanged{"wlan0", "+2 routes"});
  EXPECT_EQ(r.next_forward(), net::NetworkEvent(net::RouteChanged{"wlan0", "+2 routes"}));
}

// Deliberate: the monitor's resync stands for changes it lost, so the selection is made again as
// for a recovery, rather than only passed on.
TEST(NetworkRecovery, AResyncFromTheMonitorResetsAndIsForwarded) {
  Recovery r;
  r.start();
  r.route_via("wlan0");
  r.send(net::ResyncRequired{"netlink overrun"});
  EXPECT_EQ(r.next_forward(), net::NetworkEvent(net::ResyncRequired{"netlink overrun"}));
  EXPECT_EQ(r.state->load()->generation, 1u);
  EXPECT_EQ(r.log.expect_event({"INFO", kRecoveryTarget, kReset}).size(), 1u);
}

TEST(NetworkRecovery, EndsOnCancellationOrWhenTheMonitorChannelCloses) {
  {
    Recovery r;
    r.start();
    r.token.cancel();
    EXPECT_EQ(r.rt.block_on(r.task.join()).kind, runtime::TaskExit::Kind::Finished);
    EXPECT_EQ(r.count("Desktop network event forwarded after Core network handling"), 0u);
  }
  {
    Recovery r;
    r.start();
    r.monitor.reset();
    EXPECT_EQ(r.rt.block_on(r.task.join()).kind, runtime::TaskExit::Kind::Finished);
  }
}

TEST(NetworkTasks, TheDispatcherHearsTheMonitorsFirstEvent) {
  trovane::testing::CapturedLog log;
  runtime::Runtime rt(2);
  Instance s;
  s.network_events.emplace(net::kNetworkEventCapacity);
  auto desktop = s.network_events->subscribe();
  auto clock = std::make_shared<runtime::ManualClock>();
  net::MonitorContext context;
  context.clock = clock;
  context.open_netlink_socket = [] {
    return std::expected<int, std::error_code>(std::unexpected(std::make_error_code(std::errc::permission_denied)));
  };
  context.make_probe = [] {
    return net::DefaultRouteProbe([] { return answer_eth0(); });
  };
  // The poller's first tick comes at once and finds an address the snapshot before it lacked: an
  // event sent a moment after the tasks start, which the dispatcher must already be subscribed for.
  auto snapshots = std::make_shared<std::atomic<int>>(0);
  context.snapshot = [snapshots] {
    net::InterfaceAddressSnapshot s;
    if ((*snapshots)++ > 0) s["eth0"].insert(*commons::net::parse_ip_address("192.168.1.20"));
    return s;
  };
  rt.block_on([&]() -> asio::awaitable<void> {
    spawn_network_monitor(s, context);
    co_return;
  }());
  ASSERT_TRUE(s.network_producer && s.network_dispatcher);
  EXPECT_EQ(s.network_producer->name, "network producer");
  EXPECT_EQ(s.network_dispatcher->name, "network dispatcher");
  std::optional<net::NetworkEvent> forwarded;
  for (int i = 0; i < 10000 && !forwarded; ++i) {
    if (auto got = desktop.try_recv(); got && *got) forwarded = **got;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_EQ(net::format_network_event(*forwarded), "InterfaceChanged(eth0): addresses added +[192.168.1.20]");
  rt.block_on(shutdown_instance(s));
  EXPECT_FALSE(s.network_producer || s.network_dispatcher) << "both joined at shutdown";
  EXPECT_TRUE(log.with_message("Shutdown timeout; aborting and joining service task").empty());
}

}  // namespace
}  // namespace trovane::app
