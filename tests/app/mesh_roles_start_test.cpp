// Every connection that mesh supervision makes between the control and the relay role, and between
// the roles and the Admin API, shown through roles built and started as `start` builds and starts
// them: a slot, handle or shared cell that the assembly leaves unconnected fails here as the step
// a node or an operator would miss.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "admin/server/mesh_routes.hpp"
#include "app/mesh_admin_context.hpp"
#include "commons/crypto/hex.hpp"
#include "commons/crypto/node_id.hpp"
#include "mesh/relay/relay_errors.hpp"
#include "mesh/relay/relay_frame.hpp"
#include "mesh/relay/udp_relay/udp_relay_sidecar.hpp"
#include "mesh/store/control_store.hpp"
#include "mesh/wire/signing.hpp"
#include "mesh_roles_start_support.hpp"
#include "support/poll.hpp"
#include "support/stun_datagrams.hpp"

namespace trovane::app::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mesh::relay::capability_reject_code_name;
using mesh::relay::CapabilityRejectCode;
using trovane::testing::LogEvent;
using trovane::testing::NodeReadError;
using trovane::testing::wait_for;

constexpr std::string_view kNudgeMessage =
    "control session alive but relay session missing beyond grace; re-pushing relay ticket (reattach nudge)";

// Reads the node's stream to its end: true when the server closed it.
bool closed_by_server(ControlTestNode& node) {
  for (;;) {
    auto message = node.next();
    if (!message) return message.error().kind == NodeReadError::Kind::Closed;
  }
}

// Reads relay frames until the relay ends the connection.
void relay_closes(AssembledRoles& roles, RelayTestNode& node) {
  roles.run([](RelayTestNode& n) -> asio::awaitable<int> {
    while (co_await n.next()) {}
    co_return 0;
  }(node));
}

std::string refusal(CapabilityRejectCode code) { return std::string(capability_reject_code_name(code)); }

// A plain TCP connection to a listener of the roles on loopback.
asio::ip::tcp::socket tcp_connection(asio::io_context& io, std::uint16_t port) {
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  return socket;
}

// The fields of the lines that carry `event`, once there are `count` of them: the roles log a
// refusal on their own threads, after the peer has seen its connection end.
std::vector<nlohmann::json> await_event(AssembledRoles& roles, const LogEvent& event, std::size_t count = 1) {
  wait_for([&] { return roles.log.with_message(event.message).size() >= count; });
  return roles.log.expect_event(event);
}

// The control server's relay-presence slot, filled with the relay hub's sessions: a node that keeps
// its control session alive without a relay session is sent a fresh ticket on the check where more
// than 29 s have passed since it was first seen missing, and a node attached to the relay never is.
TEST(MeshRolesStart, ANodeWithoutARelaySessionIsNudgedAfterTheGraceAndANodeWithOneNever) {
  AssembledRoles roles;
  JoinedNode lonely = roles.join(roles.node("lonely", 1));
  JoinedNode attached = roles.join(roles.node("attached", 2));
  ASSERT_TRUE(lonely.node && attached.node);
  const auto attached_relay = roles.attached(attached.ticket);
  ASSERT_TRUE(attached_relay);

  // Checks every 15 s from the join: the first finds "lonely" missing, the third is 30 s later.
  const std::vector<std::size_t> nudges_per_check = {0, 0, 1};
  std::vector<wire::RelayTicket> nudges;
  std::uint64_t nudged_at = 0;
  for (std::size_t check = 0; check < nudges_per_check.size(); ++check) {
    SCOPED_TRACE("check " + std::to_string(check + 1));
    roles.next_presence_check(2);
    const std::uint64_t now = roles.clock->unix_seconds();
    const auto to_lonely = tickets_in(heartbeat_round(*lonely.node, now));
    EXPECT_EQ(to_lonely.size(), nudges_per_check[check]);
    EXPECT_TRUE(tickets_in(heartbeat_round(*attached.node, now)).empty());
    if (!to_lonely.empty()) nudged_at = now;
    nudges.insert(nudges.end(), to_lonely.begin(), to_lonely.end());
  }
  ASSERT_EQ(nudges.size(), 1u);
  const wire::RelayTicket& nudge = nudges.front();
  EXPECT_TRUE(wire::verify_relay_ticket(nudge, lonely.node->control_public_key()));
  EXPECT_EQ(nudge.node_id, lonely.node->node_id());
  EXPECT_EQ(nudge.relay_id, kRelayId);
  EXPECT_EQ(nudge.expires_at_unix_seconds, static_cast<std::int64_t>(nudged_at + 600));

  const auto events = roles.log.expect_event({"WARN", "mesh.supervisor.control", kNudgeMessage});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["node_id"], commons::crypto::node_id_short_hex(lonely.node->node_id()));
  EXPECT_EQ(events[0]["event_kind"], "mesh_relay_session_missing");
  EXPECT_EQ(events[0]["failure_class"], "relay_not_attached");

  // With the fresh ticket the node attaches, and the checks that follow find it: still missing, it
  // would have been nudged again on the second of them.
  const auto lonely_relay = roles.attached(nudge);
  ASSERT_TRUE(lonely_relay);
  for (int check = 4; check <= 5; ++check) {
    SCOPED_TRACE("check " + std::to_string(check));
    roles.next_presence_check(2);
    const std::uint64_t now = roles.clock->unix_seconds();
    EXPECT_TRUE(tickets_in(heartbeat_round(*lonely.node, now)).empty());
    EXPECT_TRUE(tickets_in(heartbeat_round(*attached.node, now)).empty());
  }
  EXPECT_EQ(roles.log.fields_with_message(kNudgeMessage).size(), 1u);
}

