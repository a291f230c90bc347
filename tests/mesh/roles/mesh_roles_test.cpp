/*
 * Tests for assembling the mesh roles from server settings and a shared context: the debug text of
 * role sets and readiness flags, the readiness cell's all-or-nothing reset under concurrent
 * readers, the order in which role, field and store errors are reported, and the process exit when
 * a link between the built control and relay roles is removed. Each fixture test builds against a
 * control store inside its own temporary directory, so whether that store file exists shows
 * whether a failed build got as far as opening it.
 */
#include "mesh/roles/mesh_roles.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "mesh/roles/hub_slots.hpp"
#include "support/binary.hpp"

namespace trovane::mesh::roles {
namespace {

namespace fs = std::filesystem;
using Kind = SupervisorBuildError::Kind;

// Fields appear in declaration order with bools spelled true or false, so the positional
// initialisers map one to one onto the printed names.
TEST(MeshReadinessTest, DebugTextsListEveryFieldInOrder) {
  EXPECT_EQ(role_set_debug_text(RoleSet{true, false, true, false}),
            "RoleSet { control: true, edge: false, relay: true, gateway: false }");
  EXPECT_EQ(readiness_debug_text(MeshReadiness{}),
            "MeshReadiness { control_connected: false, peer_map_applied: false, acl_applied: false, "
            "relay_connected: false, packet_plane_running: false }");
  EXPECT_EQ(readiness_debug_text(MeshReadiness{false, true, false, false, true}),
            "MeshReadiness { control_connected: false, peer_map_applied: true, acl_applied: false, "
            "relay_connected: false, packet_plane_running: true }");
}

// A reader checks that a load is never a mix of true and false flags while the writer alternates a
// reset with an all-true store; for example, a load of {true, false, true, true, true} would set
// the flag.
TEST(MeshReadinessTest, ResetPublishesAllFalseWhileReadersLoad) {
  MeshReadinessCell cell;
  cell.store(MeshReadiness{true, true, true, true, true});
  // Atomic because the reader thread writes it while the main thread reads it after the join.
  std::atomic<bool> mixed{false};
  std::jthread reader([&] {
    for (int i = 0; i < 20000; ++i) {
      MeshReadiness r = load_mesh_readiness(cell);
      bool all = r.control_connected && r.peer_map_applied && r.acl_applied && r.relay_connected &&
                 r.packet_plane_running;
      // A default MeshReadiness is all false, so only the all-true and all-false loads count as
      // consistent.
      if (!all && r != MeshReadiness{}) mixed = true;
    }
  });
  // 2000 reset and store pairs overlap with 20000 loads, so many loads land between a reset and
  // the following store.
  for (int i = 0; i < 2000; ++i) {
    reset_mesh_readiness(cell);
    cell.store(MeshReadiness{true, true, true, true, true});
  }
  reader.join();
  EXPECT_FALSE(mixed.load());
  // With the reader finished, a last reset must leave the default value and not a stale all-true
  // one.
  reset_mesh_readiness(cell);
  EXPECT_EQ(load_mesh_readiness(cell), MeshReadiness{});
}

class BuildMeshComponentsTest : public ::testing::Test {
 protected:
  // Lives in the per-test temporary directory, so every test starts without a store and the store
  // checks below depend only on that test's builds.
  fs::path store_path() const { return dir_.path() / "mesh-control.lmdb"; }

  // Fills every byte of the seed with 7, so each call derives the same node identity; the default
  // domain is non-empty, so only a test passing an empty domain fails on it.
  std::shared_ptr<MeshContext> core(std::string domain = "trovane.mesh") const {
    auto c = std::make_shared<MeshContext>();
    c->mesh_domain = std::move(domain);
    Bytes32 seed{};
    seed.fill(7);
    c->identity = identity::derive_node_identity(seed);
    return c;
  }

  // Fills in every control and relay field a build reads, so each failing case below can remove
  // exactly one of them.
  MeshServerSettings settings(std::vector<std::string> roles) const {
    MeshServerSettings s;
    s.roles = std::move(roles);
    ControlSettings control;
    control.listen = *commons::net::parse_socket_address("127.0.0.1:7000");
    control.state_path = store_path();
    s.control = control;
    s.address_pool = Ipv4Network{0x64400000u, 10};
    RelaySettings relay;
    relay.listen = *commons::net::parse_socket_address("127.0.0.1:7001");
    relay.relay_id = "relay-1";
    relay.endpoint = {"relay-1", "relay.example:7001"};
    s.relay = relay;
    return s;
  }

