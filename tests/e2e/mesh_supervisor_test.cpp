/*
 * Starts the built server binary as a child process through MeshInstance and checks it from
 * outside: the order and fields of its start-up log lines, the phases of its SIGTERM shutdown, the
 * level and target of each life-cycle line, a failed start on a busy control port, a start without
 * the UDP sidecar, Admin API answers, joins whose relay tickets carry a frame, and ALPN over both
 * TLS versions. Each test starts its own instance, waits for "mesh supervisor started" before
 * acting, and most end with SIGTERM and expect exit status 0. Log checks read svc->lines(), and
 * messages() plus position() turn them into ordered message texts for comparison.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "e2e/mesh_instance_support.hpp"
#include "mesh/identity/join_code.hpp"
#include "support/control_test_node.hpp"
#include "support/log_capture.hpp"
#include "support/relay_test_node.hpp"

namespace trovane::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Gives the index of the first line whose message equals `message`; an absent message yields
// names.size(), so it compares after every present line: EXPECT_LT(absent, present) fails, while
// EXPECT_LT(present, absent) passes.
long position(const std::vector<std::string>& names, std::string_view message) {
  return std::find(names.begin(), names.end(), message) - names.begin();
}

// The debug level is set so that the shutdown phase lines, which the binary logs at DEBUG, show up
// in svc->lines().
TEST(MeshSupervisorBinary, BindsTheRolesInOrderAndStopsThemInPhasesOnSigterm) {
  MeshInstanceOptions options;
  options.log_level = "debug";
  options.relay_port = free_relay_port();
  MeshInstance inst(options);
  auto svc = inst.start();
  ASSERT_TRUE(svc->wait_for_message("mesh supervisor started", 30s)) << svc->err();

  auto names = messages(svc->lines());
  // Each pair asserts the bind order control, relay, UDP sidecar, then the started line; if an
  // earlier message is missing, its position is names.size() and the comparison fails.
  EXPECT_LT(position(names, "control accept loop bound"), position(names, "relay accept loop bound"));
  EXPECT_LT(position(names, "relay accept loop bound"), position(names, "UDP relay sidecar bound"));
  EXPECT_LT(position(names, "UDP relay sidecar bound"), position(names, "mesh supervisor started"));
  EXPECT_EQ(logged_fields(*svc, "control accept loop bound")["listen"], fmt::format("127.0.0.1:{}", inst.control_port));
  EXPECT_EQ(logged_fields(*svc, "relay accept loop bound")["listen"], fmt::format("127.0.0.1:{}", inst.relay_port));
  EXPECT_EQ(logged_fields(*svc, "UDP relay sidecar bound")["listen"], fmt::format("127.0.0.1:{}", inst.relay_port + 1));
  auto started = logged_fields(*svc, "mesh supervisor started");
  // These are compared as exact text, so any change in the logged struct formatting or field order
  // fails the test.
  EXPECT_EQ(started["roles"], "RoleSet { control: true, edge: false, relay: true, gateway: false }");
  EXPECT_EQ(started["packet_plane"], false);
  EXPECT_EQ(started["gateway"], false);
  EXPECT_EQ(started["readiness"],
            "MeshReadiness { control_connected: false, peer_map_applied: false, acl_applied: false, "
            "relay_connected: false, packet_plane_running: false }");

  // The clock starts just before the signal, so the one-second budget covers the signal, the
  // phased stop and the wait for the process to exit.
  const auto sent = std::chrono::steady_clock::now();
  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait_exit(), 0) << svc->err();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);

  // The phase lines in order, each phase with the tasks it stopped.
  std::vector<std::pair<std::string, std::uint64_t>> phases;
  // Collects every "mesh shutdown phase started" line in log order, keeping its phase name and
  // task count.
  for (const auto& line : svc->lines()) {
    if (line["fields"]["message"] == "mesh shutdown phase started") {
      phases.emplace_back(line["fields"]["phase"], line["fields"]["task_count"]);
    }
  }
  // The relay server stops first with two tasks, then the direct endpoint with one, then the
  // control listener with two; a different order, count or extra phase fails the comparison.
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"relay.server", 2}, {"control.direct_endpoint", 1}, {"control.listener", 2}};
  EXPECT_EQ(phases, expected);
  names = messages(svc->lines());
  EXPECT_LT(position(names, "mesh shutdown phase completed"), position(names, "mesh supervisor shutdown complete"));
  // Holds only if the completion line was logged at all, because position returns names.size() for
  // an absent message.
  EXPECT_LT(position(names, "mesh supervisor shutdown complete"), static_cast<long>(names.size()));
}

// Operators filter journald and log pipelines by level and target: a control-and-relay server with
// the Admin API logs each step of its start and of its stop under the level and target that belong
// to it, whichever folder the code that logs it lives in.
TEST(MeshSupervisorBinary, LogsItsLifeCycleUnderTheLevelsAndTargetsOperatorsFilterBy) {
  MeshInstanceOptions options;
  options.log_level = "debug";
  options.relay_port = free_relay_port();
  options.admin = true;
  MeshInstance inst(options);
  auto svc = inst.start();
  ASSERT_TRUE(svc->wait_for_message("mesh supervisor started", 30s)) << svc->err();
  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait_exit(), 0) << svc->err();

  // Each entry is a level, target and message that expect_log_event must find among the captured
  // lines.
  const LogEvent events[] = {
      {"INFO", "trovane::cli", "File descriptor limits"},
      {"INFO", "trovane::cli", "Configuration loaded, initializing core"},
      {"INFO", "trovane_core::app::mesh::runtime", "Mesh core initialized"},
      {"INFO", "mesh.supervisor.control", "control static ACL policy reconciled"},
      {"INFO", "trovane_platform::network", "Starting network change monitor"},
      {"INFO", "trovane_core::admin::server", "Admin server listening"},
      {"INFO", "mesh.supervisor.control", "control accept loop bound"},
      {"INFO", "mesh.supervisor.relay", "relay accept loop bound"},
      {"INFO", "mesh.supervisor.relay", "UDP relay sidecar bound"},
      {"INFO", "trovane_mesh::mesh::supervisor::lifecycle", "mesh supervisor started"},
      {"INFO", "trovane::cli", "Received SIGTERM, initiating graceful shutdown"},
      {"INFO", "trovane_core::admin::server", "Admin server shutdown initiated"},
      {"INFO", "trovane_core::admin::server", "Admin server stopped accepting new connections"},
      {"DEBUG", "trovane_mesh::mesh::shutdown", "mesh shutdown phase started"},
      {"DEBUG", "mesh.supervisor.relay", "relay accept loop exiting (shutdown)"},
      {"DEBUG", "mesh.supervisor.direct", "endpoint push loop exiting"},
      {"DEBUG", "mesh.supervisor.control", "control accept loop exiting (shutdown cancelled)"},
      {"DEBUG", "trovane_mesh::mesh::shutdown", "mesh shutdown phase completed"},
      {"INFO", "trovane_mesh::mesh::supervisor::lifecycle", "mesh supervisor shutdown complete"},
  };
  const auto lines = svc->lines();
  for (const auto& event : events) {
    // Labels any failure inside expect_log_event with the message it was looking for.
    SCOPED_TRACE(event.message);
    expect_log_event(lines, event);
  }
}

TEST(MeshSupervisorBinary, ABusyControlPortFailsTheStartWithTheBindText) {
  asio::io_context io;
  // Port 0 lets the OS pick a free port; the acceptor stays open for the whole test, so the
  // server's control bind on that port must fail.
  asio::ip::tcp::acceptor busy(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = busy.local_endpoint().port();
  MeshInstanceOptions options;
  options.control_port = port;
  MeshInstance inst(options);
  // The binary is run to its end here, giving its exit status and both outputs, since it is
  // expected never to reach the started state.
  auto r = run_trovane(inst.args());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find(fmt::format("mesh supervisor start failed: control listener bind 127.0.0.1:{} failed: "
                                   "Address already in use",
                                   port)),
            std::string::npos)
      << r.err;
  // A failed bind must not be followed by the success line on stdout.
  EXPECT_EQ(r.out.find("control accept loop bound"), std::string::npos);
}

// The sidecar is optional: without it the relay serves over TLS only and the start goes on.
TEST(MeshSupervisorBinary, ARelayWithoutItsUdpSidecarStillStarts) {
  // One scenario per entry: whether to occupy the UDP port, and whether the bind-failure warning
  // is expected.
  struct Case {
    std::string_view what;
    bool hold_udp_port;  // else the relay listens on the last port, which has no neighbour above
    bool warns;
  };
  // The first case takes the sidecar port away and expects a warning; the second puts the relay on
  // 65535, where no port above exists, and expects the start to go on without the warning.
  const Case cases[] = {{"busy UDP port", true, true}, {"relay on port 65535", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    asio::ip::udp::socket held(io);
    std::uint16_t relay_port = 65535;
    if (c.hold_udp_port) {
      relay_port = free_relay_port();
      held.open(asio::ip::udp::v4());
      // Binding UDP on relay_port + 1 makes the sidecar's own bind fail with "Address already in
      // use".
      held.bind({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(relay_port + 1)});
    } else {
      // The probe only checks that TCP 65535 is free; it is destroyed at the end of this block,
      // releasing the port before the server starts.
      asio::ip::tcp::acceptor probe(io);
      boost::system::error_code ec;
      probe.open(asio::ip::tcp::v4(), ec);
      probe.bind({asio::ip::make_address("127.0.0.1"), relay_port}, ec);
      // GTEST_SKIP returns from the whole test; this case is last in the list, so no other case is
      // lost.
      if (ec) GTEST_SKIP() << "port 65535 is taken on this host";
    }
    MeshInstanceOptions options;
    options.relay_port = relay_port;
    MeshInstance inst(options);
    auto svc = inst.start();
    ASSERT_TRUE(svc->wait_for_message("mesh supervisor started", 30s)) << svc->err();
    // Neither case may log the sidecar as bound.
    EXPECT_TRUE(logged_fields(*svc, "UDP relay sidecar bound").is_null());
    constexpr std::string_view kBindFailed = "UDP relay sidecar bind failed; falling back to TCP relay only";
    // The warning line must be present exactly when the case expects it.
    EXPECT_EQ(!logged_fields(*svc, kBindFailed).is_null(), c.warns);
    if (c.warns) {
      // expect_log_event returns the fields of the matching lines; a single warning is expected.
      auto warnings = expect_log_event(svc->lines(), {"WARN", "mesh.supervisor.relay", kBindFailed});
      ASSERT_EQ(warnings.size(), 1u);
      const auto& warning = warnings[0];
      EXPECT_EQ(warning["failure_class"], "io_error");
      EXPECT_EQ(warning["event_kind"], "mesh_relay_udp_bind_failure");
      EXPECT_EQ(warning["listen"], fmt::format("127.0.0.1:{}", relay_port + 1));
      EXPECT_EQ(warning["error"], "Address already in use");
    }
    svc->signal(SIGTERM);
    EXPECT_EQ(svc->wait_exit(), 0);
  }
}

TEST(MeshSupervisorBinary, TheAdminApiAnswersFromTheLiveMesh) {
  MeshInstanceOptions options;
  options.admin = true;
  MeshInstance inst(options);
  auto svc = inst.start();
  ASSERT_TRUE(svc->wait_for_message("mesh supervisor started", 30s)) << svc->err();
  auto names = messages(svc->lines());
  // The Admin API must come up before the control role binds, as the message on the next line
  // states.
  EXPECT_LT(position(names, "Admin server listening"), position(names, "control accept loop bound"))
      << "the start waits for the Admin API before the roles";

  auto status = admin_request(inst.admin_port, "GET", "/api/v1/mesh/status", inst.admin_token);
  ASSERT_EQ(status.status, 200) << status.body;
  auto doc = nlohmann::json::parse(status.body)["data"];
  // The status document reports the relay hub and the sidecar address, again the relay port plus
  // one.
  EXPECT_EQ(doc["relay"]["hub_available"], true) << status.body;
  EXPECT_EQ(doc["relay"]["udp_sidecar"]["listen_addr"], fmt::format("127.0.0.1:{}", inst.relay_port + 1))
      << status.body;

  // A join code issued over the API admits a node through the control listener.
  const std::string code = issue_join_code(inst.admin_port, inst.admin_token);
  // The issued code must decode into a payload; value_or("") makes a missing certificate
  // fingerprint count as empty and fail the check below.
  auto payload = mesh::identity::decode_join_code(code);
  ASSERT_TRUE(payload) << code;
  EXPECT_FALSE(payload->trust.control_cert_sha256.value_or("").empty());
  // The node joins with key seed 1 under the name that the node list must then show.
  auto joined = join_with_code(inst.control_port, code, 1, "node-a");
  ASSERT_TRUE(joined) << joined.error();

  auto nodes = admin_request(inst.admin_port, "GET", "/api/v1/mesh/nodes", inst.admin_token);
  ASSERT_EQ(nodes.status, 200) << nodes.body;
  auto listed = nlohmann::json::parse(nodes.body)["data"]["nodes"];
  // Only the node joined above may be listed, so exactly one entry is expected.
  ASSERT_EQ(listed.size(), 1u) << nodes.body;
  EXPECT_EQ(listed[0]["node_name"], "node-a");

  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait_exit(), 0);
}

// Two nodes join through the running control with codes issued over the Admin API, receive their
// relay tickets on their sessions, attach to the running relay with them and exchange a frame.
TEST(MeshSupervisorBinary, JoinedNodesAttachWithTheirTicketsAndRelayAFrame) {
  MeshInstanceOptions options;
  options.admin = true;
  options.relay_port = free_relay_port();
  MeshInstance inst(options);
  auto svc = inst.start();
  ASSERT_TRUE(svc->wait_for_message("mesh supervisor started", 30s)) << svc->err();

  std::vector<std::unique_ptr<ControlTestNode>> nodes;
  std::vector<mesh::wire::RelayTicket> tickets;
  for (std::uint32_t seed : {1u, 2u}) {
    // Each node gets its own freshly issued code.
    auto joined = join_with_code(inst.control_port, issue_join_code(inst.admin_port, inst.admin_token), seed,
                                 fmt::format("node-{}", seed));
    ASSERT_TRUE(joined) << joined.error();
    // The ticket a node receives on its control session must name that same node.
    EXPECT_EQ(joined->ticket.node_id, joined->node->node_id());
    tickets.push_back(joined->ticket);
    nodes.push_back(std::move(joined->node));
  }

  asio::io_context io;
  const asio::ip::tcp::endpoint relay(asio::ip::make_address("127.0.0.1"), inst.relay_port);
  RelayTestNode a(io.get_executor(), relay);
  RelayTestNode b(io.get_executor(), relay);
  // The payload is opaque bytes; the test only requires that the same vector arrives unchanged.
  const std::vector<std::uint8_t> packet{4, 0, 0, 0, 1, 2, 3, 4, 5};
  const std::vector<std::uint8_t> versions{1};
  const auto a_id = nodes[0]->node_id();
  const auto b_id = nodes[1]->node_id();
  // Runs both connects, then both hellos with each node's own ticket, then one packet from a to b;
  // each failed step returns text naming the step.
  auto exchange = [&]() -> asio::awaitable<std::expected<RelayTestNode::Frame, std::string>> {
    auto a_connected = co_await a.connect();
    if (!a_connected) co_return std::unexpected<std::string>(a_connected.error());
    auto b_connected = co_await b.connect();
    if (!b_connected) co_return std::unexpected<std::string>(b_connected.error());
    auto a_ack = co_await a.hello(versions, tickets[0]);
    if (!a_ack) co_return std::unexpected<std::string>("a: " + a_ack.error());
    auto b_ack = co_await b.hello(versions, tickets[1]);
    if (!b_ack) co_return std::unexpected<std::string>("b: " + b_ack.error());
    // The ack b received must be exactly this JSON, with version 1 selected and no error.
    if (b.last_ack_json() != R"({"selected_version":1,"error":null})") co_return std::unexpected<std::string>(b.last_ack_json());
    auto sent = co_await a.send_packet(b_id, packet);
    if (!sent) co_return std::unexpected<std::string>(std::string("a could not send"));
    auto frame = co_await b.next();
    if (!frame) co_return std::unexpected<std::string>(std::string("b could not read"));
    co_return std::move(*frame);
  };
  auto future = asio::co_spawn(io, exchange(), asio::use_future);
  // The exchange gets at most twenty seconds of the io_context; if the future is still not ready
  // after that, the exchange hung.
  io.run_for(20s);
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready) << "the exchange did not finish";
  auto frame = future.get();
  ASSERT_TRUE(frame) << frame.error();
  // The relayed frame must name the sender's node id and carry the payload byte for byte.
  EXPECT_EQ(frame->node_id, a_id.bytes);
  EXPECT_EQ(frame->payload, packet);

  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait_exit(), 0);
}

// Each listener speaks its own application protocol over TLS 1.2 and 1.3, as a stock client sees it.
TEST(MeshSupervisorBinary, ListenersNegotiateTheirProtocolOverTls12And13) {
  // The test needs the openssl command-line tool and is skipped on hosts without it.
  if (::system("command -v openssl > /dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  MeshInstance inst;
  auto svc = inst.start();
  ASSERT_TRUE(svc->wait_for_message("mesh supervisor started", 30s)) << svc->err();
  struct Case {
    std::uint16_t port;
    std::string_view alpn;
    std::string_view version;
  };
  // Each listener is tried with its own ALPN name under TLS 1.2 and under TLS 1.3, four handshakes
  // in all.
  const Case cases[] = {{inst.control_port, "trovane-mesh-control/1", "-tls1_2"},
                        {inst.control_port, "trovane-mesh-control/1", "-tls1_3"},
                        {inst.relay_port, "trovane-mesh-relay/1", "-tls1_2"},
                        {inst.relay_port, "trovane-mesh-relay/1", "-tls1_3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.alpn, c.version));
    // Stdin from /dev/null makes s_client end after the handshake, and 2>&1 puts its diagnostics
    // into the captured output too.
    const std::string command = fmt::format(
        "openssl s_client -connect 127.0.0.1:{} -alpn {} {} < /dev/null 2>&1", c.port, c.alpn, c.version);
    std::string output;
    // If popen fails, the output stays empty and the check below fails for that case.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
      ::pclose(pipe);
    }
    // s_client prints this line with the protocol the server chose; its absence means ALPN was not
    // agreed.
    EXPECT_NE(output.find(fmt::format("ALPN protocol: {}", c.alpn)), std::string::npos) << output;
  }
  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait_exit(), 0);
}

}  // namespace
}  // namespace trovane::testing
