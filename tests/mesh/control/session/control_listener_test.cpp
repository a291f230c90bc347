#include "mesh/control/session/control_listener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <functional>
#include <future>

#include "mesh/wire/constants.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/control_test_node.hpp"
#include "support/listen_backlog.hpp"
#include "support/log_capture.hpp"
#include "support/poll.hpp"
#include "support/test_certificate.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace trovane::mesh::control::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using runtime::log::Level;

using trovane::testing::wait_for;

// A listener on 127.0.0.1 driven by a manual clock, whose sessions write one `error` frame and end.
struct ListenerFixture {
  explicit ListenerFixture(std::size_t max_handshakes = kDefaultMaxHandshakes) {
    tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    trovane::testing::use_test_certificate(*tls);
    transport::select_alpn(*tls, wire::kControlAlpn);
    acceptor = std::make_shared<tcp::acceptor>(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    gate = std::make_shared<HandshakeGate>(max_handshakes);
  }
  ~ListenerFixture() {
    token.cancel();
    wait_for([&] { return stopped.load(); });
  }

  ControlListener listener(AcceptFn accept = {}) {
    return ControlListener{
        accept ? std::move(accept) : accept_from(acceptor), tls,
        [this](std::unique_ptr<transport::TlsStream> stream, std::string peer, runtime::Clock::SteadyTime,
               HandshakeGate::Slot slot) -> asio::awaitable<void> {
          slot.release();
          if (on_session) on_session();
          if (on_stream) on_stream(*stream);
          // A named message: g++ 12 mishandles a temporary that lives across a co_await.
          const wire::ControlMessage notice{wire::Error{"Test", peer, false}};
          co_await transport::write_control_frame(*stream, notice);
          ++sessions;
        },
        clock, gate, options_preset};
  }

  void start(AcceptFn accept = {}) {
    // On a strand, as the server runs it: a connection's TLS phase and the deadline that cancels it
    // take turns there.
    asio::co_spawn(runtime::new_strand(rt.executor()), control_accept_loop(listener(std::move(accept)), token),
                   [this](std::exception_ptr) { stopped = true; });
  }

  std::uint16_t port() const { return acceptor->local_endpoint().port(); }

  runtime::Runtime rt{2, 2};
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<HandshakeGate> gate;
  runtime::ShutdownToken token;
  std::atomic<bool> stopped{false};
  std::atomic<int> sessions{0};
  // Called at the start of each session, on the connection task's thread (before start()).
  std::function<void()> on_session;
  // Called with the session's stream, after on_session.
  std::function<void(transport::TlsStream&)> on_stream;
  // Set before start(): the acceptor's sockets come with their options.
  bool options_preset = false;
};

trovane::testing::ControlTestNodeOptions node_options(std::uint16_t port,
                                                    std::optional<std::string> alpn = std::string(wire::kControlAlpn)) {
  trovane::testing::ControlTestNodeOptions options;
  options.port = port;
  options.alpn = std::move(alpn);
  return options;
}

// True once the server has closed a raw TCP connection.
bool closed_by_server(tcp::socket& socket) {
  char byte;
  boost::system::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

TEST(ControlListener, HandsTheStreamToTheSessionWithThePeerText) {
  ListenerFixture f;
  f.start();
  auto node = trovane::testing::ControlTestNode::connect(node_options(f.port()));
  ASSERT_TRUE(node.has_value()) << node.error();
  auto error = (*node)->expect<wire::Error>();
  ASSERT_TRUE(error.has_value()) << error.error().message();
  EXPECT_THAT(error->message, ::testing::MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_EQ((*node)->negotiated_alpn(), wire::kControlAlpn);
}

// SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT and TCP_NODELAY of a socket.
std::array<int, 5> connection_options(int fd) {
  const std::array<std::pair<int, int>, 5> names{{{SOL_SOCKET, SO_KEEPALIVE},
                                                  {IPPROTO_TCP, TCP_KEEPIDLE},
                                                  {IPPROTO_TCP, TCP_KEEPINTVL},
                                                  {IPPROTO_TCP, TCP_KEEPCNT},
                                                  {IPPROTO_TCP, TCP_NODELAY}}};
  std::array<int, 5> values{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    socklen_t size = sizeof(int);
    if (::getsockopt(fd, names[i].first, names[i].second, &values[i], &size) != 0) values[i] = -1;
  }
  return values;
}

// Every connection runs with keepalive (15 s idle, 5 s interval, 3 probes) and no-delay: set by the
// connection task, or preset on the listener, whose accepted sockets then start with them (the
// task makes no calls of its own there).
TEST(ControlListener, EveryConnectionHasKeepaliveAndNoDelay) {
  const std::array<int, 5> wanted{1, 15, 5, 3, 1};
  for (const bool preset : {false, true}) {
    SCOPED_TRACE(preset ? "preset on the listener" : "set by the connection task");
    ListenerFixture f;
    EXPECT_NE(connection_options(f.acceptor->native_handle())[0], 1);
    if (preset) {
      ASSERT_TRUE(preset_connection_options(*f.acceptor));
    }
    f.options_preset = preset;
    std::promise<std::array<int, 5>> seen;
    f.on_stream = [&](transport::TlsStream& stream) {
      seen.set_value(connection_options(stream.socket().native_handle()));
    };
    f.start();
    auto node = trovane::testing::ControlTestNode::connect(node_options(f.port()));
    ASSERT_TRUE(node.has_value()) << node.error();
    EXPECT_EQ(seen.get_future().get(), wanted);
    EXPECT_TRUE((*node)->expect<wire::Error>().has_value());
  }
}

// One connection's task keeping its thread busy holds up neither the accept loop nor another
// connection's TLS handshake: each task runs on a strand of its own, on any of the runtime's
// threads. (Were they on the accept loop's strand, the second node could not get through while the
// first session blocks.)
TEST(ControlListener, ConnectionTasksRunBesideEachOther) {
  ListenerFixture f;
  std::atomic<int> entered{0};
  std::promise<void> second_entered;
  std::future<void> second = second_entered.get_future();
  std::atomic<bool> first_saw_second{false};
  f.on_session = [&] {
    if (++entered == 1) {
      first_saw_second = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    } else {
      second_entered.set_value();
    }
  };
  f.start();
  auto first = trovane::testing::ControlTestNode::connect(node_options(f.port()));
  ASSERT_TRUE(first.has_value()) << first.error();
  wait_for([&] { return entered.load() == 1; });
  auto options = node_options(f.port());
  options.key_seed = 2;
  auto other = trovane::testing::ControlTestNode::connect(options);
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_TRUE((*other)->expect<wire::Error>().has_value());
  EXPECT_TRUE((*first)->expect<wire::Error>().has_value());
  EXPECT_TRUE(first_saw_second.load());
}

TEST(ControlListener, RefusesConnectionsWithoutTheControlProtocol) {
  trovane::testing::CapturedLog log;
  ListenerFixture f;
  f.start();
  {
    // No ALPN offered: TLS completes, then the connection is dropped without a message.
    auto node = trovane::testing::ControlTestNode::connect(node_options(f.port(), std::nullopt));
    ASSERT_TRUE(node.has_value()) << node.error();
    EXPECT_TRUE((*node)->closed_silently());
  }
  {
    // Only a foreign protocol offered: refused inside the handshake.
    auto node = trovane::testing::ControlTestNode::connect(node_options(f.port(), "h2"));
    ASSERT_FALSE(node.has_value());
    EXPECT_THAT(node.error(), ::testing::HasSubstr("no application protocol"));
  }
  wait_for([&] { return log.fields_with_message("control TLS handshake failed; dropping connection").size() == 2; });
  const auto failed =
      log.expect_event({"WARN", "mesh.supervisor.control", "control TLS handshake failed; dropping connection"});
  EXPECT_EQ(failed[0]["failure_class"], "tls_error");
  EXPECT_EQ(failed[0]["error"], "ALPN mismatch: expected \"trovane-mesh-control/1\", got None");
  EXPECT_EQ(failed[1]["failure_class"], "tls_error");
  EXPECT_EQ(f.sessions.load(), 0);
}

TEST(ControlListener, SilentClientIsDroppedAfterThirtySeconds) {
  trovane::testing::CapturedLog log;
  ListenerFixture f;
  f.start();
  tcp::socket raw(f.rt.executor());
  raw.connect({asio::ip::address_v4::loopback(), f.port()});
  wait_for([&] { return f.clock->sleepers() == 1; });  // the connection task's deadline
  f.clock->advance(29s);
  EXPECT_EQ(f.clock->sleepers(), 1u);
  f.clock->advance(1s);
  EXPECT_TRUE(closed_by_server(raw));
  wait_for([&] { return !log.fields_with_message("control TLS handshake timed out; dropping connection").empty(); });
  const auto timed_out =
      log.expect_event({"WARN", "mesh.supervisor.control", "control TLS handshake timed out; dropping connection"});
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0]["failure_class"], "timeout");
  EXPECT_EQ(timed_out[0]["timeout_ms"], 30000);
  EXPECT_EQ(timed_out[0]["elapsed_ms"], 30000);
}

// A connection whose socket refuses the keepalive options is still served: the failure is logged
// once at WARN under the control TLS target and the connection goes on to its TLS handshake.
TEST(ControlListener, ASocketThatRefusesItsOptionsIsLoggedAndStillHandshakes) {
  trovane::testing::CapturedLog log;
  ListenerFixture f;
  // A stream socket of another family refuses the TCP-level options, as a TCP socket does not.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::atomic<bool> handed{false};
  f.start([&](asio::cancellation_slot cancel) -> asio::awaitable<AcceptedConnection> {
    if (!handed.exchange(true)) {
      tcp::socket socket(f.rt.executor());
      socket.assign(tcp::v4(), pair[0]);
      co_return AcceptedConnection{{}, std::move(socket), tcp::endpoint(asio::ip::address_v4::loopback(), 1)};
    }
    co_return co_await accept_from(f.acceptor)(cancel);
  });
  constexpr std::string_view kRefused = "failed to configure control TCP keepalive/nodelay";
  wait_for([&] { return !log.with_message(kRefused).empty(); });
  const auto refused = log.expect_event({"WARN", "mesh.control.tls", kRefused});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["event_kind"], "mesh_control_socket_config_failure");
  EXPECT_EQ(refused[0]["owner"], "control_tls_transport");
  EXPECT_EQ(refused[0]["operation"], "configure_tcp_stream");
  EXPECT_EQ(refused[0]["failure_class"], "socket_option");
  EXPECT_EQ(refused[0]["phase"], "socket_config");
  EXPECT_EQ(refused[0]["error"], std::strerror(EOPNOTSUPP));

