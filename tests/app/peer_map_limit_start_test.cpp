// A mesh whose peer map outgrows a control frame, through roles built and started as `start` builds
// and starts them, with the frame body limit the assembly takes held small: a join that would not
// fit is refused before anything is stored, a mesh already past the limit keeps its live sessions,
// and removing nodes brings it back.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "admin/server/mesh_routes.hpp"
#include "commons/crypto/hex.hpp"
#include "mesh/wire/encode.hpp"
#include "mesh_roles_start_support.hpp"
#include "support/poll.hpp"

namespace trovane::app::testing {
namespace {

using namespace std::chrono_literals;
using trovane::testing::NodeReadError;
using trovane::testing::wait_for;

// Every address of this pool is written with 15 characters ("100.100.100.130" to
// "100.100.100.254"), so that join results of the same nodes have the same size in every run.
constexpr std::string_view kPool = "100.100.100.128/25";
using trovane::testing::LogEvent;
constexpr LogEvent kRefused{"WARN", "mesh.control.peer_map",
                            "node change refused: a join result would exceed the control frame limit"};
constexpr LogEvent kOversized{"WARN", "mesh.hub.broadcast",
                              "peer map exceeds the control frame limit; it is not sent, live sessions keep their "
                              "last one until nodes are removed"};
constexpr LogEvent kFitsAgain{"INFO", "mesh.hub.broadcast",
                              "peer map fits the control frame limit again; broadcasting resumes"};

std::string node_name(int i) { return "node-" + std::to_string(10 + i); }

std::size_t body_size(const wire::JoinResult& result) {
  return wire::encode_control_message(wire::ControlMessage{result}).size();
}

// The body of the join result the third node of a mesh gets, the nodes joining one after the other
// with nothing else in between: the same in every run.
std::size_t third_join_result() {
  static const std::size_t size = [] {
    AssembledRolesOptions options;
    options.address_pool = std::string(kPool);
    AssembledRoles roles(options);
    std::size_t last = 0;
    for (int i = 1; i <= 3; ++i) {
      JoinedNode joined = roles.join(roles.node(node_name(i), static_cast<std::uint32_t>(i)));
      if (!joined.node) throw std::runtime_error("join failed while measuring");
      last = body_size(joined.result);
    }
    return last;
  }();
  return size;
}

// Roles whose frames hold three nodes and 10 bytes to spare: a fourth node does not fit.
AssembledRolesOptions three_nodes_and_a_little() {
  AssembledRolesOptions options;
  options.address_pool = std::string(kPool);
  options.frame_body_limit = static_cast<std::uint32_t>(third_join_result() + 10);
  return options;
}

// Connects, says hello and joins: the `error` the server answered with instead of a join result, or
// nothing (after failing the test) when it answered otherwise. `id` is set to the node's id.
std::optional<wire::Error> refused_join(AssembledRoles& roles, int i, wire::NodeId& id) {
  auto connected = ControlTestNode::connect(roles.node(node_name(i), static_cast<std::uint32_t>(i)));
  if (!connected) {
    ADD_FAILURE() << connected.error();
    return std::nullopt;
  }
  ControlTestNode& node = **connected;
  id = node.node_id();
  if (auto challenge = node.hello(); !challenge) {
    ADD_FAILURE() << challenge.error().message();
    return std::nullopt;
  }
  if (auto sent = node.send({node.join_message(std::string(kJoinToken))}); !sent) {
    ADD_FAILURE() << sent.error();
    return std::nullopt;
  }
  auto answer = node.expect<wire::Error>();
  if (!answer) {
    ADD_FAILURE() << "no error answer: " << answer.error().message();
    return std::nullopt;
  }
  EXPECT_TRUE(node.closed_silently()) << "the connection ends after the error";
  return *answer;
}

void expect_control_busy(const std::optional<wire::Error>& error) {
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "ControlBusy");
  EXPECT_EQ(error->message, "ControlBusy");
  EXPECT_TRUE(error->retryable);
}

admin::server::AdminResponse admin_call(AssembledRoles& roles, std::string_view route, const wire::NodeId& node,
                                        std::string body = "{}") {
  const auto state = roles.admin_state();
  const std::string ref = commons::crypto::hex_encode(node.bytes);
  if (route == "rename") return roles.rt.block_on(admin::server::rename_node_route("operator", ref, body, state));
  return roles.rt.block_on(admin::server::remove_node_route("operator", ref, body, state));
}

bool status_warns_oversized(AssembledRoles& roles) {
  const auto answer = roles.rt.block_on(admin::server::mesh_status_response(roles.admin_state()));
  EXPECT_EQ(answer.status, 200u) << answer.body;
  return answer.body.find("\"mesh.control.peer_map_too_large\"") != std::string::npos;
}

// Messages the node gets up to the liveness update that answers its heartbeat.
std::vector<wire::ControlMessage> answered_heartbeat(AssembledRoles& roles, ControlTestNode& node) {
  return heartbeat_round(node, roles.clock->unix_seconds());
}

// The most peers of a peer map among `messages`, 0 without one.
std::size_t most_peers(const std::vector<wire::ControlMessage>& messages) {
  std::size_t most = 0;
  for (const auto& m : messages) {
    if (const auto* map = std::get_if<wire::PeerMapSnapshot>(&m.body)) most = std::max(most, map->peers.size());
  }
  return most;
}

TEST(PeerMapLimitStart, AJoinPastTheLimitIsRefusedBeforeItIsStoredAndTheMeshGoesOn) {
  AssembledRolesOptions options = three_nodes_and_a_little();
  const std::size_t limit = options.frame_body_limit;
  AssembledRoles roles(options);
  auto& store = *roles.roles().control->store;

  std::vector<JoinedNode> live;
  for (int i = 1; i <= 3; ++i) {
    live.push_back(roles.join(roles.node(node_name(i), static_cast<std::uint32_t>(i))));
    ASSERT_TRUE(live.back().node);
    EXPECT_LE(body_size(live.back().result), limit);
  }
  const auto epochs = *store.read_epochs();

  // The fourth node's join result would not fit: refused, with nothing stored.
  wire::NodeId fourth;
  expect_control_busy(refused_join(roles, 4, fourth));
  EXPECT_FALSE(*store.get_node(fourth));
  EXPECT_EQ(store.list_nodes()->size(), 3u);
  EXPECT_EQ(*store.read_epochs(), epochs);
  const auto refusals = roles.log.expect_event(kRefused);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0]["operation"], "first_join");
  EXPECT_EQ(refusals[0]["node_name"], node_name(4));
  EXPECT_EQ(refusals[0]["limit_bytes"], limit);
  EXPECT_GT(refusals[0]["join_result_bytes"].get<std::size_t>(), limit);
  EXPECT_EQ(refusals[0]["peer_count"], 4);

  // The live nodes stay, are answered and are sent no broken peer map; nothing is oversized.
  for (auto& joined : live) {
    answered_heartbeat(roles, *joined.node);
  }
  EXPECT_EQ(roles.roles().control->hub->sessions().size(), 3u);
  EXPECT_TRUE(roles.log.fields_with_message(kOversized.message).empty());
  EXPECT_FALSE(status_warns_oversized(roles));

  // A rename that would make every answer too large is refused with a clear error; a shorter one is not.
  const wire::NodeId second = live[1].node->node_id();
  auto longer = admin_call(roles, "rename", second, R"({"node_name":"node-11-with-a-much-longer-name"})");
  EXPECT_EQ(longer.status, 409u) << longer.body;
  EXPECT_NE(longer.body.find("\"code\":\"mesh_peer_map_limit\""), std::string::npos) << longer.body;
  EXPECT_NE(longer.body.find("above the control frame limit of " + std::to_string(limit) + " bytes"), std::string::npos)
      << longer.body;
  EXPECT_EQ((*store.get_node(second))->node_name, node_name(2));
  auto shorter = admin_call(roles, "rename", second, R"({"node_name":"n2"})");
  EXPECT_EQ(shorter.status, 200u) << shorter.body;

  // Removing a node makes room: the fourth joins.
  auto removed = admin_call(roles, "remove", live[2].node->node_id());
  ASSERT_EQ(removed.status, 200u) << removed.body;
  JoinedNode joined = roles.join(roles.node(node_name(4), 4));
  ASSERT_TRUE(joined.node);
  EXPECT_LE(body_size(joined.result), limit);
}

