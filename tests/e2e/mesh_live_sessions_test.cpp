// The running server with nodes on it: a kill in the middle of many joins, a reload and a shutdown
// while control and relay sessions are live.

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "e2e/mesh_instance_support.hpp"
#include "mesh/store/database.hpp"
#include "mesh/store/integrity.hpp"
#include "mesh/store/open_store.hpp"
#include "support/control_test_node.hpp"
#include "support/poll.hpp"
#include "support/relay_test_node.hpp"

namespace trovane::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace store = mesh::store;

constexpr std::string_view kToken = "live-sessions-open-token";

// A server whose one static token admits any number of edge nodes, with the Admin API.
MeshInstanceOptions open_mesh_options() {
  auto options = with_extra(fmt::format("\n[[mesh.control.join_tokens]]\ntoken = \"{}\"\nreusable = true\n", kToken));
  options.relay_port = free_relay_port();
  options.admin = true;
  return options;
}

ControlTestNodeOptions node_options(std::uint16_t port, std::uint32_t seed) {
  ControlTestNodeOptions options;
  options.port = port;
  options.key_seed = seed;
  options.node_name = fmt::format("node-{}", seed);
  options.capabilities = {std::string(wire::kCapabilityDirectDisco)};
  return options;
}

// Runs `f(i)` for every i below `n`, each on its own thread, all released at once; returns the
// threads (joined when the vector goes).
template <class F>
std::vector<std::jthread> run_together(std::size_t n, F f) {
  auto start = std::make_shared<std::latch>(1);
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < n; ++i) {
    threads.emplace_back([start, f, i] {
      start->wait();
      f(i);
    });
  }
  start->count_down();
  return threads;
}

// The store file as a restarted server finds it: the tables open and agree with each other.
std::expected<void, std::string> check_store_file(const std::filesystem::path& file) {
  auto db = store::Database::open(file);
  if (!db) return std::unexpected(db.error().message());
  auto opened = (*db)->write([&](store::Txn& txn) -> std::expected<void, store::ControlStoreError> {
    if (auto ok = (*db)->open_tables(txn); !ok) return ok;
    return txn.commit();
  });
  if (!opened) return std::unexpected(opened.error().message());
  if (auto ok = store::verify_store_integrity(**db); !ok) return std::unexpected(ok.error().message());
  return {};
}

