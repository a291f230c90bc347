/*
 * Exercises the admin mesh routes through MeshFixture's in-process request helper, plus the status
 * builder and node reference resolver they rely on. Each test joins nodes into the fixture's
 * store, sends requests, and then checks three things: the JSON answer, what the store now holds,
 * and what the fake hub recorded as evictions, broadcasts and ACL lookups. Audit lines captured
 * from the log confirm each mutating request. Several tests drive the fixture clock or the hub's
 * failure counters to reach retry and threshold paths.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "admin/server/mesh_common.hpp"
#include "admin/server/mesh_status.hpp"
#include "admin/server/mesh_support.hpp"
#include "admin/server/server_support.hpp"
#include "mesh/store/records.hpp"
#include "support/log_capture.hpp"

namespace trovane::admin::server {
namespace {

namespace asio = boost::asio;
namespace store = mesh::store;
using namespace std::chrono_literals;
using testing::MeshFixture;

// Both helpers parse the whole body and pick one member, so a non-JSON body makes nlohmann throw
// and fails the test; data_of serves success envelopes, message_of error envelopes.
nlohmann::json data_of(const AdminResponse& r) { return nlohmann::json::parse(r.body)["data"]; }
std::string message_of(const AdminResponse& r) { return nlohmann::json::parse(r.body)["error"]["message"]; }

// Keeps only the structured fields of lines whose message marks a completed mutating request;
// failed mutations count too, as the revoke test's 404 line shows, so lengths equal the number of
// mutating requests sent.
std::vector<nlohmann::json> audits(const trovane::testing::CapturedLog& log) {
  std::vector<nlohmann::json> out;
  for (auto& line : log.lines()) {
    if (line["fields"]["message"] == "admin mutating request completed") out.push_back(line["fields"]);
  }
  return out;
}

struct MeshRoutes : ::testing::Test, MeshFixture {};

// Every route is tried twice, with no mesh context (503) and with a context lacking the control
// store and hub (403); the two malformed bodies give 400 in both, so body parsing runs before
// either availability check.
TEST_F(MeshRoutes, WithoutMeshEveryRouteIs503AndWithoutControl403ButBadBodiesAre400First) {
  MeshAdminContext relay_only = *state.mesh;
  relay_only.server_handles->control_store.reset();
  relay_only.server_handles->control_hub.reset();
  struct Case {
    std::string_view method;
    std::string_view target;
    std::string body;
    unsigned no_mesh;
    unsigned relay_only;
  };
  const Case cases[] = {
      {"GET", "/api/v1/mesh/nodes", "", 503, 403},
      {"GET", "/api/v1/mesh/tokens", "", 503, 403},
      {"POST", "/api/v1/mesh/tokens/jc_abc/revoke", "", 503, 403},
      {"POST", "/api/v1/mesh/nodes/ab/disable", "", 503, 403},
      {"POST", "/api/v1/mesh/nodes/ab/remove", "", 503, 403},
      {"POST", "/api/v1/mesh/nodes/ab/rename", R"({"node_name":"x"})", 503, 403},
      {"POST", "/api/v1/mesh/nodes/ab/disable", "[]", 400, 400},
      {"POST", "/api/v1/mesh/tokens/jc_abc/revoke", " ", 400, 400},
  };
  // Saved before the loop resets state.mesh, then restored so the final bad-body check runs with
  // full control.
  auto with_mesh = state.mesh;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    state.mesh.reset();
    auto r = request(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.no_mesh);
    // Only the 503 answers carry the fixed "mesh is not enabled" message; the 400 cases report the
    // parse error instead.
    if (c.no_mesh == 503) {
      EXPECT_EQ(message_of(r), "mesh is not enabled");
    }
    state.mesh = relay_only;
    EXPECT_EQ(request(c.method, c.target, c.body).status, c.relay_only);
  }
  state.mesh = with_mesh;
  // The parse error names the request type it failed to decode, here for a JSON array where an
  // object is expected.
  auto bad = request("POST", "/api/v1/mesh/nodes/ab/disable", "[]");
  EXPECT_TRUE(message_of(bad).starts_with("invalid JSON body: ")) << message_of(bad);
  EXPECT_NE(message_of(bad).find("struct DisableNodeRequest"), std::string::npos);
}

// Listings sort by short id. A presence entry overrides online and last_seen_unix, so alpha shows
// 5000 while beta, with no entry, shows 1000. The short form omits node_id.
TEST_F(MeshRoutes, NodeListingWithPresenceAndFullIds) {
  EXPECT_EQ(request("GET", "/api/v1/mesh/nodes").body, R"({"ok":true,"data":{"nodes":[]}})");
  NodeId a = join(1, "alpha");
  NodeId b = join(2, "beta");
  hub->presence.nodes = {{a, true, 5000, 3}};
  auto nodes = data_of(request("GET", "/api/v1/mesh/nodes"))["nodes"];
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_LT(nodes[0]["node_id_short"].get<std::string>(), nodes[1]["node_id_short"].get<std::string>());
  for (const auto& n : nodes) {
    EXPECT_FALSE(n.contains("node_id"));
    bool is_a = n["node_name"] == "alpha";
    EXPECT_EQ(n["online"], is_a);
    EXPECT_EQ(n["last_seen_unix"], is_a ? 5000 : 1000);
    EXPECT_EQ(n["disabled"], false);
  }
  // An unrelated query parameter does not stop full=true, which inserts the full node_id right
  // after node_id_short.
  auto raw = request("GET", "/api/v1/mesh/nodes?x=1&full=true").body;
  EXPECT_NE(raw.find(R"("node_id_short":")" + hex(a).substr(0, 8) + R"(","node_id":")" + hex(a) + R"(","node_name")"),
            std::string::npos);
  (void)b;
}

// Each change a listing shows, made between two listings, is in the second one: a listing is
// answered as one written afresh would be, in both forms.
TEST_F(MeshRoutes, NodeListingShowsEveryChangeInTheNextListing) {
  // Zeroed here and filled in by the join steps; later steps read them, so the steps must run in
  // the listed order.
  NodeId a{};
  NodeId b{};
  struct Step {
    std::string_view change;
    std::function<void()> apply;
    std::function<void(const nlohmann::json& nodes)> check;
  };
  // Returns the node with that name, or records a failure and returns an empty object so the
  // check's comparisons fail rather than crash.
  auto named = [](const nlohmann::json& nodes, std::string_view name) {
    for (const auto& n : nodes) {
      if (n["node_name"] == name) return n;
    }
    ADD_FAILURE() << "no node " << name;
    return nlohmann::json{};
  };
  // Every step changes one thing a listing shows: joins, presence, disable, rename, a resume that
  // rewrites capabilities and last_seen, and removal. The removal targets beta, which the disable
  // step already turned off.
  const Step steps[] = {
      {"nothing joined", [] {}, [](const nlohmann::json& nodes) { EXPECT_TRUE(nodes.empty()); }},
      {"a first join", [&] { a = join(1, "alpha"); }, [](const nlohmann::json& nodes) { EXPECT_EQ(nodes.size(), 1u); }},
      {"a second join", [&] { b = join(2, "beta"); }, [](const nlohmann::json& nodes) { EXPECT_EQ(nodes.size(), 2u); }},
      {"a session attached", [&] { hub->presence.nodes = {{a, true, 5000, 0}}; },
       [&](const nlohmann::json& nodes) {
         EXPECT_EQ(named(nodes, "alpha")["online"], true);
         EXPECT_EQ(named(nodes, "alpha")["last_seen_unix"], 5000);
       }},
      {"a heartbeat", [&] { hub->presence.nodes = {{a, true, 6000, 0}}; },
       [&](const nlohmann::json& nodes) { EXPECT_EQ(named(nodes, "alpha")["last_seen_unix"], 6000); }},
      {"the session gone", [&] { hub->presence.nodes = {{a, false, 6000, 0}}; },
       [&](const nlohmann::json& nodes) { EXPECT_EQ(named(nodes, "alpha")["online"], false); }},
      {"a disable", [&] { ASSERT_EQ(request("POST", "/api/v1/mesh/nodes/" + hex(b) + "/disable").status, 200u); },
       [&](const nlohmann::json& nodes) { EXPECT_EQ(named(nodes, "beta")["disabled"], true); }},
      {"a rename",
       [&] {
         auto r = request("POST", "/api/v1/mesh/nodes/" + hex(a) + "/rename", R"({"node_name":"gamma"})");
         ASSERT_EQ(r.status, 200u) << r.body;
       },
       [&](const nlohmann::json& nodes) { EXPECT_EQ(named(nodes, "gamma")["node_id_short"], hex(a).substr(0, 8)); }},
      {"a resume with new capabilities",
       [&] {
         auto node = opened.store->get_node(a);
         ASSERT_TRUE(node && *node);
         store::ResumeUpdate update;
         update.wireguard_public_key = (*node)->wireguard_public_key;
         update.capabilities = {"direct_path_v1"};
         update.now = 7000;
         ASSERT_TRUE(opened.store->apply_resume_update(a, update));
       },
       [&](const nlohmann::json& nodes) {
         EXPECT_EQ(named(nodes, "gamma")["capabilities"], nlohmann::json::array({"direct_path_v1"}));
         EXPECT_EQ(named(nodes, "gamma")["last_seen_unix"], 7000);
       }},
      {"a removal", [&] { ASSERT_EQ(request("POST", "/api/v1/mesh/nodes/" + hex(b) + "/remove").status, 200u); },
       [](const nlohmann::json& nodes) { EXPECT_EQ(nodes.size(), 1u); }},
  };
  // The listing as a server that has kept nothing answers it.
  auto afresh = [&](std::string_view target) {
    auto kept = state.node_listings;
    // A fresh empty cache forces the listing to be built from the store, and restoring the kept
    // cache afterwards leaves later requests on the cached path.
    state.node_listings = std::make_shared<NodeListingCache>();
    std::string body = request("GET", target).body;
    state.node_listings = kept;
    return body;
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply();
    for (std::string_view target : {"/api/v1/mesh/nodes", "/api/v1/mesh/nodes?full=true"}) {
      SCOPED_TRACE(target);
      const std::string listed = request("GET", target).body;
      // The cached answer must match a freshly built one byte for byte, and asking again must not
      // change it.
      EXPECT_EQ(listed, afresh(target));
      EXPECT_EQ(request("GET", target).body, listed);
      // The stored body is wrapped in a synthetic 200 response only so data_of can parse it.
      step.check(data_of(AdminResponse{200, kContentTypeJson, listed, nullptr, false})["nodes"]);
    }
  }
}

// Resolution trims surrounding spaces, ignores hex case, and accepts any prefix that matches
// exactly one stored id.
TEST_F(MeshRoutes, NodeReferencesResolveByUniquePrefix) {
  std::vector<NodeId> ids;
  for (std::uint8_t seed = 1; seed <= 20; ++seed) ids.push_back(join(seed, "n" + std::to_string(seed)));
  auto& s = *opened.store;
  std::string a = hex(ids[0]);
  std::string upper = " " + a.substr(0, 10) + " ";
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(resolve_node_ref(s, upper), ids[0]);
  EXPECT_EQ(resolve_node_ref(s, a), ids[0]);
  // Twenty ids share some first digit.
  std::string shared;
  // Twenty ids over sixteen possible first hex digits must repeat a digit, so this search always
  // finds a one-digit prefix shared by at least two ids.
  for (std::size_t i = 0; i < ids.size() && shared.empty(); ++i) {
    for (std::size_t j = i + 1; j < ids.size(); ++j) {
      if (hex(ids[i])[0] == hex(ids[j])[0]) shared = hex(ids[i]).substr(0, 1);
    }
  }
  struct Case {
    std::string ref;
    std::string message;
  };
  // Non-hex and blank references fail validation before lookup; the shared digit matches several
  // ids; the all-zero id is expected to match none.
  const Case cases[] = {{"g", "node id must be a non-empty hex prefix"},
                        {"  ", "node id must be a non-empty hex prefix"},
                        {shared, "node id prefix is ambiguous"},
                        {std::string(64, '0'), "node not found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = resolve_node_ref(s, c.ref);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A four-digit prefix among twenty ids may or may not be unique, so either success or the
  // ambiguity message is accepted.
  auto over_http = request("POST", "/api/v1/mesh/nodes/" + a.substr(0, 4) + "/disable");
  EXPECT_TRUE(over_http.status == 200 || message_of(over_http) == "node id prefix is ambiguous");
  // Over HTTP an ambiguous prefix maps to 409.
  EXPECT_EQ(request("POST", "/api/v1/mesh/nodes/" + shared + "/disable").status, 409u);
}

// One disable without a body stores the default reason "disabled by admin", raises the peer map
// epoch by one, evicts the node once, broadcasts the new epoch once, and writes one audit line
// whose target is the 8-digit short id.
TEST_F(MeshRoutes, DisableStoresTheReasonEvictsAndBroadcastsTheNewEpochs) {
  NodeId a = join(1, "alpha");
  auto before = *opened.store->read_epochs();
  trovane::testing::CapturedLog log;
  auto r = request("POST", "/api/v1/mesh/nodes/" + hex(a) + "/disable");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto d = data_of(r);
  EXPECT_EQ(r.body.find(R"({"ok":true,"data":{"node_id":")"), 0u);
  EXPECT_EQ(d["control_converged"], true);
  EXPECT_EQ(d["relay_convergence"], "bounded_delay");
  EXPECT_EQ(d["peer_map_epoch"], before.last_peer_map_epoch + 1);
  auto node = *opened.store->get_node(a);
  EXPECT_EQ(node->disabled_reason, "disabled by admin");
  ASSERT_EQ(hub->evicted.size(), 1u);
  EXPECT_EQ(hub->evicted[0], a);
  ASSERT_EQ(hub->broadcasts.size(), 1u);
  EXPECT_EQ(hub->broadcasts[0].last_peer_map_epoch, before.last_peer_map_epoch + 1);
  auto lines = audits(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["target"], hex(a).substr(0, 8));
  EXPECT_EQ(lines[0]["result"], "ok");

  NodeId b = join(2, "beta");
  // An explicit empty reason is stored as empty rather than replaced by the default.
  request("POST", "/api/v1/mesh/nodes/" + hex(b) + "/disable", R"({"reason":""})");
  EXPECT_EQ((*opened.store->get_node(b))->disabled_reason, "");
  // Unknown body fields are rejected with 400 and the field named in the message.
  auto extra = request("POST", "/api/v1/mesh/nodes/" + hex(b) + "/disable", R"({"reason":"x","more":1})");
  EXPECT_EQ(extra.status, 400u);
  EXPECT_TRUE(message_of(extra).starts_with("invalid JSON body: unknown field `more`")) << message_of(extra);
}

// Eight disables are spawned straight onto the runtime with plan_admin_request and
// run_admin_route, bypassing HTTP, so they run concurrently. The epoch must rise by exactly eight,
// one per request, with no lost or doubled increments.
TEST_F(MeshRoutes, ParallelDisablesRaiseTheEpochOncePerRequest) {
  std::vector<NodeId> ids;
  for (std::uint8_t seed = 1; seed <= 8; ++seed) ids.push_back(join(seed, "n" + std::to_string(seed)));
  auto before = *opened.store->read_epochs();
  std::vector<std::future<AdminResponse>> pending;
  for (const auto& id : ids) {
    RequestHead head{"POST", "", std::string_view(bearer)};
    std::string target = "/api/v1/mesh/nodes/" + hex(id) + "/disable";
    head.target = target;
    auto plan = plan_admin_request(head, state, "127.0.0.1");
    pending.push_back(asio::co_spawn(rt.executor(), run_admin_route(std::move(plan), "", state), asio::use_future));
  }
  for (auto& p : pending) EXPECT_EQ(p.get().status, 200u);
  EXPECT_EQ(opened.store->read_epochs()->last_peer_map_epoch, before.last_peer_map_epoch + ids.size());
  ASSERT_EQ(hub->broadcasts.size(), ids.size());
  // Each request broadcasts its own epoch once. The broadcasts leave the mutation lock, so two of
  // them may reach the hub in either order (a session writes only the newest pair it holds).
  std::vector<std::uint64_t> epochs;
  // Sorted, the eight epochs must be the consecutive run before+1 through before+8, so each
  // request broadcast a distinct epoch.
  for (const auto& b : hub->broadcasts) epochs.push_back(b.last_peer_map_epoch);
  std::sort(epochs.begin(), epochs.end());
  for (std::size_t i = 0; i < epochs.size(); ++i) EXPECT_EQ(epochs[i], before.last_peer_map_epoch + 1 + i);
}

// failing_builds = 1 makes the first snapshot build fail. The disable still commits and evicts,
// but answers 500 with no broadcast, and a retry sleeping on the fake clock later broadcasts the
// store's current epochs.
TEST_F(MeshRoutes, CommittedDisableWhoseRebuildFailsSaysSoAndBroadcastsOnRetry) {
  NodeId a = join(1, "alpha");
  hub->failing_builds = 1;
  auto r = request("POST", "/api/v1/mesh/nodes/" + hex(a) + "/disable");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(message_of(r),
            "peer map snapshot build failed: signing key unavailable; the change is committed and its broadcast is "
            "retried");
  EXPECT_FALSE((*opened.store->get_node(a))->active());
  EXPECT_EQ(hub->evicted.size(), 1u);
  EXPECT_TRUE(hub->broadcasts.empty());
  // Waiting for the retry to register its sleep first is required; advancing the clock earlier
  // would not wake it.
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(1s);
  ASSERT_TRUE(testing::eventually([&] {
    // The retry runs on the runtime, so broadcasts is read under the hub's mutex.
    std::lock_guard lock(hub->mutex);
    return hub->broadcasts.size() == 1;
  }));
  EXPECT_EQ(hub->broadcasts[0], *opened.store->read_epochs());
}

TEST_F(MeshRoutes, RemoveLogsTheTrimmedReasonAndSkipsTheBroadcastForADisabledNode) {
  NodeId a = join(1, "alpha");
  NodeId b = join(2, "beta");
  trovane::testing::CapturedLog log;
  // The reason is trimmed before logging: "  retired " becomes "retired".
  auto r = request("POST", "/api/v1/mesh/nodes/" + hex(a) + "/remove", R"({"reason":"  retired "})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(data_of(r)["released_node_name"], "alpha");
  // rfind with position 0 tests a prefix: the released address lies in 100.64.0.
  EXPECT_EQ(data_of(r)["released_mesh_ip"].get<std::string>().rfind("100.64.0.", 0), 0u);
  EXPECT_EQ(hub->broadcasts.size(), 1u);
  request("POST", "/api/v1/mesh/nodes/" + hex(b) + "/disable");
  auto epochs = *opened.store->read_epochs();
  auto removed = request("POST", "/api/v1/mesh/nodes/" + hex(b) + "/remove", R"({"reason":"  "})");
  // Removing an already disabled node raises no epoch: the answer repeats the current one and the
  // hub gets no broadcast.
  EXPECT_EQ(data_of(removed)["peer_map_epoch"], epochs.last_peer_map_epoch);
  EXPECT_EQ(hub->broadcasts.size(), 2u);  // the disable's, none for the removal
  // Three evictions: the removal of alpha, the disable of beta, and the removal of beta.
  EXPECT_EQ(hub->evicted.size(), 3u);
  auto lines = audits(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["reason"], "retired");
  // A whitespace-only reason trims to empty and falls back to "removed by admin", unlike disable,
  // which keeps an explicit empty reason.
  EXPECT_EQ(lines[2]["reason"], "removed by admin");
  // Removing a node already gone is 404 and still audited, with the default reason since no body
  // is sent.
  auto gone = request("POST", "/api/v1/mesh/nodes/" + hex(a) + "/remove");
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(audits(log).back()["reason"], "removed by admin");
}

TEST_F(MeshRoutes, RenameTable) {
  NodeId a = join(1, "alpha");
  join(2, "beta");
  // Naming gamma in the fake ACL makes that name unavailable; the listed places are joined with ",
  // " in the error message.
  hub->acl_references["gamma"] = {"group ops", "rule 1 to"};
  const std::string path = "/api/v1/mesh/nodes/" + hex(a) + "/rename";
  struct Case {
    std::string body;
    unsigned status;
    std::string code;
  };
  // Uppercase, a leading hyphen, a 64-character name and a missing field are 400. A name held by
  // another node, or referenced by the ACL, is 409 with its own code.
  const Case cases[] = {
      {R"({"node_name":"Upper"})", 400, "bad_request"},
      {R"({"node_name":"-edge"})", 400, "bad_request"},
      {R"({"node_name":")" + std::string(64, 'a') + R"("})", 400, "bad_request"},
      {R"({})", 400, "bad_request"},
      {R"({"node_name":"beta"})", 409, "mesh_node_name_taken"},
      {R"({"node_name":"gamma"})", 409, "mesh_node_name_acl_referenced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = request("POST", path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["code"], c.code);
  }
  EXPECT_EQ(message_of(request("POST", path, R"({"node_name":"gamma"})")),
            "node_name `gamma` is referenced by the active ACL policy at group ops, rule 1 to; remove the reference "
            "and restart control, then rename");

  // Renaming to the current name reports changed=false, keeps the epoch, and returns before any
  // ACL lookup or broadcast.
  hub->acl_lookups = 0;
  auto epoch = opened.store->read_epochs()->last_peer_map_epoch;
  auto same = request("POST", path, R"({"node_name":"alpha"})");
  ASSERT_EQ(same.status, 200u);
  EXPECT_EQ(data_of(same)["changed"], false);
  EXPECT_EQ(data_of(same)["peer_map_epoch"], epoch);
  EXPECT_EQ(hub->acl_lookups, 0u);
  EXPECT_EQ(hub->broadcasts.size(), 1u);

  // A real rename raises the epoch by one and broadcasts it, but evicts no session.
  auto renamed = request("POST", path, R"({"node_name":"delta"})");
  ASSERT_EQ(renamed.status, 200u);
  EXPECT_EQ(renamed.body.substr(renamed.body.find("\"old_node_name\"")),
            R"("old_node_name":"alpha","node_name":"delta","changed":true,"peer_map_epoch":)" +
                std::to_string(epoch + 1) + "}}");
  EXPECT_TRUE(hub->evicted.empty());
}

// The second revoke, ten seconds later with another reason, returns exactly the first answer: the
// original time and the default reason "revoked" are kept.
TEST_F(MeshRoutes, RevokeIsIdempotentWithTheDefaultReason) {
  store::JoinTokenSpecRecord spec;
  spec.token_id = "jc_one";
  spec.token_hash = store::hash_join_token("one");
  spec.created_by = "admin-token:x";
  spec.max_uses = 1;
  spec.expires_at_unix_seconds = 2'000'000'000;
  spec.bind_roles = {"edge"};
  ASSERT_TRUE(opened.store->insert_join_token_spec(spec));
  trovane::testing::CapturedLog log;
  auto first = request("POST", "/api/v1/mesh/tokens/jc_one/revoke");
  ASSERT_EQ(first.status, 200u) << first.body;
  const std::string now = std::to_string(clock->unix_seconds());
  EXPECT_EQ(first.body, R"({"ok":true,"data":{"token_id":"jc_one","revoked_at_unix_seconds":)" + now +
                            R"(,"revoked_reason":"revoked"}})");
  clock->advance(10s);
  auto second = request("POST", "/api/v1/mesh/tokens/jc_one/revoke", R"({"reason":"other"})");
  EXPECT_EQ(second.body, first.body);
  auto unknown = request("POST", "/api/v1/mesh/tokens/jc_nope/revoke", "{}");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(message_of(unknown), "dynamic join token `jc_nope` not found");
  auto lines = audits(log);
  // Three lines: both revokes of jc_one and the failed one for jc_nope.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2]["target"], "jc_nope");
  EXPECT_EQ(lines[2]["status"], 404);
  auto listed = data_of(request("GET", "/api/v1/mesh/tokens"))["tokens"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["revoked_reason"], "revoked");
  EXPECT_EQ(listed[0]["use_count"], 0);
}

TEST_F(MeshRoutes, RevokeOfACorruptStoredRecordIsAnInternalError) {
  // The record is written through a raw transaction, so the store's record validation is skipped
  // and the bad value reaches disk.
  edit([](store::Txn& txn) {
    store::JoinTokenSpecRecord spec;
    spec.token_id = "jc_bad";
    spec.token_hash = store::hash_join_token("bad");
    spec.created_by = "x";
    spec.max_uses = 0;  // breaks a record rule
    spec.bind_roles = {"edge"};
    (void)txn.put(store::Table::JoinTokenSpecs, "jc_bad", *store::encode_join_token_spec_record(spec));
  });
  auto r = request("POST", "/api/v1/mesh/tokens/jc_bad/revoke");
  EXPECT_EQ(r.status, 500u);
  // Reading the invalid record back is reported as state corruption with a 500, not as a client
  // error.
  EXPECT_EQ(message_of(r), "state corrupted: stored join token `jc_bad` is invalid: max_uses must be >= 1 when present");
}

// Below 80 nodes there is no limit warning, from 80 through 100 the "near" warning, and above 100
// the "exceeded" warning.
TEST_F(MeshRoutes, MeshStatusThresholdsAndBlocks) {
  struct Case {
    int nodes;
    std::string_view warning;
  };
  const Case cases[] = {{79, ""}, {80, "mesh.control.node_limit_near"}, {100, "mesh.control.node_limit_near"},
                        {101, "mesh.control.node_limit_exceeded"}};
  int joined = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodes);
    // joined carries across cases, so each case joins only the difference; seeds run 1 through 101
    // and fit in uint8_t.
    for (; joined < c.nodes; ++joined) join(static_cast<std::uint8_t>(joined + 1), "n" + std::to_string(joined));
    auto doc = build_mesh_status(*state.mesh, *clock);
    ASSERT_TRUE(doc);
    std::string codes;
    for (const auto& w : doc->warnings) codes += w.code + ";";
    // The node_limit substring appears exactly when a warning is expected, and the expected code
    // must be the one present.
    EXPECT_EQ(codes.find("node_limit") != std::string::npos, !c.warning.empty()) << codes;
    if (!c.warning.empty()) {
      EXPECT_NE(codes.find(c.warning), std::string::npos) << codes;
    }
  }
}

}  // namespace
}  // namespace trovane::admin::server
