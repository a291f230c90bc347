#pragma once

// A control role on 127.0.0.1 for session tests: a store with the reusable static tokens "open"
// (edge) and "gw" (edge and gateway) and the pool 10.0.0.0/24, a manual clock, the hub, and the
// control listener running real sessions over TLS. Nodes are the scripted test node; they go
// before the world (declared after it), which waits for their sessions to end before it stops.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mesh/control/control_hub.hpp"
#include "mesh/control/session/control_session.hpp"
#include "mesh/store/store_support.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown_token.hpp"
#include "runtime/task.hpp"
#include "support/control_test_node.hpp"

namespace trovane::mesh::control::session::testing {

// Signed tickets for relay "relay-1", expiring 600 s after the given time, as the control issues
// them; NodeDisabled for a node that is missing or disabled.
SessionTicketHooks::IssueFn test_ticket_issuer();

class SessionWorld {
 public:
  explicit SessionWorld(SessionTicketHooks hooks = {test_ticket_issuer(), {}}, std::size_t worker_threads = 2);
  ~SessionWorld();

  // Starts the accept loop with sessions over this world's hub.
  void start();
  // Runs the hub's event loop as the server does (joins reach the other sessions, ended sessions
  // leave the hub); without it the events stay queued for the test to take.
  void start_event_loop();

  trovane::testing::ControlTestNodeOptions options(std::string name, std::uint8_t seed,
                                                   std::vector<std::string> capabilities = {},
                                                   std::vector<std::string> roles = {"edge"}) const;
  // Connected over TLS; fails the test when it cannot connect.
  std::unique_ptr<trovane::testing::ControlTestNode> connect(trovane::testing::ControlTestNodeOptions options);
  // Connected, hello and join with `token` answered by a join result.
  std::unique_ptr<trovane::testing::ControlTestNode> joined(trovane::testing::ControlTestNodeOptions options,
                                                            std::string token = "open",
                                                            std::vector<std::string> routes = {});

  // The hub event queue's receiver, taken out of the hub (no event loop runs then).
  runtime::Receiver<control::HubEvent> take_events();

  store::testing::StoreFixture store;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<control::SharedPushers> pushers;
  std::shared_ptr<control::ControlServer> server;
  std::shared_ptr<control::ControlHub> hub;
  SessionTicketHooks hooks;
  runtime::ShutdownToken token;
  std::atomic<bool> stopped{false};
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::shared_ptr<HandshakeGate> gate = std::make_shared<HandshakeGate>(kDefaultMaxHandshakes);
  // Last, so that it stops first, once the sessions have ended: what they use outlives them.
  runtime::Runtime rt;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;

 private:
  bool started_ = false;
  bool options_preset_ = false;
  runtime::TaskHandle event_loop_;
  // Sessions started and not yet ended (their coroutines gone).
  std::shared_ptr<std::atomic<std::size_t>> sessions_running_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace trovane::mesh::control::session::testing