// Tickets: the control signs them with the node's identity for the relay it announces, on the
// roles' clock; the relay checks them against that key, its own id, the control store's members and
// the same clock (a ticket from the injected time would be long expired on the system clock). A
// member whose stored record cannot be read is refused too, and the store's failure is logged under
// the relay's membership target.
TEST(MeshRolesStart, TheRelayAdmitsTheControlsTicketsAndRefusesEveryOther) {
  AssembledRoles roles;
  JoinedNode alpha = roles.join(roles.node("alpha", 1));
  ASSERT_TRUE(alpha.node);
  ASSERT_EQ(alpha.result.relay_endpoints.size(), 1u);
  EXPECT_EQ(alpha.result.relay_endpoints[0].relay_id, kRelayId);
  EXPECT_EQ(alpha.result.relay_endpoints[0].public_endpoint, kRelayPublicEndpoint);
  EXPECT_EQ(alpha.ticket.relay_id, kRelayId);
  const std::int64_t now = static_cast<std::int64_t>(roles.clock->unix_seconds());
  EXPECT_EQ(alpha.ticket.expires_at_unix_seconds, now + 600);

  const auto control = roles.control_identity();
  const commons::crypto::Ed25519SigningKey stranger(commons::crypto::Bytes32{0x5a});
  commons::crypto::NodeId unknown;
  unknown.bytes.fill(0x77);
  commons::crypto::NodeId unreadable;
  unreadable.bytes.fill(0x66);
  auto stored = roles.roles().control->store->database().write(
      [&](mesh::store::Txn& txn) -> std::expected<void, mesh::store::ControlStoreError> {
        if (auto put = txn.put(mesh::store::Table::Nodes, mesh::store::key_of(unreadable.bytes), "{\"node_id\":");
            !put) {
          return put;
        }
        return txn.commit();
      });
  ASSERT_TRUE(stored) << stored.error().message();
  const auto& id = alpha.node->node_id();
  struct Case {
    std::string name;
    wire::RelayTicket ticket;
    std::optional<std::string> refused;
  };
  const std::vector<Case> cases = {
      {"the control's ticket", alpha.ticket, std::nullopt},
      {"signed by another key", trovane::testing::signed_relay_ticket(stranger, id, std::string(kRelayId), now + 600),
       refusal(CapabilityRejectCode::InvalidRelayTicket)},
      {"for another relay", trovane::testing::signed_relay_ticket(control->signing_key(), id, "relay-2", now + 600),
       refusal(CapabilityRejectCode::WrongRelay)},
      {"expired on the roles' clock, skew included",
       trovane::testing::signed_relay_ticket(control->signing_key(), id, std::string(kRelayId), now - 60),
       refusal(CapabilityRejectCode::RelayTicketExpired)},
      {"for a node the control store does not hold",
       trovane::testing::signed_relay_ticket(control->signing_key(), unknown, std::string(kRelayId), now + 600),
       refusal(CapabilityRejectCode::NodeDisabled)},
      {"for a node whose stored record cannot be read",
       trovane::testing::signed_relay_ticket(control->signing_key(), unreadable, std::string(kRelayId), now + 600),
       refusal(CapabilityRejectCode::NodeDisabled)},
  };
  std::vector<std::unique_ptr<RelayTestNode>> connections;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connections.push_back(roles.relay_node());
    auto answer = roles.attach(*connections.back(), c.ticket);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->error, c.refused);
    EXPECT_EQ(answer->selected_version.has_value(), !c.refused.has_value());
  }
  EXPECT_TRUE(roles.roles().relay->hub->has_relay_session(id));

  // Operators find the relay's refusals under its target, each with the code the node was given.
  std::vector<std::string> refused;
  for (const Case& c : cases) {
    if (c.refused) refused.push_back(*c.refused);
  }
  std::vector<std::string> logged;
  for (const auto& fields :
       await_event(roles, {"WARN", "mesh.supervisor.relay", "relay capability handshake rejected"}, refused.size())) {
    EXPECT_EQ(fields["failure_class"], "rejected");
    logged.push_back(fields["code"]);
  }
  std::sort(logged.begin(), logged.end());
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(logged, refused);
  const auto established = await_event(roles, {"INFO", "mesh.supervisor.relay", "relay session established"});
  ASSERT_EQ(established.size(), 1u);
  EXPECT_EQ(established[0]["node_id"], commons::crypto::node_id_short_hex(id));
  const auto lookup =
      await_event(roles, {"WARN", "mesh.relay.membership", "relay membership lookup failed; rejecting node"});
  ASSERT_EQ(lookup.size(), 1u);
  EXPECT_EQ(lookup[0]["event_kind"], "mesh_relay_membership_failure");
  EXPECT_EQ(lookup[0]["owner"], "relay_membership_gate");
  EXPECT_EQ(lookup[0]["operation"], "lookup_node_membership");
  EXPECT_EQ(lookup[0]["failure_class"], "store_error");
  EXPECT_EQ(lookup[0]["node_id"], commons::crypto::node_id_short_hex(unreadable));
  EXPECT_FALSE(lookup[0]["error"].get<std::string>().empty());
}