  // The peer leaves without a word: the handshake the connection went on to fails.
  ::close(pair[1]);
  constexpr std::string_view kHandshakeFailed = "control TLS handshake failed; dropping connection";
  wait_for([&] { return !log.with_message(kHandshakeFailed).empty(); });
  const auto failed = log.expect_event({"WARN", "mesh.supervisor.control", kHandshakeFailed});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["peer"], "127.0.0.1:1");
}

TEST(ControlListener, AcceptFailuresLogOncePerEpisodeAndRetryEveryFiftyMilliseconds) {
  trovane::testing::CapturedLog log(Level::Debug);
  ListenerFixture f;
  std::atomic<int> calls{0};
  f.start([&](asio::cancellation_slot cancel) -> asio::awaitable<AcceptedConnection> {
    const int call = ++calls;
    if (call <= 5) {
      co_return AcceptedConnection{boost::system::error_code(EMFILE, boost::system::system_category()),
                                   tcp::socket(f.rt.executor()), {}};
    }
    co_return co_await accept_from(f.acceptor)(cancel);
  });
  for (int pause = 1; pause <= 5; ++pause) {
    wait_for([&] { return f.clock->sleepers() == 1; });
    EXPECT_EQ(calls.load(), pause) << "the next accept waits out the pause";
    f.clock->advance(49ms);
    EXPECT_EQ(calls.load(), pause);
    f.clock->advance(1ms);
    wait_for([&] { return calls.load() == pause + 1; });
  }
  auto node = trovane::testing::ControlTestNode::connect(node_options(f.port()));
  ASSERT_TRUE(node.has_value()) << node.error();
  ASSERT_TRUE((*node)->expect<wire::Error>().has_value());

  const auto warn = log.expect_event(
      {"WARN", "mesh.supervisor.control", "control accept became unavailable; suppressing repeats until recovery"});
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["retry_delay_ms"], 50);
  EXPECT_EQ(warn[0]["event_kind"], "mesh_control_accept_failure");
  EXPECT_EQ(log.expect_event({"DEBUG", "mesh.supervisor.control", "control accept retry still failing"}).size(), 4u);
  EXPECT_EQ(log.expect_event({"INFO", "mesh.supervisor.control", "control listener accept recovered"}).size(), 1u);
}