// A store written when there was no limit (or an ACL that grew at a reload) can hold more than a
// frame carries. Live sessions are kept and sent no peer map, a resume that could not be answered
// is refused before it is written, the status says so, and removals bring the mesh back.
TEST(PeerMapLimitStart, AMeshAlreadyPastTheLimitKeepsItsSessionsUntilNodesAreRemoved) {
  AssembledRolesOptions options = three_nodes_and_a_little();
  const std::size_t limit = options.frame_body_limit;
  AssembledRoles roles(options);
  auto& store = *roles.roles().control->store;

  JoinedNode first = roles.join(roles.node(node_name(1), 1));
  JoinedNode second = roles.join(roles.node(node_name(2), 2));
  ASSERT_TRUE(first.node && second.node);

  // Three more nodes written as a store of before the limit would hold them.
  const auto budget = store.peer_map_budget();
  store.set_peer_map_budget(nullptr);
  const auto* tokens = roles.roles().control->server->static_join_tokens.get();
  std::vector<wire::NodeId> extra;
  for (int i = 3; i <= 5; ++i) {
    auto node = ControlTestNode::connect(roles.node(node_name(i), static_cast<std::uint32_t>(i)));
    ASSERT_TRUE(node);
    const auto& n = **node;
    mesh::store::FirstJoinRequest request{commons::crypto::hex_encode(n.wireguard_public_key()),
                                          node_name(i),
                                          {"edge"},
                                          {"liveness_v1"},
                                          {},
                                          n.public_key()};
    auto stored =
        store.first_join(mesh::store::hash_join_token(std::string(kJoinToken)), n.node_id(),
                         roles.clock->unix_seconds(), *tokens, roles.roles().control->server->address_pool, request);
    ASSERT_TRUE(stored) << stored.error().message();
    extra.push_back(n.node_id());
  }
  store.set_peer_map_budget(budget);
  EXPECT_TRUE(status_warns_oversized(roles));

  // The second node leaves (it stays stored): the peer map of the five is built, too large, and sent
  // to nobody: the first node gets none beyond those of its own and the second node's joins.
  ASSERT_TRUE(second.node->leave());
  wait_for([&] { return !roles.log.fields_with_message(kOversized.message).empty(); });
  const auto before_resume = *store.get_node(second.node->node_id());
  EXPECT_LE(most_peers(answered_heartbeat(roles, *first.node)), 2u);
  EXPECT_EQ(roles.roles().control->hub->sessions().size(), 1u) << "the first node's session stays";

  // The second node comes back: its answer could not be sent, so its resume is refused unwritten.
  {
    auto again = ControlTestNode::connect(roles.node(node_name(2), 2));
    ASSERT_TRUE(again);
    ASSERT_TRUE((*again)->hello());
    ASSERT_TRUE((*again)->send({(*again)->resume_message()}));
    auto answer = (*again)->expect<wire::Error>();
    expect_control_busy(answer ? std::optional<wire::Error>(*answer) : std::nullopt);
  }
  EXPECT_EQ(*store.get_node(second.node->node_id()), before_resume);
  const auto refusals = roles.log.expect_event(kRefused);
  ASSERT_FALSE(refusals.empty());
  EXPECT_EQ(refusals.back()["operation"], "resume_update");

  // Removals: the first rebuild whose peer map fits goes out (four nodes: a peer map is smaller
  // than a join result around it), and the answers to joins and resumes fit again at two.
  for (const auto& node : extra) {
    auto removed = admin_call(roles, "remove", node);
    ASSERT_EQ(removed.status, 200u) << removed.body;
  }
  EXPECT_EQ(roles.log.expect_event(kOversized).size(), 1u) << "once per episode";
  EXPECT_EQ(roles.log.expect_event(kFitsAgain).size(), 1u);
  EXPECT_FALSE(status_warns_oversized(roles));
  for (;;) {
    auto message = first.node->next();
    ASSERT_TRUE(message) << message.error().message();
    if (const auto* map = std::get_if<wire::PeerMapSnapshot>(&message->body)) {
      EXPECT_LT(map->peers.size(), 5u);
      EXPECT_LE(wire::encode_control_message(*message).size(), limit);
      break;
    }
  }
  auto back = ControlTestNode::connect(roles.node(node_name(2), 2));
  ASSERT_TRUE(back);
  ASSERT_TRUE((*back)->hello());
  auto resumed = (*back)->resume();
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_LE(body_size(*resumed), limit);
}