// A connection either role turns away is logged under that role's target at WARN, with the step
// that refused it, so an operator filtering by target sees every refusal of the role. Each case
// fails one step of one listener.
TEST(MeshRolesStart, EachRoleLogsTheConnectionsItRefusesUnderItsOwnTarget) {
  AssembledRoles roles;
  asio::io_context io;
  struct Case {
    std::string_view what;
    std::function<void()> connect;
    LogEvent event;
    std::string_view failure_class;
  };
  auto plain_bytes = [&](std::uint16_t port) {
    return [&io, port] {
      auto socket = tcp_connection(io, port);
      asio::write(socket, asio::buffer(std::string_view("GET / HTTP/1.1\r\n\r\n")));
      boost::system::error_code ended;
      std::array<char, 64> sink{};
      while (!ended) socket.read_some(asio::buffer(sink), ended);
    };
  };
  const Case cases[] = {
      {"plain bytes to the control listener",
       plain_bytes(roles.control_port),
       {"WARN", "mesh.supervisor.control", "control TLS handshake failed; dropping connection"},
       "tls_error"},
      {"a control frame that is no hello",
       [&] {
         auto node = ControlTestNode::connect(roles.node("stray", 9));
         ASSERT_TRUE(node.has_value()) << node.error();
         ASSERT_TRUE((*node)->send_raw(std::string("\0\0\0\2{}", 6)).has_value());
         EXPECT_TRUE(closed_by_server(**node));
       },
       {"WARN", "mesh.supervisor.control", "control protocol handshake failed; dropping connection"},
       "protocol_rejection"},
      {"plain bytes to the relay listener",
       plain_bytes(roles.relay_port),
       {"WARN", "mesh.supervisor.relay", "tls accept failed"},
       "tls_error"},
      {"a relay connection closed before its hello",
       [&] {
         auto node = roles.relay_node();
         roles.run([](RelayTestNode& n) -> asio::awaitable<int> {
           auto connected = co_await n.connect();
           EXPECT_TRUE(connected.has_value()) << connected.error();
           co_await n.close();
           co_return 0;
         }(*node));
       },
       {"WARN", "mesh.supervisor.relay", "relay capability handshake failed"},
       "protocol_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.connect();
    const auto refused = await_event(roles, c.event);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["failure_class"], c.failure_class);
  }
}

