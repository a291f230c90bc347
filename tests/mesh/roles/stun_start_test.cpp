/*
 * Tests `start_stun_server`. With no settings it returns no tasks. Without a hub, registry and
 * counters it refuses with an error. With a listen address it can bind, it returns a push-loop
 * task and a socket task and publishes a nudge and counters on the hub. With no address, or one it
 * cannot bind, it runs only the push loop. `StartedStun` holds the world, components, runtime and
 * token together, and its destructor cancels the token and waits for each task to finish.
 */
#include "mesh/roles/stun_start.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <array>

#include "mesh/control/control_world_support.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/poll.hpp"
#include "support/stun_datagrams.hpp"

namespace trovane::mesh::roles {
namespace {

namespace asio = boost::asio;
using commons::net::SocketAddress;
using stun::TransactionId;
using stun::testing::binding_request;
using trovane::testing::wait_for;

const TransactionId kTid{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

// The parse result is dereferenced unchecked, so every text passed here must be a valid socket
// address.
SocketAddress at(std::string_view text) { return *commons::net::parse_socket_address(text); }

TEST(StunService, StartWithoutSettingsDoesNothingAndWithoutTheControlRoleRefuses) {
  runtime::Runtime rt{1, 1};
  // With no settings the start succeeds with an empty task list, even when the components pointer
  // is null.
  auto none = start_stun_server(rt.executor(), nullptr, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // No control components, or components the assembly did not give a registry and counters.
  control::testing::ControlWorld world;
  // `unbuilt` has a hub but no direct endpoint registry or STUN counters; that must give the same
  // error as passing no components.
  ControlComponents unbuilt;
  unbuilt.hub = world.hub;
  for (const ControlComponents* control : std::vector<const ControlComponents*>{nullptr, &unbuilt}) {
    SCOPED_TRACE(control ? "without registry and counters" : "without components");
    auto missing =
        start_stun_server(rt.executor(), control, StunRoleSettings{runtime::ShutdownToken(), at("127.0.0.1:0")});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(),
              "mesh component `control` is required by the selected roles but was not provided");
  }
  // An unset nudge shows that neither refused start touched the hub.
  EXPECT_FALSE(world.hub->handles().endpoint_push_nudge()) << "a refused start leaves the hub as it was";
}

// Starts the service for a control world; the tasks end with the token.
struct StartedStun {
  // Gives the components a hub, registry and counters so the start can succeed; if it fails,
  // `tasks` stays empty and the destructor waits on nothing.
  explicit StartedStun(std::optional<SocketAddress> listen) {
    components.hub = world.hub;
    components.direct_endpoints = std::make_shared<control::DirectEndpointRegistry>();
    components.stun_counters = std::make_shared<stun::StunServerCounters>();
    auto started = start_stun_server(rt.executor(), &components, StunRoleSettings{token, listen});
    if (started) tasks = std::move(*started);
  }
  // The body runs before any member is destroyed, so the tasks stop before the runtime and the
  // world go away, even when a test fails early.
  ~StartedStun() {
    token.cancel();
    for (auto& task : tasks) wait_for([&] { return task.is_finished(); });
  }
  control::testing::ControlWorld world;
  ControlComponents components;
  runtime::Runtime rt{1, 1};
  runtime::ShutdownToken token;
  std::vector<runtime::TaskHandle> tasks;
};

TEST(StunService, StartServesTheListenAddressAndPublishesItsCounters) {
  trovane::testing::CapturedLog log;
  StartedStun stun(at("127.0.0.1:0"));
  // Index 0 is the push loop and index 1 is the socket task.
  ASSERT_EQ(stun.tasks.size(), 2u) << "the push loop, then the socket";
  ASSERT_TRUE(stun.world.hub->handles().endpoint_push_nudge());
  const auto counters = stun.world.hub->handles().stun_counters();
  EXPECT_EQ(counters, stun.components.stun_counters) << "the counters the assembly made";

  const auto started = log.expect_event({"INFO", "mesh.direct.stun.server", "first-party STUN server started"});
  ASSERT_EQ(started.size(), 1u);
  // The listen address asked for port 0, so the bound port is read back from the start event.
  const auto local = at(started[0]["local_addr"].get<std::string>());
  asio::ip::udp::socket client(stun.rt.executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto request = binding_request(kTid);
  client.send_to(asio::buffer(request), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), local.port));
  std::array<std::uint8_t, 128> buffer{};
  asio::ip::udp::endpoint from;
  // The reply must be exactly 56 bytes; the 128-byte buffer leaves room for a longer reply to show
  // up as a mismatch.
  EXPECT_EQ(client.receive_from(asio::buffer(buffer), from), 56u);
  // The counter can be raised after the reply is sent, so the test polls instead of reading it
  // once.
  wait_for([&] { return counters->binding_success_total.load() == 1; });

  // Stops the tasks here; the destructor then cancels again and finds every task already finished.
  stun.token.cancel();
  for (auto& task : stun.tasks) wait_for([&] { return task.is_finished(); });
}

TEST(StunService, StartWithoutAListenAddressOrABindableOneRunsOnlyThePushLoop) {
  // Two cases: no address at all, and an address this host cannot bind.
  for (std::optional<SocketAddress> listen : {std::optional<SocketAddress>(), std::optional(at("192.0.2.1:0"))}) {
    SCOPED_TRACE(listen ? listen->to_string() : "no listen address");
    trovane::testing::CapturedLog log;
    StartedStun stun(listen);
    EXPECT_EQ(stun.tasks.size(), 1u);
    EXPECT_FALSE(stun.world.hub->handles().stun_counters()) << "the status shows no STUN server";
    constexpr std::string_view kNoSockets = "no STUN UDP sockets started; STUN observation disabled";
    // The warning appears only when an address was given and no socket came up; with no address
    // the start stays silent.
    ASSERT_EQ(log.with_message(kNoSockets).size(), listen ? 1u : 0u);
    if (listen) {
      const auto warned = log.expect_event({"WARN", "mesh.direct.stun.server", kNoSockets});
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0]["failure_class"], "no_listener_bound");
      EXPECT_EQ(warned[0]["stun_listen"], "192.0.2.1:0");
    }
  }
}

}  // namespace
}  // namespace trovane::mesh::roles