// A hundred nodes join; the server is killed outright in the middle. Half of them send their joins
// together; as soon as the first answer comes back the other half send theirs, and the kill follows
// the last of those at once, while the server reads and commits them and may still be answering
// the first half. (A kill once some count of answers has come back is no cut: a fast machine
// commits and answers a whole burst at once.) Before the kill every join is answered with its
// result; after it a node only sees its connection end. Every join a node saw acknowledged must be
// in the store the restarted server opens: the node resumes there with the address its join gave
// it.
TEST(MeshLiveSessions, AKilledServerKeepsEveryJoinItAcknowledged) {
  constexpr std::size_t kNodes = 100;
  constexpr std::size_t kFirst = kNodes / 2;
  MeshInstance inst(open_mesh_options());
  auto svc = inst.start();
  ASSERT_TRUE(svc->wait_for_message("mesh supervisor started", 30s)) << svc->err();

  std::mutex mutex;
  std::map<std::uint32_t, wire::JoinResult> acknowledged;  // by key seed
  std::string failure;  // the first node whose join went wrong before the kill
  std::atomic<std::size_t> answered{0};
  std::atomic<std::size_t> first_ended{0};  // threads of the first half done with their join
  std::atomic<std::size_t> waiting{0};
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> failed{false};
  std::latch go(1);
  std::vector<std::unique_ptr<ControlTestNode>> nodes(kNodes);
  {
    auto threads = run_together(kNodes, [&](std::size_t i) {
      const auto seed = static_cast<std::uint32_t>(1000 + i);
      auto fail = [&](std::string why) {
        std::lock_guard lock(mutex);
        if (failure.empty()) failure = fmt::format("node-{}: {}", seed, why);
        failed = true;
      };
      auto node = ControlTestNode::connect(node_options(inst.control_port, seed));
      if (!node) return fail(node.error());
      if (auto challenge = (*node)->hello(); !challenge) return fail(challenge.error().message());
      if (i >= kFirst) {
        ++waiting;
        go.wait();
      }
      if (auto ok = (*node)->send({(*node)->join_message(std::string(kToken))}); !ok) return fail(ok.error());
      ++sent;
      if (auto joined = (*node)->expect<wire::JoinResult>()) {
        std::lock_guard lock(mutex);
        acknowledged.emplace(seed, std::move(*joined));
        ++answered;
      } else if (joined.error().kind != NodeReadError::Kind::Closed) {
        fail(joined.error().message());
      }
      if (i < kFirst) ++first_ended;
      nodes[i] = std::move(*node);  // the session stays open until the kill
    });
    wait_for([&] { return failed || (waiting == kNodes - kFirst && (answered > 0 || first_ended == kFirst)); });
    go.count_down();
    wait_for([&] { return failed || sent == kNodes; });
    svc->signal(SIGKILL);
    ASSERT_EQ(svc->wait_exit(), 128 + SIGKILL);
  }
  ASSERT_FALSE(failed) << failure;
  nodes.clear();
  ASSERT_GE(acknowledged.size(), 1u);
  EXPECT_LT(acknowledged.size(), kNodes) << "every join was answered before the kill";

  auto checked = check_store_file(inst.state / store::kDefaultStoreFileName);
  ASSERT_TRUE(checked) << checked.error();

  auto again = inst.start("restart");
  ASSERT_TRUE(again->wait_for_message("mesh supervisor started", 30s)) << again->err();
  std::vector<std::pair<std::uint32_t, wire::JoinResult>> joins(acknowledged.begin(), acknowledged.end());
  std::vector<std::string> failures(joins.size());
  run_together(joins.size(), [&](std::size_t i) {
    const auto& [seed, joined] = joins[i];
    auto node = ControlTestNode::connect(node_options(inst.control_port, seed));
    if (!node) {
      failures[i] = node.error();
      return;
    }
    if (auto challenge = (*node)->hello(); !challenge) {
      failures[i] = challenge.error().message();
      return;
    }
    auto resumed = (*node)->resume();
    if (!resumed) {
      failures[i] = fmt::format("node-{} resume: {}", seed, resumed.error().message());
    } else if (resumed->node_id != joined.node_id || resumed->mesh_ip != joined.mesh_ip) {
      failures[i] = fmt::format("node-{} resumed at {:x}, joined at {:x}", seed, resumed->mesh_ip.bits,
                                joined.mesh_ip.bits);
    }
  });
  for (const auto& failure : failures) EXPECT_EQ(failure, "");

  again->signal(SIGTERM);
  EXPECT_EQ(again->wait_exit(), 0) << again->err();
}