// Connections that go quiet are dropped at the 30-second handshake deadline of the step they stopped
// in, on the roles' clock, and each drop is logged under its role's target.
TEST(MeshRolesStart, EachRoleLogsTheHandshakesItTimesOutUnderItsOwnTarget) {
  AssembledRoles roles;
  asio::io_context io;
  const auto deadline = roles.clock->steady_now() + std::chrono::seconds(30);
  const std::size_t armed_before = roles.clock->armed_for(deadline);
  // Silent before TLS: one deadline each; silent after TLS: the TLS deadline and the next one.
  auto control_tcp = tcp_connection(io, roles.control_port);
  auto relay_tcp = tcp_connection(io, roles.relay_port);
  auto control_tls = ControlTestNode::connect(roles.node("quiet", 9));
  ASSERT_TRUE(control_tls.has_value()) << control_tls.error();
  auto relay_tls = roles.relay_node();
  roles.run([](RelayTestNode& n) -> asio::awaitable<int> {
    auto connected = co_await n.connect();
    EXPECT_TRUE(connected.has_value()) << connected.error();
    co_return 0;
  }(*relay_tls));
  wait_for([&] { return roles.clock->armed_for(deadline) >= armed_before + 6; });
  roles.clock->advance(std::chrono::seconds(30));

  const LogEvent events[] = {
      {"WARN", "mesh.supervisor.control", "control TLS handshake timed out; dropping connection"},
      {"WARN", "mesh.supervisor.control", "control protocol handshake timed out; dropping connection"},
      {"WARN", "mesh.supervisor.relay", "relay TLS handshake timed out; dropping connection"},
      {"WARN", "mesh.supervisor.relay", "relay capability handshake timed out; dropping connection"},
  };
  for (const auto& event : events) {
    SCOPED_TRACE(event.message);
    const auto dropped = await_event(roles, event);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0]["failure_class"], "timeout");
    EXPECT_EQ(dropped[0]["timeout_ms"], 30000);
  }
}

// Eviction: the Admin API's disable and remove reach the control hub, which ends the node's control
// session and, through the relay evictor, its relay session. The clock does not move, so the relay
// session's own once-a-second membership check cannot be what ends it. Afterwards the relay's
// membership view of the store refuses the node's still unexpired ticket.
TEST(MeshRolesStart, DisablingOrRemovingANodeThroughTheAdminApiEndsItsControlAndRelaySessions) {
  for (const std::string_view action : {"disable", "remove"}) {
    SCOPED_TRACE(action);
    AssembledRoles roles;
    JoinedNode alpha = roles.join(roles.node("alpha", 1));
    ASSERT_TRUE(alpha.node);
    const auto relay = roles.attached(alpha.ticket);
    ASSERT_TRUE(relay);

    const auto state = roles.admin_state();
    const std::string node_ref = commons::crypto::hex_encode(alpha.node->node_id().bytes);
    const admin::server::AdminResponse answer =
        action == "disable" ? roles.rt.block_on(admin::server::disable_node_route("operator", node_ref, "{}", state))
                            : roles.rt.block_on(admin::server::remove_node_route("operator", node_ref, "{}", state));
    ASSERT_EQ(answer.status, 200u) << answer.body;

    ASSERT_FALSE(roles.roles().relay->hub->has_relay_session(alpha.node->node_id()));
    relay_closes(roles, *relay);
    EXPECT_TRUE(closed_by_server(*alpha.node));
    auto again = roles.relay_node();
    auto refused = roles.attach(*again, alpha.ticket);
    ASSERT_TRUE(refused.has_value()) << refused.error();
    EXPECT_EQ(refused->error, refusal(CapabilityRejectCode::NodeDisabled));
  }
}

