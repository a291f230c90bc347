/*
 * Tests how the bypass code picks the interface that underlay sockets bind to. A RouteTable writes
 * a routing table file and points the code at it, so default-interface detection, socket policy
 * resolution and BypassState refreshes all read rows the test controls. The resolution tests
 * capture logs and check the level, target and message each underlay mode emits. The BypassState
 * tests check that a snapshot's generation rises exactly once per policy change, even while a
 * config reload and a refresh run at once.
 */
#include "platform/bypass/bypass_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/binary.hpp"
#include "support/log_capture.hpp"

namespace trovane::platform::bypass {
namespace {

// The column header line that precedes every data line written by RouteTable.
constexpr std::string_view kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// A routing table file that resolve_socket_policy reads instead of the host's.
struct RouteTable {
  // Owns the temporary directory, so the file lives exactly as long as the table.
  trovane::testing::TempDir dir;
  std::filesystem::path path = dir.path() / "route";
  explicit RouteTable(std::string_view rows = {}) {
    write(rows);
    // Redirects the path the selection code reads; the destructor puts the host's path back so
    // later tests are not affected.
    set_route_table_path_for_testing(path);
  }
  ~RouteTable() { set_route_table_path_for_testing(std::nullopt); }
  // Rewrites the whole file, header included; the race test calls this while other threads read
  // the file.
  void write(std::string_view rows) const { std::ofstream(path) << kHeader << rows; }
};

// Builds one data line in header order: interface, destination, a fixed gateway, flags, two zero
// counters, metric, mask, then three zero columns.
std::string row(std::string_view iface, std::string_view dest, std::string_view flags, std::string_view metric,
                std::string_view mask) {
  return std::string(iface) + "\t" + std::string(dest) + "\t010200C0\t" + std::string(flags) + "\t0\t0\t" +
         std::string(metric) + "\t" + std::string(mask) + "\t0\t0\t0\n";
}

// Name and index stay unset unless given.
config::UnderlayConfig underlay(config::UnderlayMode mode, std::optional<std::string> name = std::nullopt,
                                std::optional<std::uint32_t> index = std::nullopt) {
  return config::UnderlayConfig{mode, std::move(name), index};
}

TEST(DefaultInterfaceDetection, TakesTheUpDefaultRouteOfLowestMetricOnAUsableInterface) {
  struct Case {
    const char* name;
    std::string rows;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"the only default is the second data line",
       row("eth0", "000200C0", "0001", "0", "00FFFFFF") + row("eth1", "00000000", "0003", "0", "00000000"), "eth1"},
      {"header only", "", std::nullopt},
      {"eth0 metric 100 beats wlan0 metric 600 whatever the order",
       row("wlan0", "00000000", "0003", "600", "00000000") + row("eth0", "00000000", "0003", "100", "00000000"),
       "eth0"},
      {"equal metrics: the first line wins",
       row("eth1", "00000000", "0003", "5", "00000000") + row("eth0", "00000000", "0003", "5", "00000000"), "eth1"},
      {"a host route to 0.0.0.0 (mask not 0) is no default route",
       row("eth0", "00000000", "0007", "0", "FFFFFFFF") + row("eth1", "00000000", "0003", "50", "00000000"), "eth1"},
      {"a route that is not up is skipped",
       row("eth0", "00000000", "0002", "0", "00000000") + row("eth1", "00000000", "0001", "50", "00000000"), "eth1"},
      {"virtual interfaces are skipped",
       row("docker0", "00000000", "0003", "0", "00000000") + row("tun0", "00000000", "0003", "0", "00000000") +
           row("wg0", "00000000", "0003", "10", "00000000"),
       "wg0"},
      {"a line with too few fields is skipped", "eth0\t00000000\t0\n" + row("eth1", "00000000", "0003", "9", "00000000"),
       "eth1"},
      {"unreadable flags or metric skip the line", row("eth0", "00000000", "zz", "0", "00000000") +
                                                       row("eth2", "00000000", "0003", "-1", "00000000"),
       std::nullopt},
  };
  // Each case writes its own table, so rows never carry over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteTable table(c.rows);
    EXPECT_EQ(detect_default_interface(table.path), c.expected);
  }
  // A missing file yields no interface rather than an error.
  EXPECT_EQ(detect_default_interface("/nonexistent/route"), std::nullopt);
}

