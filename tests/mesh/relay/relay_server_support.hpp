#pragma once

// A relay role on loopback for tests: hub, admission settings with a test control key, a
// membership that tests switch, an optional UDP relay, the accept loop, all on a manual clock and
// an io_context served by background threads. Test-side coroutines run on the same io_context.

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mesh/relay/admission.hpp"
#include "mesh/relay/relay_hub.hpp"
#include "mesh/relay/relay_listener.hpp"
#include "mesh/relay/udp_relay/udp_relay_sidecar.hpp"
#include "runtime/log/logger.hpp"
#include "support/binary.hpp"
#include "support/log_capture.hpp"
#include "support/relay_test_node.hpp"

namespace trovane::mesh::relay::testing {

class SwitchableMembership final : public RelayMembership {
 public:
  bool is_active_node(const NodeId& node) override;
  void set_active(const NodeId& node, bool active);
  // Answers true for the next `n` questions about any node, then follows the switches (a node
  // disabled between the ticket check and the attach).
  void allow_next(int n);
  // How often the node's membership was asked.
  int asked(const NodeId& node);
  // The next question about `node` waits for release() (at most 10 s) before it is answered, as a
  // slow lookup would; held() says whether one waits now.
  void hold_next(const NodeId& node);
  bool held();
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::optional<NodeId> hold_;
  bool holding_ = false;
  std::set<NodeId> inactive_;
  std::map<NodeId, int> asked_;
  int allow_ = 0;
};

NodeId node_id(std::uint8_t b);

// Every log line of the process at debug level, read back as JSON text lines.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  std::vector<std::string> lines() const;
  // Lines whose message is `message`.
  std::vector<std::string> find(std::string_view message) const;
  // `find`, once at least `count` such lines are there (at most 10 s): a line can be written
  // after the event that the test saw.
  std::vector<std::string> await(std::string_view message, std::size_t count = 1) const;
  // The fields of the lines that carry `event` (level, target and message together), once at
  // least `count` lines have its message; see `trovane::testing::expect_log_event`.
  std::vector<nlohmann::json> await_event(const trovane::testing::LogEvent& event, std::size_t count = 1,
                                          std::source_location where = std::source_location::current()) const;

 private:
  trovane::testing::TempDir dir_;
  int fd_ = -1;
  runtime::log::LoggingGuard guard_;
};

struct RelayServerOptions {
  RelayHubSettings hub;
  bool udp = false;
  config::MeshRelayUdpSidecarPacingConfig pacing{config::RelayUdpSidecarPacingMode::Unlimited, 0, 0};
};

class RelayServer {
 public:
  explicit RelayServer(RelayServerOptions options = {});
  ~RelayServer();

  // Runs `a` on the server's io_context and waits (at most 20 s) for its result.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    auto f = boost::asio::co_spawn(strand_, std::move(a), boost::asio::use_future);
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("test step hung");
    return f.get();
  }
  // Polls `done` (every millisecond, at most 10 s of real time).
  static bool eventually(const std::function<bool()>& done);

  std::int64_t now_unix() const;
  wire::RelayTicket ticket(const NodeId& node, std::int64_t expires_in = 600);

  std::unique_ptr<trovane::testing::RelayTestNode> node(std::optional<std::string_view> alpn = relay::kRelayAlpn);
  // A node connected and admitted with a fresh ticket.
  std::unique_ptr<trovane::testing::RelayTestNode> attached(const NodeId& node, std::int64_t expires_in = 600);

  boost::asio::io_context io;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<RelayHub> hub;
  std::shared_ptr<SwitchableMembership> membership = std::make_shared<SwitchableMembership>();
  commons::crypto::Ed25519SigningKey control_key{commons::crypto::Bytes32{42}};
  std::shared_ptr<RelayAdmissionSettings> settings = std::make_shared<RelayAdmissionSettings>();
  std::shared_ptr<udp_relay::UdpRelaySidecar> sidecar;
  boost::asio::ip::udp::endpoint udp_endpoint;
  boost::asio::ip::tcp::endpoint endpoint;
  // The relay listener's descriptor, for tests that make its accepts fail.
  int listener_fd = -1;
  runtime::ShutdownToken token;

 private:
  // Test-side coroutines run one at a time, like a node's single task.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_ = boost::asio::make_strand(io);
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads_;
  std::vector<runtime::TaskHandle> tasks_;
};

}  // namespace trovane::mesh::relay::testing