// The Admin API's view: the control store the roles use, both hubs live, the node's own identity,
// the roles, and the certificates each listener serves.
TEST(MeshRolesStart, TheAdminApiSeesTheLiveStoreHubsAndServedCertificates) {
  AssembledRoles roles;
  JoinedNode alpha = roles.join(roles.node("alpha", 1));
  ASSERT_TRUE(alpha.node);
  const auto relay = roles.attached(alpha.ticket);
  ASSERT_TRUE(relay);
  const auto& id = alpha.node->node_id();

  const auto context = build_mesh_admin_context(roles.instance);
  ASSERT_TRUE(context.has_value());
  ASSERT_NE(context->control_store(), nullptr);
  auto stored = context->control_store()->get_node(id);
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((*stored)->node_name, "alpha");

  ASSERT_NE(context->control_hub(), nullptr);
  const auto presence = context->control_hub()->presence_snapshot();
  ASSERT_EQ(presence.nodes.size(), 1u);
  EXPECT_EQ(presence.nodes[0].node_id.bytes, id.bytes);
  EXPECT_TRUE(presence.nodes[0].session_present);
  EXPECT_EQ(context->control_hub()->status().session_count, 1u);

  ASSERT_NE(context->relay_hub(), nullptr);
  const auto relay_status = context->relay_hub()->status();
  ASSERT_EQ(relay_status.sessions.size(), 1u);
  EXPECT_EQ(relay_status.sessions[0].node_id.bytes, id.bytes);
  ASSERT_TRUE(relay_status.udp_sidecar.has_value());
  EXPECT_EQ(relay_status.udp_sidecar->listen_addr, "127.0.0.1:" + std::to_string(roles.relay_port + 1));

  ASSERT_TRUE(context->mesh_runtime);
  EXPECT_EQ(context->mesh_runtime->domain, "trovane.mesh");
  EXPECT_EQ(context->mesh_runtime->own_node_id.bytes, roles.control_identity()->node_id().bytes);
  EXPECT_TRUE(context->roles.control && context->roles.relay && !context->roles.edge && !context->roles.gateway);

  const auto pins = context->served_certificates->pins();
  ASSERT_TRUE(pins.has_value()) << "the listeners were built before the Admin API asked";
  EXPECT_EQ(pins->control_sha256, certificate_sha256(roles.control_cert));
  EXPECT_EQ(pins->relay_sha256, certificate_sha256(roles.relay_cert));
}

// The UDP sidecar: bound one port above the relay, installed in the relay hub (a registration binds
// only for a session the hub holds) and run on the roles' clock (the binding's age is what the
// clock moved since).
TEST(MeshRolesStart, TheUdpSidecarRegistersTheRelayHubsSessionsOnTheRolesClock) {
  AssembledRoles roles;
  JoinedNode alpha = roles.join(roles.node("alpha", 1));
  ASSERT_TRUE(alpha.node);
  const auto relay = roles.attached(alpha.ticket);
  ASSERT_TRUE(relay);

  const auto sidecar = roles.roles().relay->hub->udp_relay_sidecar();
  ASSERT_TRUE(sidecar);
  const asio::ip::udp::endpoint sidecar_address(asio::ip::address_v4::loopback(),
                                                static_cast<std::uint16_t>(roles.relay_port + 1));
  mesh::relay::UdpRelayNonce nonce;
  nonce.fill(7);
  roles.run(relay->udp_send(mesh::relay::udp_relay_register(nonce), sidecar_address));
  wait_for([&] { return sidecar->stats().register_probe_rx.load() == 1; });
  const auto ack = roles.run([](RelayTestNode& n,
                                mesh::relay::UdpRelayNonce nonce) -> asio::awaitable<std::vector<std::uint8_t>> {
    mesh::relay::RelayFrame frame{
        mesh::relay::RelayFrameKind::UdpRelayRegister, {}, 0, std::vector<std::uint8_t>(nonce.begin(), nonce.end())};
    (void)co_await n.send(std::move(frame));
    co_return co_await n.udp_receive();
  }(*relay, nonce));
  EXPECT_EQ(ack, mesh::relay::udp_relay_register_ack(nonce));

  roles.clock->advance(5s);
  const auto context = build_mesh_admin_context(roles.instance);
  ASSERT_TRUE(context.has_value());
  const auto status = context->relay_hub()->status();
  ASSERT_TRUE(status.udp_sidecar.has_value());
  ASSERT_EQ(status.udp_sidecar->peers.size(), 1u);
  EXPECT_EQ(status.udp_sidecar->peers[0].node_id.bytes, alpha.node->node_id().bytes);
  EXPECT_EQ(status.udp_sidecar->peers[0].last_seen_age_ms, 5000u);
}

