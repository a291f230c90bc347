/*
 * Covers the default-route code: parsing `ip route` output into the best usable default route, the
 * check on that output, the text and interfaces of a change event, the monitor that seeds a
 * baseline and reports only real changes, and the probe that runs `ip` as a child process. Parser
 * and event-text tests are table driven. The monitor test feeds a scripted probe, and the probe
 * tests put a fake `ip` shell script alone on PATH. Coroutines run on a one-thread runtime, and
 * the hanging-probe test drives a manual clock so the timeout fires when the test chooses.
 */
#include "platform/network/default_route.hpp"

#include <gtest/gtest.h>

// g++ 12 pairs coroutine frames allocated by Asio's class operator new with the global delete and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "runtime/runtime.hpp"
#include "support/binary.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"

namespace trovane::platform::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so every literal passed here must be a valid address.
IpAddress ip(std::string_view text) { return *commons::net::parse_ip_address(text); }
// Builds a route on `name` with the gateway parsed from `gw`, or with no gateway when `gw` is
// absent.
DefaultRoute route(std::string name, std::optional<std::string_view> gw = std::nullopt) {
  return DefaultRoute{std::move(name), gw ? std::optional<IpAddress>(ip(*gw)) : std::nullopt};
}

TEST(DefaultRouteParse, PicksTheLowestMetricOfTheUsableDevices) {
  struct Case {
    const char* output;
    std::optional<DefaultRoute> expected;
  };
  // Rules these rows pin down: ties keep the first line, so eth0 and eth1 both at metric 5 give
  // eth0. A line with no metric, or with `metric` and no number, loses even to 4294967294. `+7`
  // reads as 7 and beats 8, while `x` is no metric, so eth0 at 4294967294 wins. docker0, br-abc,
  // LO, unreachable routes and multipath nexthop lines are never picked. `via inet6` is no
  // address, so eth0 comes back with no gateway.
  const Case cases[] = {
      {"default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.5 metric 100\n"
       "default via 192.168.2.1 dev wlan0 proto dhcp metric 600\n",
       route("eth0", "192.168.1.1")},
      {"default via 10.0.0.1 dev wlan0 metric 600\ndefault via 10.0.0.2 dev eth0 metric 100\n",
       route("eth0", "10.0.0.2")},
      {"default dev eth0 metric 5\ndefault dev eth1 metric 5\n", route("eth0")},
      {"default dev eth0\ndefault dev eth1 metric 7\n", route("eth1")},
      {"default dev wg0 scope link\n", route("wg0")},
      {"default dev bond0 metric 10\n", route("bond0")},
      {"default via 172.17.0.1 dev docker0\ndefault dev br-abc\ndefault dev LO\n", std::nullopt},
      {"default proto ra metric 1024 pref medium\n\tnexthop via fe80::1 dev eth0 weight 1\n", std::nullopt},
      {"unreachable default dev lo proto kernel metric 4294967295 error -101 pref medium\n", std::nullopt},
      {"", std::nullopt},
      {"\n  \n", std::nullopt},
      {"default dev eth0 metric\ndefault dev eth1 metric 4294967294\n", route("eth1")},
      {"default via inet6 dev eth0\n", route("eth0")},
      {"default dev eth1 metric +7\ndefault dev eth0 metric 8\n", route("eth1")},
      {"default dev eth1 metric x\ndefault dev eth0 metric 4294967294\n", route("eth0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_default_route(c.output), c.expected);
  }
}

TEST(DefaultRouteParse, RefusesOutputThatDoesNotStartWithADefaultRoute) {
  // Empty or blank output passes, as does output whose first non-blank line starts with `default`
  // or `unreachable default`, even after spaces and a CRLF.
  for (const char* ok : {"", "\n\n", "default dev eth0\n", "unreachable default dev lo\n", "  \r\ndefault dev eth0"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(check_route_output(ok).has_value());
  }
  // A stray line, a non-default route first, or a cut-off word all fail with the same message.
  for (const char* bad : {"garbage\n", "10.0.0.0/8 dev eth0\n", "truncat"}) {
    SCOPED_TRACE(bad);
    auto checked = check_route_output(bad);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().text,
              "ip route output does not start with a default route line (truncated or format changed)");
  }
}

TEST(DefaultRouteChange, DescribesEachFamilysMove) {
  struct Case {
    DefaultRouteChange change;
    std::string detail;
    std::optional<std::string> old_interface;
    std::optional<std::string> new_interface;
  };
  // Each change lists old IPv4, new IPv4, old IPv6 and new IPv6 in that order. Only families that
  // differ appear in the detail, and a gateway-only move still counts (row one). An IPv4 route
  // that appears shows its gateway as Some(...) or None; an IPv6 one does not. Interfaces come
  // from IPv4 first and fall back to IPv6: in row two the new IPv4 route is gone, so new_interface
  // is the new IPv6 route's eth0.
  const Case cases[] = {
      {{route("eth0", "192.168.1.1"), route("eth0", "192.168.1.254"), {}, {}}, "IPv4: eth0 \u2192 eth0", "eth0", "eth0"},
      {{route("eth0"), {}, route("eth0"), route("eth0")}, "IPv4: eth0 \u2192 none", "eth0", "eth0"},
      {{{}, route("eth0", "10.0.0.1"), {}, route("wlan0", "fe80::1")},
       "IPv4: \u2192 eth0 via Some(10.0.0.1), IPv6: \u2192 wlan0", std::nullopt, "eth0"},
      {{{}, route("eth0"), {}, {}}, "IPv4: \u2192 eth0 via None", std::nullopt, "eth0"},
      {{route("eth0"), route("wlan0"), route("eth0"), {}}, "IPv4: eth0 \u2192 wlan0, IPv6: eth0 \u2192 none", "eth0",
       "wlan0"},
      {{{}, {}, {}, {}}, "no change", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    auto event = default_route_changed_event(c.change);
    EXPECT_EQ(event.detail, c.detail);
    EXPECT_EQ(event.old_interface, c.old_interface);
    EXPECT_EQ(event.new_interface, c.new_interface);
  }
}

// A probe that answers from a script and counts its calls.
struct ScriptedProbe {
  // Held through shared_ptr so the copies captured by probe() and passed to each answer() call pop
  // the same queue and bump the same count as the test's own instance.
  std::shared_ptr<std::deque<std::expected<DefaultRouteBaseline, ProbeError>>> answers =
      std::make_shared<std::deque<std::expected<DefaultRouteBaseline, ProbeError>>>();
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  // Takes the probe by value so the coroutine frame keeps its own copy across suspension. The last
  // answer is never popped, so once the script runs down every later call repeats it.
  static asio::awaitable<std::expected<DefaultRouteBaseline, ProbeError>> answer(ScriptedProbe self) {
    ++*self.calls;
    auto next = self.answers->front();
    if (self.answers->size() > 1) self.answers->pop_front();
    co_return next;
  }
  DefaultRouteProbe probe() const {
    return [self = *this] { return answer(self); };
  }
};

TEST(DefaultRouteMonitor, SeedsQuietlyAfterFailuresAndReportsOnlyRealChanges) {
  trovane::testing::CapturedLog log(runtime::log::Level::Debug);
  runtime::Runtime rt(1);
  ScriptedProbe script;
  DefaultRouteBaseline eth0{route("eth0", "192.168.1.1"), std::nullopt};
  DefaultRouteBaseline wlan0{route("wlan0", "10.0.0.1"), std::nullopt};
  // Five answers in call order: the constructor's probe fails, the next seeds eth0, one fails, one
  // matches the baseline, and the last moves IPv4 to wlan0.
  script.answers->push_back(std::unexpected(ProbeError{"ip exited with exit status: 1"}));
  script.answers->push_back(eth0);
  script.answers->push_back(std::unexpected(ProbeError{"boom"}));
  script.answers->push_back(eth0);
  script.answers->push_back(wlan0);
  rt.block_on([&]() -> asio::awaitable<void> {
    // Construction probes once and fails, so the monitor starts unseeded with one failure.
    auto monitor = co_await new_default_route_monitor(script.probe());
    EXPECT_FALSE(monitor.seeded);
    EXPECT_EQ(monitor.failures, 1u);
    auto seeded = co_await check_default_route(monitor);
    EXPECT_EQ(seeded, std::nullopt) << "the first success seeds without an event";
    EXPECT_TRUE(monitor.seeded);
    auto failed = co_await check_default_route(monitor);
    EXPECT_EQ(failed, std::nullopt);
    EXPECT_EQ(monitor.failures, 2u);
    EXPECT_EQ(monitor.baseline, eth0) << "a failed probe keeps the baseline";
    auto same = co_await check_default_route(monitor);
    EXPECT_EQ(same, std::nullopt);

    bool seen = false;
    // With `seen` false this returns nothing without calling the probe; the four calls so far are
    // construction plus three checks.
    auto unprobed = co_await default_route_change_event(monitor, seen);
    EXPECT_EQ(unprobed, std::nullopt);
    EXPECT_EQ(*script.calls, 4) << "with the flag clear nothing is probed";
    seen = true;
    // With `seen` set it probes (the fifth call, answering wlan0), clears the flag and turns the
    // eth0 to wlan0 move into an event.
    auto event = co_await default_route_change_event(monitor, seen);
    EXPECT_FALSE(seen);
    EXPECT_EQ(event, NetworkEvent(DefaultRouteChanged{"eth0", "wlan0", "IPv4: eth0 \u2192 wlan0"}));
  }());

  // The probe's failures and the late seeding, under the probe's own target.
  const trovane::testing::LogEvent events[] = {
      {"WARN", "trovane_platform::network::default_route",
       "Default route probe failed during monitor construction; baseline stays unseeded so the first successful "
       "probe won't fake an event"},
      {"DEBUG", "trovane_platform::network::default_route",
       "Default route baseline seeded after earlier probe failures"},
      {"WARN", "trovane_platform::network::default_route", "Default route probe failed; keeping last known baseline"},
  };
  // Each expected line must appear exactly once in the captured log.
  for (const auto& e : events) {
    SCOPED_TRACE(e.message);
    EXPECT_EQ(log.expect_event(e).size(), 1u);
  }
}

// A directory on PATH holding an `ip` script of the test's choice.
struct FakeIp {
  trovane::testing::TempDir dir;
  trovane::testing::EnvGuard env;
  // Writes the script behind a /bin/sh shebang, makes it executable and sets PATH to that
  // directory alone, so a bare `ip` lookup finds this script.
  explicit FakeIp(std::string_view script) {
    auto path = dir.path() / "ip";
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path.c_str(), 0755);
    env.set("PATH", dir.path().string());
  }
};

TEST(DefaultRouteProbeCommand, ReportsWhatWentWrongWithIp) {
  runtime::Runtime rt(1);
  struct Case {
    const char* script;
    std::string error;
  };
  // `kill -9 $$` kills the script's own shell, so the probe sees a death by signal rather than an
  // exit code.
  const Case cases[] = {
      {"exit 3", "ip exited with exit status: 3"},
      {"kill -9 $$", "ip exited with signal: 9 (SIGKILL)"},
      {"echo 'broken'", "ip route output does not start with a default route line (truncated or format changed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    FakeIp fake(c.script);
    auto probed = rt.block_on(ip_default_route_probe(runtime::system_clock())());
    ASSERT_FALSE(probed.has_value());
    EXPECT_EQ(probed.error().text, c.error);
  }
  trovane::testing::TempDir empty;
  trovane::testing::EnvGuard env;
  // With an empty directory as the whole PATH, spawning `ip` fails and the OS error text is passed
  // through.
  env.set("PATH", empty.path().string());
  auto missing = rt.block_on(ip_default_route_probe(runtime::system_clock())());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");

  // The probe runs `ip` once per family, with -6 as the first argument for IPv6, so this script
  // answers each family with its own route.
  FakeIp both("if [ \"$1\" = -6 ]; then echo 'default via fe80::1 dev eth1 metric 1'; "
              "else echo 'default via 10.0.0.1 dev eth0 metric 1'; fi");
  auto probed = rt.block_on(ip_default_route_probe(runtime::system_clock())());
  ASSERT_TRUE(probed.has_value());
  EXPECT_EQ(*probed, (DefaultRouteBaseline{route("eth0", "10.0.0.1"), route("eth1", "fe80::1")}));
}

// Signal 0 only checks that the pid exists; a killed but unreaped child would still count, so
// false here also means it was reaped.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// Polls up to 500 times at 10 ms, about 5 s, for the script to write a positive pid; returns 0 on
// timeout so the caller's ASSERT_GT fails.
pid_t read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(DefaultRouteProbeCommand, KillsAHangingIpAtTheTimeLimitAndOnCancellation) {
  runtime::Runtime rt(1);
  trovane::testing::TempDir pids;
  // The script appends its pid and then execs sleep, which keeps that pid, so the recorded pid is
  // the process that must be killed.
  FakeIp fake("echo $$ >> " + (pids.path() / "pid").string() + "; exec /bin/sleep 600");
  auto clock = std::make_shared<runtime::ManualClock>();

  std::promise<std::expected<DefaultRouteBaseline, ProbeError>> done;
  asio::co_spawn(rt.executor(), ip_default_route_probe(clock)(), [&](std::exception_ptr, auto result) {
    done.set_value(std::move(result));
  });
  pid_t hanging = read_pid(pids.path() / "pid");
  ASSERT_GT(hanging, 0);
  // Waits up to about 5 s for the probe to arm its timeout on the manual clock, so the advance
  // below finds the timer registered.
  for (int i = 0; i < 5000 && clock->sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  clock->advance(kIpRouteTimeout);
  auto result = done.get_future().get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "ip did not exit within 2s and was killed");
  EXPECT_FALSE(process_exists(hanging)) << "killed and reaped";

  // Cancelled from outside (the monitor's task ending at shutdown): the child goes with it.
  std::filesystem::remove(pids.path() / "pid");
  asio::cancellation_signal cancel;
  std::promise<void> ended;
  asio::co_spawn(rt.executor(), ip_default_route_probe(clock)(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { ended.set_value(); }));
  // The old pid file was removed first; the script appends, so read_pid would otherwise return the
  // first, already dead pid.
  hanging = read_pid(pids.path() / "pid");
  ASSERT_GT(hanging, 0);
  // Emitted through post so the signal fires on the runtime's thread, where the probe coroutine
  // runs; the clock is never advanced here, so only cancellation ends this probe.
  asio::post(rt.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  ended.get_future().get();
  EXPECT_FALSE(process_exists(hanging));
}

}  // namespace
}  // namespace trovane::platform::network