// Runs `operation` on `io` until it finishes; nothing when it has not after ten seconds.
template <class T>
std::optional<T> run_on(asio::io_context& io, asio::awaitable<T> operation) {
  io.restart();
  auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
  io.run_for(10s);
  if (future.wait_for(0s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Two nodes joined and holding their control sessions, both attached to the relay.
struct TwoNodeMesh {
  MeshInstance inst{open_mesh_options()};
  std::unique_ptr<ServiceProcess> svc;
  std::vector<JoinedNode> nodes;
  asio::io_context io;
  std::unique_ptr<RelayTestNode> a;
  std::unique_ptr<RelayTestNode> b;

  // Empty when every step succeeded, else what failed.
  std::string start() {
    svc = inst.start();
    if (!svc->wait_for_message("mesh supervisor started", 30s)) return "no start: " + svc->err();
    for (std::uint32_t seed : {1u, 2u}) {
      auto joined = join_with_token(node_options(inst.control_port, seed), std::string(kToken));
      if (!joined) return fmt::format("node-{}: {}", seed, joined.error());
      nodes.push_back(std::move(*joined));
    }
    const asio::ip::tcp::endpoint relay(asio::ip::make_address("127.0.0.1"), inst.relay_port);
    a = std::make_unique<RelayTestNode>(io.get_executor(), relay);
    b = std::make_unique<RelayTestNode>(io.get_executor(), relay);
    auto attach = [this]() -> asio::awaitable<std::string> {
      const std::vector<std::uint8_t> versions{1};
      RelayTestNode* attached[] = {a.get(), b.get()};
      for (std::size_t i = 0; i < 2; ++i) {
        if (auto connected = co_await attached[i]->connect(); !connected) co_return connected.error();
        if (auto ack = co_await attached[i]->hello(versions, nodes[i].ticket); !ack) co_return ack.error();
      }
      co_return std::string();
    };
    auto attached = run_on(io, attach());
    if (!attached) return "relay attach did not finish";
    return *attached;
  }

  // A packet from the first node reaches the second through the relay.
  std::string relay_a_packet() {
    const std::vector<std::uint8_t> packet{4, 0, 0, 0, 1, 2, 3, 4, 5};
    const auto from = nodes[0].node->node_id();
    const auto to = nodes[1].node->node_id();
    auto exchange = [&]() -> asio::awaitable<std::string> {
      if (auto sent = co_await a->send_packet(to, packet); !sent) co_return "the first node could not send";
      auto frame = co_await b->next();
      if (!frame) co_return "the second node read no frame";
      if (frame->node_id != from.bytes || frame->payload != packet) co_return "the second node read another frame";
      co_return std::string();
    };
    auto exchanged = run_on(io, exchange());
    if (!exchanged) return "the relay exchange did not finish";
    return *exchanged;
  }

  // A call-me-maybe from the first node reaches the second through both control sessions.
  std::string forward_a_disco(std::uint64_t generation) {
    if (auto sent = nodes[0].node->disco(nodes[1].node->node_id(), generation); !sent) return sent.error();
    for (;;) {
      auto message = nodes[1].node->next();
      if (!message) return "the second node: " + message.error().message();
      if (auto* call = std::get_if<wire::DirectDiscoCallMeMaybe>(&message->body)) {
        if (call->src_node_id == nodes[0].node->node_id() && call->probe_generation == generation) return "";
      }
    }
  }
};

TEST(MeshLiveSessions, AReloadKeepsControlAndRelaySessions) {
  TwoNodeMesh mesh;
  ASSERT_EQ(mesh.start(), "");
  ASSERT_EQ(mesh.forward_a_disco(1), "");

  mesh.svc->signal(SIGHUP);
  ASSERT_TRUE(mesh.svc->wait_for_message("Configuration reloaded")) << mesh.svc->err();
  EXPECT_EQ(mesh.forward_a_disco(2), "");
  EXPECT_EQ(mesh.relay_a_packet(), "");
  // A node joins the reloaded server as before.
  EXPECT_TRUE(join_with_token(node_options(mesh.inst.control_port, 3), std::string(kToken)));

  mesh.svc->signal(SIGTERM);
  EXPECT_EQ(mesh.svc->wait_exit(), 0) << mesh.svc->err();
}

// Live sessions do not hold the shutdown up, nor do Admin API clients (an event stream and a
// request that was never finished): the process exits promptly, and every node sees its
// connection closed.
TEST(MeshLiveSessions, SigtermWithLiveSessionsEndsThemAndExits) {
  TwoNodeMesh mesh;
  ASSERT_EQ(mesh.start(), "");
  ASSERT_EQ(mesh.relay_a_packet(), "");
  asio::io_context admin_io;
  const asio::ip::tcp::endpoint admin(asio::ip::make_address("127.0.0.1"), mesh.inst.admin_port);
  asio::ip::tcp::socket stream(admin_io), unfinished(admin_io);
  stream.connect(admin);
  asio::write(stream, asio::buffer(fmt::format(
                          "GET /api/metrics/live HTTP/1.1\r\nhost: x\r\nauthorization: Bearer {}\r\n\r\n",
                          mesh.inst.admin_token)));
  std::string head(256, '\0');
  head.resize(stream.read_some(asio::buffer(head)));
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream")) << head;
  unfinished.connect(admin);
  asio::write(unfinished, asio::buffer(std::string_view("GET /api/v1/status HTTP/1.1\r\nhost: x\r\n")));

  const auto sent = std::chrono::steady_clock::now();
  mesh.svc->signal(SIGTERM);
  EXPECT_EQ(mesh.svc->wait_exit(), 0) << mesh.svc->err();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
  EXPECT_TRUE(mesh.svc->wait_for_message("mesh supervisor shutdown complete"));

  for (auto& node : mesh.nodes) {
    for (;;) {
      auto message = node.node->next();
      ASSERT_FALSE(!message && message.error().kind == NodeReadError::Kind::HangGuard);
      if (!message) break;
    }
  }
  auto read = [&]() -> asio::awaitable<bool> {
    auto frame = co_await mesh.a->next();
    co_return !frame;
  };
  auto closed = run_on(mesh.io, read());
  EXPECT_EQ(closed, std::optional<bool>(true));
}

}  // namespace
}  // namespace trovane::testing