// The control role's direct-endpoint tasks: the STUN socket answers and counts into the control
// hub, and a capable node's endpoint report wakes the push loop, which sends the new snapshot.
TEST(MeshRolesStart, StunAnswersAndEndpointReportsArePushedToCapableNodes) {
  AssembledRoles roles;
  const mesh::stun::TransactionId tid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::size_t answered =
      roles.run([](std::uint16_t port, mesh::stun::TransactionId tid) -> asio::awaitable<std::size_t> {
        const auto executor = co_await asio::this_coro::executor;
        asio::ip::udp::socket client(executor, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
        const auto request = mesh::stun::testing::binding_request(tid);
        const asio::ip::udp::endpoint server(asio::ip::address_v4::loopback(), port);
        co_await client.async_send_to(asio::buffer(request), server, asio::use_awaitable);
        std::array<std::uint8_t, 128> buffer{};
        co_return co_await client.async_receive(asio::buffer(buffer), asio::use_awaitable);
      }(roles.stun_port, tid));
  EXPECT_EQ(answered, 56u);
  const auto context = build_mesh_admin_context(roles.instance);
  ASSERT_TRUE(context.has_value());
  // The loop counts an answer once it is sent, so the count can come after the answer.
  wait_for([&] {
    const auto stun = context->control_hub()->status().stun;
    return stun && stun->binding_success_total == 1;
  });

  JoinedNode alpha = roles.join(roles.node("alpha", 1, {"direct_path_v1"}));
  ASSERT_TRUE(alpha.node);
  ASSERT_TRUE(alpha.node->report_endpoints({{wire::CandidateSource::SelfReported, "192.168.1.10:51820"}}).has_value());
  for (;;) {
    auto snapshot = alpha.node->expect<wire::DirectEndpointSnapshot>();
    if (!snapshot && snapshot.error().kind == NodeReadError::Kind::Unexpected) continue;  // the join's own pushes
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
    if (snapshot->entries.empty()) continue;  // the snapshot every capable session gets at its attach
    ASSERT_EQ(snapshot->entries.size(), 1u);
    EXPECT_EQ(snapshot->entries[0].node_id, alpha.node->node_id());
    ASSERT_EQ(snapshot->entries[0].endpoints.size(), 1u);
    EXPECT_EQ(snapshot->entries[0].endpoints[0].addr, "192.168.1.10:51820");
    break;
  }
  // The push loop counts a push once it has handed it to the sessions, which can be after the
  // node has read it.
  wait_for([&] { return context->control_hub()->status().snapshot_push_total >= 1; });
  EXPECT_GE(context->control_hub()->status().endpoint_epoch, 1u);
}

// The liveness the control hub keeps from heartbeats is the map the control server's peer-map
// builds read: a node joining later sees the earlier node's last heartbeat, not its stored join time.
TEST(MeshRolesStart, PeerMapsCarryTheLastSeenTimesOfTheHubsHeartbeats) {
  AssembledRoles roles;
  JoinedNode alpha = roles.join(roles.node("alpha", 1));
  ASSERT_TRUE(alpha.node);
  const std::uint64_t joined_at = roles.clock->unix_seconds();
  roles.clock->advance(20s);
  const std::uint64_t seen_at = roles.clock->unix_seconds();
  heartbeat_round(*alpha.node, seen_at);

  JoinedNode beta = roles.join(roles.node("beta", 2));
  ASSERT_TRUE(beta.node);
  const auto& peers = beta.result.peer_map_snapshot.peers;
  const auto it =
      std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.node_id == alpha.node->node_id(); });
  ASSERT_NE(it, peers.end());
  EXPECT_NE(joined_at, seen_at);
  EXPECT_EQ(it->last_seen_unix_seconds, static_cast<std::int64_t>(seen_at));
}