  trovane::testing::TempDir dir_;
};

TEST_F(BuildMeshComponentsTest, ControlAndRelayInEitherOrderBuildTheSameRoles) {
  // Runs the same checks for both orders of the roles list; the trace names the first role so a
  // failure shows which order broke.
  for (auto roles : {std::vector<std::string>{"control", "relay"}, std::vector<std::string>{"relay", "control"}}) {
    SCOPED_TRACE(roles.front());
    auto c = core();
    auto built = build_mesh_roles(settings(roles), c);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->roles, (RoleSet{true, false, true, false}));
    EXPECT_EQ(role_set_debug_text(built->roles),
              "RoleSet { control: true, edge: false, relay: true, gateway: false }");
    ASSERT_TRUE(built->control && built->relay);
    EXPECT_EQ(built->control->node_id, c->identity->node_id());
    EXPECT_EQ(built->relay->envelope_versions, std::vector<std::uint8_t>{1});
    EXPECT_EQ(built->relay->control_public_key, c->identity->ed25519_public_key());
    // A fresh build has connected nothing and started nothing, so every readiness flag is still
    // false.
    EXPECT_EQ(load_mesh_readiness(*built->readiness), MeshReadiness{});
    // Both roles in one process: the control hub's evictions reach the relay hub.
    ASSERT_TRUE(built->relay->hub);
    EXPECT_TRUE(built->control->hub->handles().relay_evictor());
    // The direct-endpoint registry the hub reads is the one the control role's push loop is given.
    ASSERT_TRUE(built->control->direct_endpoints && built->control->stun_counters);
    // Compares the shared pointers, so the hub and the push loop must hold the same registry
    // object and not two equal ones.
    EXPECT_EQ(built->control->hub->handles().direct_endpoints(), built->control->direct_endpoints);
    // The roles' token is the context's: cancelling one cancels the other.
    built->token.cancel();
    EXPECT_TRUE(c->mesh_token.is_cancelled());
  }  // dropping the roles closes the store, so the next build opens it again
}

// Each connection between the roles the assembly makes, taken away again after a build: the check
// that ends every build refuses to let the process go on without it.
TEST_F(BuildMeshComponentsTest, AConnectionMissingBetweenTheRolesEndsTheProcess) {
  // Pairs the wording expected in the exit message with a mutation that breaks that one link on an
  // otherwise complete build.
  struct Case {
    std::string missing;
    std::function<void(MeshRoles&)> take_away;
  };
  const std::vector<Case> cases = {
      {"the control server's relay presence slot",
       [](MeshRoles& s) { s.control->server->relay_presence.clear(); }},
      {"the control hub's relay evictor", [](MeshRoles& s) { s.control->hub->handles().set_relay_evictor(nullptr); }},
      {"the relay's membership view of the control store", [](MeshRoles& s) { s.relay->membership.reset(); }},
      {"the control role's clock",
       [](MeshRoles& s) { s.control->server->clock = std::make_shared<runtime::ManualClock>(); }},
      {"the control hub's direct-endpoint registry",
       [](MeshRoles& s) {
         // Puts a new registry into the hub, so it no longer shares the one held in
         // control->direct_endpoints.
         share_direct_endpoints(*s.control->hub, std::make_shared<control::DirectEndpointRegistry>());
       }},
      {"the STUN service's counters", [](MeshRoles& s) { s.control->stun_counters.reset(); }},
      // Started roles (a task set is kept) have handed the push loop its nudge through the hub.
      {"the control hub's endpoint push nudge", [](MeshRoles& s) { s.tasks.emplace(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    auto built = build_mesh_roles(settings({"control", "relay"}), core());
    ASSERT_TRUE(built) << built.error().message();
    // The untouched build must pass, so the later exit can only come from the link just removed.
    require_roles_connected(*built);  // a whole build passes
    c.take_away(*built);
    // Runs in a death-test child process; the exit code must be 101 and the output must match the
    // text built from the case's name.
    EXPECT_EXIT(require_roles_connected(*built), ::testing::ExitedWithCode(101),
                "mesh role assembly left " + c.missing + " unconnected");
  }  // dropping the roles closes the store, so the next build opens it again
}

// A relay whose connection limit or queue capacity is zero could never hold anything, so the build
// stores 1 instead of 0.
TEST_F(BuildMeshComponentsTest, RelayQueueSizesOfZeroAreRaisedToOne) {
  auto s = settings({"control", "relay"});
  s.relay->max_conns_per_node = 0;
  s.relay->data_queue_capacity = 0;
  auto built = build_mesh_roles(s, core());
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->relay->settings.max_conns_per_node, 1u);
  EXPECT_EQ(built->relay->settings.data_queue_capacity, 1u);
  // The membership view answers from the newly created control store, and a default NodeId is not
  // active in it.
  EXPECT_FALSE(built->relay->membership->is_active_node(NodeId{}));
}

TEST_F(BuildMeshComponentsTest, RoleErrorsComeBeforeTheStoreIsTouched) {
  struct Case {
    std::vector<std::string> roles;
    std::string text;
  };
  // Appended to every invalid-set message, so the expected texts below stay short.
  const std::string allowed =
      " (§6.6.1 only allows edge / edge+gateway / control+relay / control+relay+edge / control+relay+edge+gateway)";
  // An unbuilt edge role is reported before the set is judged, even alongside control and relay;
  // the set is printed in a fixed order, so gateway, relay, control reads back as control, relay,
  // gateway.
  const std::vector<Case> cases = {
      {{"edge"}, "mesh role `edge` is not compiled into this artifact"},
      {{"edge", "gateway"}, "mesh role `edge` is not compiled into this artifact"},
      {{"control", "relay", "edge"}, "mesh role `edge` is not compiled into this artifact"},
      {{"relay"}, "invalid v1 role set [\"relay\"]" + allowed},
      {{}, "invalid v1 role set []" + allowed},
      {{"control"}, "invalid v1 role set [\"control\"]" + allowed},
      {{"control", "relay", "gateway"}, "invalid v1 role set [\"control\", \"relay\", \"gateway\"]" + allowed},
      {{"gateway", "relay", "control"}, "invalid v1 role set [\"control\", \"relay\", \"gateway\"]" + allowed},
      {{"control", "relay", "control"}, "duplicate role `control` in roles list"},
      {{"exit"}, "role `exit` is not supported in v1"},
      {{"proxy"}, "unknown role `proxy` (v1 only allows edge / gateway / control / relay)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto built = build_mesh_roles(settings(c.roles), core());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.text);
    // Every one of these errors is raised before the store is opened, so no store file is left
    // behind.
    EXPECT_FALSE(fs::exists(store_path()));
  }
}

// Only the first missing field, taken in the order state path, address pool, domain, is named;
// each case clears every field from its named one onward.
TEST_F(BuildMeshComponentsTest, MissingControlFieldsAreCheckedInOrderWithoutCreatingTheStore) {
  struct Case {
    std::string name;
    std::function<void(MeshServerSettings&)> change;
    std::string domain;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"no control table, no pool, no domain",
       [](MeshServerSettings& s) {
         // Dropping the whole control section also drops its state path, which is checked first.
         s.control.reset();
         s.address_pool.reset();
       },
       "", "control_state_path"},
      {"no pool, no domain", [](MeshServerSettings& s) { s.address_pool.reset(); }, "", "control_address_pool"},
      {"empty domain", [](MeshServerSettings&) {}, "", "mesh_domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings({"control", "relay"});
    c.change(s);
    auto built = build_mesh_roles(s, core(c.domain));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind, Kind::NetworkConfigMissing);
    EXPECT_EQ(built.error().message(), "network config missing required field for role control: " + c.field);
    EXPECT_FALSE(fs::exists(store_path()));
  }
}

TEST_F(BuildMeshComponentsTest, RelayNeedsItsId) {
  auto s = settings({"control", "relay"});
  // An empty relay_id counts as missing, just like an absent field.
  s.relay->relay_id.clear();
  auto built = build_mesh_roles(s, core());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "network config missing required field for role relay: relay_id");
}

TEST_F(BuildMeshComponentsTest, StoreFailuresCarryThePathAndTheStoreHeldOpenRefusesASecondBuild) {
  // The first build stays alive for the rest of the test and keeps its store open and locked.
  auto first = build_mesh_roles(settings({"control", "relay"}), core());
  ASSERT_TRUE(first) << first.error().message();
  auto second = build_mesh_roles(settings({"control", "relay"}), core());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, Kind::ControlStoreOpen);
  // The path appears twice through {0}: once from the open call and once from the lock error.
  EXPECT_EQ(second.error().message(),
            fmt::format("ControlStore open at {0}: lmdb database error: database already open: {0} is locked by another process",
                        store_path().string()));
}

}  // namespace
}  // namespace trovane::mesh::roles