TEST(ControlListener, CancellationDuringTheRetryPauseEndsTheLoopSilently) {
  trovane::testing::CapturedLog log(Level::Debug);
  ListenerFixture f;
  f.start([&](asio::cancellation_slot) -> asio::awaitable<AcceptedConnection> {
    co_return AcceptedConnection{boost::system::error_code(EMFILE, boost::system::system_category()),
                                 tcp::socket(f.rt.executor()), {}};
  });
  wait_for([&] { return f.clock->sleepers() == 1; });
  f.token.cancel();
  wait_for([&] { return f.stopped.load(); });
  EXPECT_TRUE(log.fields_with_message("control accept loop exiting (shutdown cancelled)").empty());
}

TEST(ControlListener, ConnectionsBeyondTheHandshakeLimitAreClosedAtAccept) {
  trovane::testing::CapturedLog log;
  ListenerFixture f(2);
  f.start();
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 2; ++i) {
    silent.emplace_back(f.rt.executor()).connect({asio::ip::address_v4::loopback(), f.port()});
  }
  wait_for([&] { return f.gate->in_handshake() == 2; });
  for (int i = 0; i < 3; ++i) {
    tcp::socket excess(f.rt.executor());
    excess.connect({asio::ip::address_v4::loopback(), f.port()});
    EXPECT_TRUE(closed_by_server(excess));
  }
  EXPECT_EQ(f.gate->refused_total(), 3u);
  EXPECT_EQ(log.expect_event({"WARN", "mesh.supervisor.control",
                              "control handshake limit reached; closing excess connections until a slot frees"})
                .size(),
            1u);

  // The silent ones time out, their slots free, and the next node gets through.
  wait_for([&] { return f.clock->sleepers() == 2; });
  f.clock->advance(30s);
  wait_for([&] { return f.gate->in_handshake() == 0; });
  auto node = trovane::testing::ControlTestNode::connect(node_options(f.port()));
  ASSERT_TRUE(node.has_value()) << node.error();
  EXPECT_TRUE((*node)->expect<wire::Error>().has_value());
  const auto recovered = log.expect_event({"INFO", "mesh.supervisor.control", "control handshake admission recovered"});
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0]["refused_in_episode"], 3);
}

// A burst of nodes connecting at once, before the accept loop gets to any of them: the kernel
// completes every connection up to the handshake limit and queues it, where a short accept queue
// drops the rest of the burst (and those nodes are reset later).
TEST(ControlListener, ABurstOfConnectionsWaitsInTheAcceptQueue) {
  constexpr int kBurst = 300;
  if (trovane::testing::accept_queue_cap().value_or(kBurst) < kBurst) {
    GTEST_SKIP() << "net.core.somaxconn caps every accept queue below the burst";
  }
  runtime::Runtime rt{1, 1};
  auto listener = bind_control_listener(rt.executor(), {asio::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  EXPECT_EQ(trovane::testing::connections_completed_in_burst(listener->local_endpoint().port(), kBurst), kBurst);
}

}  // namespace
}  // namespace trovane::mesh::control::session