// The compiled ACL policy is one cell: the store open publishes it, the control server signs it into
// every node's ACL snapshot, and the Admin API finds references in it.
TEST(MeshRolesStart, TheConfiguredAclReachesNodesAndTheAdminApiThroughOneCell) {
  AssembledRolesOptions options;
  config::MeshAclRule rule;
  rule.from = {"group:ops"};
  rule.to = {"alpha:22"};
  rule.protocol = {"tcp"};
  options.acl = {rule};
  options.groups = {{"ops", {"beta"}}};
  AssembledRoles roles(options);
  JoinedNode alpha = roles.join(roles.node("alpha", 1));
  ASSERT_TRUE(alpha.node);
  EXPECT_EQ(alpha.result.acl_snapshot.rules.size(), 1u);
  ASSERT_EQ(alpha.result.acl_snapshot.groups.size(), 1u);
  EXPECT_EQ(alpha.result.acl_snapshot.groups[0].name, "ops");

  const auto context = build_mesh_admin_context(roles.instance);
  ASSERT_TRUE(context.has_value());
  EXPECT_FALSE(context->control_hub()->find_acl_references("alpha").empty());
  EXPECT_FALSE(context->control_hub()->find_acl_references("beta").empty());
  EXPECT_TRUE(context->control_hub()->find_acl_references("gamma").empty());
}

// The start logs its listeners, then the roles and the readiness cell it built; shutdown cancels the
// one mesh token every task watches and joins each of them in its phase.
TEST(MeshRolesStart, StartLogsTheRolesAndReadinessAndShutdownStopsEveryTaskItStarted) {
  AssembledRoles roles;
  std::vector<std::string> order;
  for (const auto& line : roles.log.lines()) {
    const auto message = line["fields"]["message"].get<std::string>();
    if (message == "control accept loop bound" || message == "relay accept loop bound" ||
        message == "UDP relay sidecar bound" || message == "mesh supervisor started") {
      order.push_back(message);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"control accept loop bound", "relay accept loop bound",
                                             "UDP relay sidecar bound", "mesh supervisor started"}));
  // Operators filter the start by level and target; every step is checked with both.
  const LogEvent start_events[] = {
      {"INFO", "trovane_core::app::mesh::runtime", "Mesh core initialized"},
      {"INFO", "mesh.supervisor.control", "control static ACL policy reconciled"},
      {"INFO", "mesh.supervisor.control", "control accept loop bound"},
      {"INFO", "mesh.supervisor.relay", "relay accept loop bound"},
      {"INFO", "mesh.supervisor.relay", "UDP relay sidecar bound"},
      {"INFO", "mesh.direct.stun.server", "first-party STUN server started"},
      {"INFO", "trovane_mesh::mesh::supervisor::lifecycle", "mesh supervisor started"},
  };
  for (const auto& event : start_events) {
    SCOPED_TRACE(event.message);
    EXPECT_EQ(roles.log.expect_event(event).size(), 1u);
  }
  const auto started = roles.log.fields_with_message("mesh supervisor started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["roles"], "RoleSet { control: true, edge: false, relay: true, gateway: false }");
  EXPECT_EQ(started[0]["readiness"],
            "MeshReadiness { control_connected: false, peer_map_applied: false, acl_applied: false, "
            "relay_connected: false, packet_plane_running: false }");
  EXPECT_EQ(started[0]["packet_plane"], false);
  EXPECT_EQ(started[0]["gateway"], false);

  roles.rt.block_on(shutdown_instance(roles.instance));
  std::vector<std::pair<std::string, std::uint64_t>> phases;
  for (const auto& fields : roles.log.fields_with_message("mesh shutdown phase started")) {
    phases.emplace_back(fields["phase"].get<std::string>(), fields["task_count"].get<std::uint64_t>());
  }
  // Relay: accept loop and UDP receive loop; direct endpoints: push loop and one STUN socket;
  // listener: accept loop and hub event loop.
  EXPECT_EQ(phases, (std::vector<std::pair<std::string, std::uint64_t>>{
                        {"relay.server", 2}, {"control.direct_endpoint", 2}, {"control.listener", 2}}));
  EXPECT_TRUE(roles.log.fields_with_message("mesh task did not stop; aborting and joining before cleanup").empty());
  EXPECT_EQ(
      roles.log.expect_event({"INFO", "trovane_mesh::mesh::supervisor::lifecycle", "mesh supervisor shutdown complete"})
          .size(),
      1u);
}

}  // namespace
}  // namespace trovane::app::testing