TEST(SocketPolicyResolution, FollowsTheUnderlayMode) {
  // A single up default route on eth0 with metric 100, which auto detection should find.
  RouteTable table(row("eth0", "00000000", "0003", "100", "00000000"));
  using config::UnderlayMode;
  struct Case {
    const char* name;
    config::UnderlayConfig settings;
    std::optional<std::string> expected;
    // What the selection logs under the bypass target; no level: nothing.
    std::string_view level;
    std::string_view message;
  };
  // Disabled ignores the name it is given and logs nothing.
  const Case cases[] = {
      {"disabled", underlay(UnderlayMode::Disabled, "eth9"), std::nullopt, {}, {}},
      {"host without an override", underlay(UnderlayMode::Host), std::nullopt, "WARN",
       "underlay.mode = \"host\" requires a host-provided underlay override; no FFI/protect override is currently "
       "configured"},
      {"interface name, trimmed", underlay(UnderlayMode::InterfaceName, "  eth3 "), "eth3", "INFO",
       "Underlay using manually configured interface name"},
      {"interface name of spaces only", underlay(UnderlayMode::InterfaceName, "   "), std::nullopt, "WARN",
       "underlay.mode = \"interface_name\" requires underlay.interface_name"},
      {"interface name missing", underlay(UnderlayMode::InterfaceName), std::nullopt, "WARN",
       "underlay.mode = \"interface_name\" requires underlay.interface_name"},
      {"interface index is ignored", underlay(UnderlayMode::InterfaceIndex, std::nullopt, 3), std::nullopt, "WARN",
       "underlay.mode = \"interface_index\" is not supported on this platform"},
      {"auto detect", underlay(UnderlayMode::AutoDetect), "eth0", "INFO", "Underlay auto-detection succeeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so only that case's lines are checked.
    trovane::testing::CapturedLog log;
    EXPECT_EQ(resolve_socket_policy(c.settings), c.expected);
    if (c.level.empty()) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      log.expect_event({c.level, "trovane_platform::bypass", c.message});
    }
  }
  {
    // Without a default route, automatic selection finds nothing and says so, each line at WARN.
    table.write(row("eth0", "0A000000", "0001", "100", "FF000000"));
    trovane::testing::CapturedLog log;
    EXPECT_EQ(resolve_socket_policy(underlay(UnderlayMode::AutoDetect)), std::nullopt);
    for (std::string_view message :
         {"Could not auto-detect default interface, using empty config",
          "Underlay auto-detection found no suitable interface",
          "Underlay mode enabled but no effective socket policy is available; underlay connections may be routed "
          "through the tunnel"}) {
      SCOPED_TRACE(message);
      log.expect_event({"WARN", "trovane_platform::bypass", message});
    }
  }
  trovane::testing::CapturedLog log;
  // The override wins in Host and InterfaceIndex modes but not in Disabled; it is cleared
  // afterwards so other tests see none.
  set_underlay_override("en7");
  EXPECT_EQ(resolve_socket_policy(underlay(UnderlayMode::Host)), "en7");
  log.expect_event({"INFO", "trovane_platform::bypass", "Underlay using FFI-provided interface name"});
  EXPECT_EQ(resolve_socket_policy(underlay(UnderlayMode::InterfaceIndex)), "en7");
  EXPECT_EQ(resolve_socket_policy(underlay(UnderlayMode::Disabled)), std::nullopt);
  set_underlay_override(std::nullopt);
  // debug_text escapes the quote inside the device name.
  EXPECT_EQ(SocketPolicy::device("eth\"0").debug_text(), "BindToDevice(\"eth\\\"0\")");
  EXPECT_EQ(SocketPolicy::none().debug_text(), "None");
}

// Builds a state at generation 0 whose policy binds to device, or is none when device is empty,
// with every other config part defaulted.
BypassState state_with(config::UnderlayConfig settings, std::optional<std::string> device) {
  return BypassState(BypassSnapshot{{{}, {}, {}, std::move(settings)},
                                    std::make_shared<const SocketPolicy>(device ? SocketPolicy::device(*device)
                                                                                : SocketPolicy::none()),
                                    0});
}