// A route advertisement grows its node's entry: past the limit it is refused with
// RouteAdvertiseRejected, which names the sizes, and nothing is stored.
TEST(PeerMapLimitStart, ARouteAdvertisementPastTheLimitIsRejected) {
  AssembledRolesOptions options = three_nodes_and_a_little();
  const std::size_t limit = options.frame_body_limit;
  options.join_token_roles = {"edge", "gateway"};
  AssembledRoles roles(options);

  std::vector<JoinedNode> gateways;
  for (int i = 1; i <= 3; ++i) {
    auto o = roles.node(node_name(i), static_cast<std::uint32_t>(i));
    o.roles = {"edge", "gateway"};
    gateways.push_back(roles.join(std::move(o)));
    ASSERT_TRUE(gateways.back().node);
  }
  ControlTestNode& gateway = *gateways[0].node;
  ASSERT_TRUE(gateway.advertise_routes({"10.1.0.0/16"}));
  for (;;) {
    auto message = gateway.next();
    ASSERT_TRUE(message) << message.error().message();
    const auto* error = std::get_if<wire::Error>(&message->body);
    if (!error) continue;
    EXPECT_EQ(error->code, "RouteAdvertiseRejected");
    EXPECT_TRUE(error->message.starts_with("RouteAdvertiseRejected: a join result would take ")) << error->message;
    EXPECT_TRUE(error->message.ends_with("above the control frame limit of " + std::to_string(limit) + " bytes"))
        << error->message;
    EXPECT_FALSE(error->retryable);
    break;
  }
  auto stored = roles.roles().control->store->get_node(gateway.node_id());
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->advertised_routes.empty());
  const auto refusals = roles.log.expect_event(kRefused);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0]["operation"], "advertise_routes");
  answered_heartbeat(roles, gateway);  // the session goes on
}

}  // namespace
}  // namespace trovane::app::testing
