#pragma once

// A control-and-relay server whose mesh roles are built and started exactly as `start` builds and
// starts them (assemble_mesh_roles, then start_instance_mesh_roles, with the Admin API's view from
// build_mesh_admin_context), on loopback and on a manual clock that the test moves. Nodes are the
// scripted test nodes: a ControlTestNode on the control listener, a RelayTestNode on the relay
// listener and its UDP sidecar. Nothing is filled in by hand: what the tests see connected, the
// assembly connected.

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "admin/server/server_state.hpp"
#include "app/instance.hpp"
#include "config/config.hpp"
#include "mesh/identity/node_identity.hpp"
#include "mesh/relay/capability_handshake.hpp"
#include "mesh/wire/constants.hpp"
#include "mesh/wire/messages.hpp"
#include "runtime/runtime.hpp"
#include "support/binary.hpp"
#include "support/control_test_node.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock_driver.hpp"
#include "support/relay_test_node.hpp"

namespace trovane::app::testing {

namespace wire = mesh::wire;
using trovane::testing::ControlTestNode;
using trovane::testing::RelayTestNode;

inline constexpr std::string_view kJoinToken = "assembled-roles-static-join-token";
inline constexpr std::string_view kRelayId = "relay-1";
inline constexpr std::string_view kRelayPublicEndpoint = "relay.example.net:7444";
inline constexpr std::chrono::seconds kPresenceCheckPeriod{15};

struct AssembledRolesOptions {
  std::vector<config::MeshAclRule> acl;
  config::MeshGroups groups;
  // `mesh.address_pool`, when not empty.
  std::string address_pool;
  // The roles the join token is bound to; none admits edge nodes alone.
  std::vector<std::string> join_token_roles;
  // The assembly's limit on the body of peer map and join result frames.
  std::uint32_t frame_body_limit = wire::kMaxControlFrameBody;
};

// A node that joined, with what the control sent it up to its first relay ticket.
struct JoinedNode {
  std::unique_ptr<ControlTestNode> node;
  wire::JoinResult result;
  wire::RelayTicket ticket;
};

class AssembledRoles {
 public:
  explicit AssembledRoles(AssembledRolesOptions options = {});
  ~AssembledRoles();
  AssembledRoles(const AssembledRoles&) = delete;
  AssembledRoles& operator=(const AssembledRoles&) = delete;

  mesh::roles::MeshRoles& roles() { return *instance.mesh; }
  // The identity the build created in the state directory: the control's signing key.
  std::shared_ptr<const mesh::identity::NodeIdentity> control_identity() const;
  // The Admin API's state over the same view of the roles that `start` hands it.
  admin::server::AdminServerState admin_state() const;

  trovane::testing::ControlTestNodeOptions node(std::string name, std::uint32_t seed,
                                                std::vector<std::string> capabilities = {"liveness_v1"}) const;
  // Connected, joined with the configured token and read up to its first relay ticket, whose
  // signature is checked against the control key of the challenge; fails the test otherwise.
  JoinedNode join(trovane::testing::ControlTestNodeOptions options);

  // Runs `a` on the test nodes' own I/O thread; at most 20 s of real time, a hang guard only.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    auto done = boost::asio::co_spawn(nodes_io_, std::move(a), boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      throw std::runtime_error("test step hung");
    return done.get();
  }
  std::unique_ptr<RelayTestNode> relay_node();
  // Connects to the relay listener and sends the hello with `ticket`: the relay's answer, or why
  // none came.
  std::expected<mesh::relay::CapabilityAck, std::string> attach(RelayTestNode& node, wire::RelayTicket ticket);
  // A relay node admitted with `ticket`; nothing, after failing the test, when the relay refused it.
  std::unique_ptr<RelayTestNode> attached(wire::RelayTicket ticket);

  // Moves the clock one presence check period on and waits until `sessions` ticket tasks have run
  // that check and armed the next one: every nudge of the check is then in its session's queue and
  // logged. The sessions must have started a whole number of periods before now (the nodes joined
  // at one instant and the clock moved only here since).
  void next_presence_check(std::size_t sessions);

  trovane::testing::CapturedLog log{runtime::log::Level::Debug};
  trovane::testing::TempDir dir;
  std::filesystem::path control_cert = dir.path() / "control.crt";
  std::filesystem::path control_key = dir.path() / "control.key";
  std::filesystem::path relay_cert = dir.path() / "relay.crt";
  std::filesystem::path relay_key = dir.path() / "relay.key";
  std::shared_ptr<trovane::testing::TimerCountingClock> clock =
      std::make_shared<trovane::testing::TimerCountingClock>();
  runtime::Runtime rt{4, 8};
  Instance instance;
  // Bound by the start on 127.0.0.1; the UDP sidecar listens one port above the relay.
  std::uint16_t control_port = 0;
  std::uint16_t relay_port = 0;
  std::uint16_t stun_port = 0;

 private:
  boost::asio::io_context nodes_io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> nodes_work_ =
      boost::asio::make_work_guard(nodes_io_);
  std::thread nodes_thread_;
};

// Sends a heartbeat and reads what the session sent up to the liveness update that answers it
// (the node negotiated "liveness_v1"), which the hub generated at `now_unix`: what came before it,
// in order.
std::vector<wire::ControlMessage> heartbeat_round(ControlTestNode& node, std::uint64_t now_unix);

// The relay tickets among `messages`.
std::vector<wire::RelayTicket> tickets_in(const std::vector<wire::ControlMessage>& messages);

// The SHA-256 of the DER of the PEM certificate in `path`, as 64 lowercase hexadecimal digits.
std::string certificate_sha256(const std::filesystem::path& path);

}  // namespace trovane::app::testing