TEST(BypassState, RaisesTheGenerationOnlyWhenThePolicyChanges) {
  RouteTable table(row("eth0", "00000000", "0003", "100", "00000000"));
  using config::UnderlayMode;
  // The starting policy, eth0, matches what the table selects, so the first refresh has nothing to
  // change.
  auto state = state_with(underlay(UnderlayMode::AutoDetect), "eth0");
  auto first = state.load();

  EXPECT_FALSE(refresh_bypass_policy(state)) << "the same interface again";
  EXPECT_EQ(state.load(), first) << "nothing stored";

  // With eth0's route gone, the wlan0 route is the only default, metric 600 notwithstanding.
  table.write(row("wlan0", "00000000", "0003", "600", "00000000"));
  EXPECT_TRUE(refresh_bypass_policy(state));
  EXPECT_EQ(state.load()->generation, 1u);
  EXPECT_EQ(*state.load()->policy, SocketPolicy::device("wlan0"));

  struct Step {
    config::UnderlayConfig settings;
    std::uint64_t generation;
  };
  // The generation counts policy changes, not updates: a step that ends on the same device, or on
  // none again, keeps the number.
  const Step steps[] = {
      {underlay(UnderlayMode::AutoDetect), 1},               // unchanged result
      {underlay(UnderlayMode::InterfaceName, "wlan0"), 1},   // a different mode, the same device
      {underlay(UnderlayMode::InterfaceName, "eth5"), 2},
      {underlay(UnderlayMode::Disabled), 3},
      {underlay(UnderlayMode::Host), 3},                      // None again
  };
  for (const auto& s : steps) {
    auto before = state.load();
    update_bypass_config(state, s.settings);
    auto after = state.load();
    EXPECT_NE(after, before) << "an update always publishes";
    EXPECT_EQ(after->config.underlay, s.settings);
    EXPECT_EQ(after->generation, s.generation);
    // When the generation stays the same, the snapshot reuses the same policy object instead of
    // building a new one.
    if (after->generation == before->generation) {
      EXPECT_EQ(after->policy, before->policy) << "the policy is shared";
    }
  }
}

TEST(BypassState, AReloadRacingARefreshRaisesTheGenerationOncePerChange) {
  trovane::testing::CapturedLog log;
  RouteTable table(row("eth0", "00000000", "0003", "100", "00000000"));
  const config::UnderlayConfig automatic{config::UnderlayMode::AutoDetect, {}, {}};
  auto state = state_with(automatic, "eth0");
  // The reload path and recovery both select afresh while the default route flips between two
  // interfaces. Two writers publishing from the same snapshot would both claim its generation
  // plus one; serialised, every change gets the next number.
  std::atomic<bool> stop = false;
  // Flips the single default route between eth0 and wlan0 300 times, then sets stop for both other
  // loops.
  std::thread flipper([&] {
    for (int i = 0; i < 300; ++i) table.write(row(i % 2 ? "eth0" : "wlan0", "00000000", "0003", "1", "00000000"));
    stop = true;
  });
  // Re-applies the same automatic config, which still selects afresh from the table each time.
  std::thread reloader([&] {
    while (!stop) update_bypass_config(state, automatic);
  });
  while (!stop) refresh_bypass_policy(state);
  flipper.join();
  reloader.join();

  // Each published change logs one line carrying its generation and new policy, taken here in log
  // order.
  auto updates = log.with_message("Bypass config updated");
  // One line per generation means no change was published without a line and no line without a
  // change.
  ASSERT_EQ(updates.size(), state.load()->generation);
  for (std::size_t i = 0; i < updates.size(); ++i) {
    EXPECT_EQ(updates[i]["fields"]["gen"], i + 1) << "no generation claimed twice, none skipped";
    if (i > 0) {
      EXPECT_NE(updates[i]["fields"]["new"], updates[i - 1]["fields"]["new"]) << "each one a real change";
    }
  }
}

}  // namespace
}  // namespace trovane::platform::bypass
