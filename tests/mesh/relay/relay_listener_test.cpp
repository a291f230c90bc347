// The relay listener's own failures: socket options a connection refuses, and an accept that
// fails. Neither ends anything; each is logged where operators filter the relay's events.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "mesh/relay/relay_listener.hpp"
#include "mesh/relay/relay_server_support.hpp"
#include "support/log_capture.hpp"

namespace trovane::mesh::relay {
namespace {

using namespace std::chrono_literals;
using testing::node_id;
using testing::RelayServer;
using trovane::testing::LogEvent;

// The one option that the stand-in for setsockopt refuses (ENOPROTOOPT); the others are set on
// the socket for real.
std::pair<int, int> g_refused{-1, -1};

int refusing_setsockopt(int fd, int level, int name, const void* value, socklen_t size) {
  if (std::pair(level, name) == g_refused) {
    errno = ENOPROTOOPT;
    return -1;
  }
  return ::setsockopt(fd, level, name, value, size);
}

int option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
}

// Each option of a relay connection is set on its own: the one that fails is logged at WARN under
// the relay's TLS target with the operation that failed, and the options after it are still set.
TEST(RelayListener, ARefusedSocketOptionIsLoggedAndTheOthersAreStillSet) {
  constexpr std::string_view kKeepalive = "failed to enable TCP keepalive on relay TCP stream";
  constexpr int kAny = -2;  // not checked: the option failed before it, or it is the system's default
  struct Case {
    std::string_view what;
    std::pair<int, int> refused;
    std::string_view message;  // empty: nothing logged
    std::string_view operation;
    // SO_KEEPALIVE, TCP_KEEPIDLE, TCP_NODELAY and TCP_MAXSEG afterwards.
    std::array<int, 4> options;
  };
  const Case cases[] = {
      {"nothing refused", {-1, -1}, "", "", {1, 15, 1, 1000}},
      {"SO_KEEPALIVE refused", {SOL_SOCKET, SO_KEEPALIVE}, kKeepalive, "set_tcp_keepalive", {0, kAny, 1, 1000}},
      {"TCP_KEEPCNT refused", {IPPROTO_TCP, TCP_KEEPCNT}, kKeepalive, "set_tcp_keepalive", {1, 15, 1, 1000}},
      {"TCP_NODELAY refused",
       {IPPROTO_TCP, TCP_NODELAY},
       "failed to enable TCP_NODELAY on relay TCP stream",
       "set_tcp_nodelay",
       {1, 15, 0, 1000}},
      {"TCP_MAXSEG refused",
       {IPPROTO_TCP, TCP_MAXSEG},
       "failed to set TCP_MAXSEG on relay TCP stream",
       "set_tcp_maxseg",
       {1, 15, 1, kAny}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trovane::testing::CapturedLog log;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    g_refused = c.refused;
    configure_relay_socket(fd, &refusing_setsockopt);
    g_refused = {-1, -1};
    const std::array<int, 4> got{option(fd, SOL_SOCKET, SO_KEEPALIVE), option(fd, IPPROTO_TCP, TCP_KEEPIDLE),
                                 option(fd, IPPROTO_TCP, TCP_NODELAY), option(fd, IPPROTO_TCP, TCP_MAXSEG)};
    ::close(fd);
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (c.options[i] != kAny) {
        EXPECT_EQ(got[i], c.options[i]) << "option " << i;
      }
    }
    if (c.message.empty()) {
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    EXPECT_EQ(log.lines().size(), 1u) << "one event for the one failed option";
    const auto failed = log.expect_event({"WARN", "mesh.relay.tls", c.message});
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["event_kind"], "mesh_relay_socket_option_failure");
    EXPECT_EQ(failed[0]["owner"], "relay_tls_transport");
    EXPECT_EQ(failed[0]["operation"], c.operation);
    EXPECT_EQ(failed[0]["failure_class"], "socket_option");
    EXPECT_EQ(failed[0]["error"], std::strerror(ENOPROTOOPT));
    EXPECT_EQ(failed[0].contains("max_segment_size"), c.operation == "set_tcp_maxseg");
    if (c.operation == "set_tcp_maxseg") {
      EXPECT_EQ(failed[0]["max_segment_size"], 1000);
    }
  }
}

// A failing accept opens an episode: one WARN under the relay's supervision target, a DEBUG for
// each retry that still fails (every 50 ms on the relay's clock) and an INFO at the first accept
// that succeeds again, after which the listener serves nodes as before.
TEST(RelayListener, AcceptFailuresAreLoggedOncePerEpisodeUntilAnAcceptSucceeds) {
  // The hub's maintenance waits for its next tick; a pause after a failed accept waits beside it.
  constexpr std::size_t kPausing = 2;
  constexpr std::string_view kUnavailable = "relay accept became unavailable; suppressing repeats until recovery";
  RelayServer server;
  testing::CapturedLog log;
  // A listening socket shut down for reading fails every accept (EINVAL) until it listens again.
  ASSERT_EQ(::shutdown(server.listener_fd, SHUT_RD), 0);
  const auto failed = log.await_event({"WARN", "mesh.supervisor.relay", kUnavailable});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["event_kind"], "mesh_relay_accept_failure");
  EXPECT_EQ(failed[0]["owner"], "relay_accept_loop");
  EXPECT_EQ(failed[0]["operation"], "accept_connection");
  EXPECT_EQ(failed[0]["failure_class"], "io_error");
  EXPECT_EQ(failed[0]["retry_delay_ms"], 50);
  EXPECT_EQ(failed[0]["error"], "Invalid argument");

  for (std::size_t retry = 1; retry <= 2; ++retry) {
    SCOPED_TRACE(retry);
    ASSERT_TRUE(RelayServer::eventually([&] { return server.clock->sleepers() == kPausing; }));
    server.clock->advance(49ms);
    EXPECT_EQ(log.find("relay accept retry still failing").size(), retry - 1) << "the retry waits out the pause";
    server.clock->advance(1ms);
    EXPECT_EQ(log.await_event({"DEBUG", "mesh.supervisor.relay", "relay accept retry still failing"}, retry).size(),
              retry);
  }

  ASSERT_EQ(::listen(server.listener_fd, kRelayListenBacklog), 0);
  ASSERT_TRUE(RelayServer::eventually([&] { return server.clock->sleepers() == kPausing; }));
  server.clock->advance(50ms);
  // Its port was the system's choice, which the shutdown gave back: it listens where it is now.
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ASSERT_EQ(::getsockname(server.listener_fd, reinterpret_cast<sockaddr*>(&local), &size), 0);
  server.endpoint.port(ntohs(local.sin_port));
  auto node = server.attached(node_id(1));
  const auto recovered = log.await_event({"INFO", "mesh.supervisor.relay", "relay listener accept recovered"});
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0]["event_kind"], "mesh_relay_accept_recovered");
  EXPECT_EQ(recovered[0]["owner"], "relay_accept_loop");
  EXPECT_EQ(recovered[0]["operation"], "accept_connection");
  EXPECT_EQ(log.find(kUnavailable).size(), 1u) << "one episode, one WARN";
  EXPECT_TRUE(server.hub->has_relay_session(node_id(1)));
}

}  // namespace
}  // namespace trovane::mesh::relay
