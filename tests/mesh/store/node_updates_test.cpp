/*
 * Tests how the store updates existing nodes: resume updates, disable, remove and rename. Each
 * test checks the returned result, the stored record and the epoch counters, both live and after
 * f.reopen(), which returns the reopened store's epochs. plus_one gives the counters after one
 * committed peer-map change. Refusals must leave the epochs and records as they were. The last
 * group damages index tables in a raw database and checks that remove and rename refuse the change
 * without writing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "mesh/store/store_support.hpp"

namespace trovane::mesh::store {
namespace {

using namespace testing;

// One change raises the peer map epoch and the snapshot batch id and keeps the ACL epoch. For
// example, {4, 2, 7} becomes {5, 2, 8}.
StoreEpochs plus_one(StoreEpochs e) {
  return {e.last_peer_map_epoch + 1, e.last_acl_policy_epoch, e.last_snapshot_batch_id + 1};
}

// Repeats the stored key and capabilities with no role transition, so only the time differs from
// the stored node.
ResumeUpdate unchanged_resume(const NodeRecord& node, std::uint64_t now) {
  return ResumeUpdate{node.wireguard_public_key, node.capabilities, std::nullopt, now};
}

TEST(ResumeUpdate, NoChangeWritesNothing) {
  StoreFixture f;
  ASSERT_TRUE(f.join(1, "node-a"));
  auto stored = f.node(1);
  auto before = *f.store().read_epochs();
  auto update = unchanged_resume(stored, 5000);
  // A transition from the stored roles to the same list also counts as no change.
  update.role_transition = RoleTransition{stored.roles, stored.roles};
  auto r = f.store().apply_resume_update(test_node(1).id, update);
  ASSERT_TRUE(r) << r.error().message();
  // Even last_seen_unix stays at its old value: a resume with nothing changed commits nothing at
  // all.
  EXPECT_EQ(r->node, stored);
  EXPECT_EQ(r->epochs, before);
  EXPECT_EQ(f.node(1).last_seen_unix, stored.last_seen_unix);
  EXPECT_EQ(f.reopen(), before);
}

TEST(ResumeUpdate, ChangesBumpAndKeepIdentity) {
  struct Case {
    std::string name;
    std::function<void(ResumeUpdate&, const NodeRecord&)> change;
    std::function<void(const NodeRecord&)> check;
  };
  // Each case changes one thing and expects exactly one bump, with mesh_ip and first_seen_unix
  // kept.
  const Case cases[] = {
      {"new WireGuard key", [](auto& u, auto&) { u.wireguard_public_key = wg_key(0x77); },
       [](const NodeRecord& n) {
         EXPECT_EQ(n.wireguard_public_key, wg_key(0x77));
         // A new WireGuard key sets key_epoch to 1 and leaves the gateway's route untouched.
         EXPECT_EQ(n.key_epoch, 1u);
         EXPECT_EQ(n.advertised_routes, std::vector<std::string>{"10.5.0.0/16"});
       }},
      {"new capability", [](auto& u, auto&) { u.capabilities.push_back("alpha"); },
       [](const NodeRecord& n) {
         // The stored capabilities come back sorted, with "alpha" ahead of the joined ones.
         EXPECT_EQ(n.capabilities, (std::vector<std::string>{"alpha", "direct", "relay-udp"}));
       }},
      // Lists are compared as given, so another order is a change; the stored list stays
      // sorted without repeats.
      {"capabilities in another order, repeated",
       [](auto& u, auto&) {
         // From {direct, relay-udp} this builds {relay-udp, direct, relay-udp}. That differs from
         // the stored list, so it counts as a change, yet it is stored as {direct, relay-udp}.
         std::reverse(u.capabilities.begin(), u.capabilities.end());
         u.capabilities.push_back(u.capabilities.front());
       },
       [](const NodeRecord& n) {
         EXPECT_EQ(n.capabilities, (std::vector<std::string>{"direct", "relay-udp"}));
       }},
      {"role change",
       [](auto& u, const NodeRecord& n) { u.role_transition = RoleTransition{n.roles, {"edge"}}; },
       [](const NodeRecord& n) {
         // Dropping gateway clears the advertised routes and also sets key_epoch to 1.
         EXPECT_EQ(n.roles, std::vector<std::string>{"edge"});
         EXPECT_TRUE(n.advertised_routes.empty());
         EXPECT_EQ(n.key_epoch, 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    // Joins node 1 with roles edge and gateway, one route and first seen at 100, so
    // first_seen_unix can be checked as kept.
    ASSERT_TRUE(f.join(1, "node-a", {"edge", "gateway"}, {"10.5.0.0/16"}, "gw", 100));
    auto stored = f.node(1);
    auto before = *f.store().read_epochs();
    auto update = unchanged_resume(stored, 900);
    c.change(update, stored);
    auto r = f.store().apply_resume_update(test_node(1).id, update);
    ASSERT_TRUE(r) << r.error().message();
    // Every accepted change bumps the counters exactly once, and the ACL epoch never moves.
    EXPECT_EQ(r->epochs, plus_one(before));
    EXPECT_EQ(r->node.last_seen_unix, 900u);
    EXPECT_EQ(r->node.mesh_ip, stored.mesh_ip);
    EXPECT_EQ(r->node.first_seen_unix, 100u);
    c.check(r->node);
    EXPECT_EQ(f.node(1), r->node);
    EXPECT_EQ(f.reopen(), plus_one(before));
  }
}

TEST(ResumeUpdate, Refusals) {
  StoreFixture f;
  // Node 1 is a gateway with no routes, and node 2 is disabled before any resume, giving the
  // "disabled" case its target.
  ASSERT_TRUE(f.join(1, "node-a", {"edge", "gateway"}, {}, "gw"));
  ASSERT_TRUE(f.join(2, "node-b"));
  ASSERT_TRUE(f.store().disable_node(test_node(2).id, "off", 10));
  auto stored = f.node(1);
  auto before = *f.store().read_epochs();
  struct Case {
    std::string name;
    NodeId id;
    std::function<void(ResumeUpdate&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"stale roles in another order", test_node(1).id,
       [](auto& u) { u.role_transition = RoleTransition{{"gateway", "edge"}, {"edge"}}; },
       "role transition was classified against stale roles; reconnect and retry"},
      {"disabled", test_node(2).id, [](auto&) {}, "node is disabled (\u00a76.5.6)"},
      {"unknown", test_node(3).id, [](auto&) {},
       "node " + node_id_short_hex(test_node(3).id) + " not found"},
      {"repeated role", test_node(1).id,
       [](auto& u) { u.role_transition = RoleTransition{{"edge", "gateway"}, {"edge", "edge"}}; },
       "node record refused: node " + node_id_short_hex(test_node(1).id) +
           " has duplicate role `edge`"},
      {"bad key", test_node(1).id, [](auto& u) { u.wireguard_public_key = "xyz"; },
       "node record refused: node " + node_id_short_hex(test_node(1).id) +
           " has invalid wireguard_public_key"},
  };
  // All cases share one fixture, since a refusal writes nothing, and the epoch checks after the
  // loop confirm it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto update = unchanged_resume(stored, 50);
    c.change(update);
    auto r = f.store().apply_resume_update(c.id, update);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(*f.store().read_epochs(), before);
  EXPECT_EQ(f.reopen(), before);
}

// Disabling an already disabled node still bumps once and replaces the time and reason.
TEST(DisableNode, EveryDisableBumpsAndKeepsTheLatestReason) {
  StoreFixture f;
  ASSERT_TRUE(f.join(1, "node-a"));
  auto e0 = *f.store().read_epochs();
  auto e1 = f.store().disable_node(test_node(1).id, "first", 10);
  ASSERT_TRUE(e1);
  EXPECT_EQ(*e1, plus_one(e0));
  auto e2 = f.store().disable_node(test_node(1).id, "second", 20);
  EXPECT_EQ(*e2, plus_one(*e1));
  auto node = f.node(1);
  EXPECT_EQ(node.allocation_state, AllocationState::Disabled);
  EXPECT_EQ(node.disabled_at_unix, 20u);
  EXPECT_EQ(node.disabled_reason, "second");
  // An unknown id is refused with the same not-found text that resume uses.
  EXPECT_EQ(f.store().disable_node(test_node(4).id, "x", 1).error().message(),
            "node " + node_id_short_hex(test_node(4).id) + " not found");
  EXPECT_EQ(f.reopen(), *e2);
}

TEST(RemoveNode, FreesNameAndAddressAndKeepsTokenCounts) {
  StoreFixture f;
  auto a = f.join(1, "node-a");
  ASSERT_TRUE(a);
  ASSERT_TRUE(f.join(2, "node-b"));
  auto e0 = *f.store().read_epochs();
  auto removed = f.store().remove_node(test_node(1).id);
  ASSERT_TRUE(removed) << removed.error().message();
  // Removing an allocated node changes the peer map and bumps the counters once.
  EXPECT_TRUE(removed->peer_map_changed);
  EXPECT_EQ(removed->node_name, "node-a");
  EXPECT_EQ(removed->mesh_ip, a->node.mesh_ip);
  EXPECT_EQ(removed->epochs, plus_one(e0));
  EXPECT_FALSE(*f.store().get_node(test_node(1).id));
  // The token's use is never given back; only the id leaves the list, in the open store as much
  // as after a restart.
  auto usage = f.join(3, "node-a");
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_EQ(usage->usage.use_count, 3u);
  EXPECT_EQ(usage->usage.used_by_node_ids, (std::vector<NodeId>{test_node(2).id, test_node(3).id}));
  f.reopen();
  // After the restart, node 3 joins again: the count rises to 4, but its id is not listed twice.
  usage = f.join(3, "node-a");
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_EQ(usage->usage.use_count, 4u);
  EXPECT_EQ(usage->usage.used_by_node_ids, (std::vector<NodeId>{test_node(2).id, test_node(3).id}));

  // Removing a disabled node leaves the peer map alone, so the epochs stay at e1.
  ASSERT_TRUE(f.store().disable_node(test_node(2).id, "off", 5));
  auto e1 = *f.store().read_epochs();
  auto disabled = f.store().remove_node(test_node(2).id);
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->peer_map_changed);
  EXPECT_EQ(disabled->allocation_state, AllocationState::Disabled);
  EXPECT_EQ(disabled->epochs, e1);
  // A second remove of the same node finds nothing.
  EXPECT_EQ(f.store().remove_node(test_node(2).id).error().message(),
            "node " + node_id_short_hex(test_node(2).id) + " not found");
  EXPECT_EQ(f.reopen(), e1);
}

// The scan at open refuses such stores, so these run on the raw database, as a store damaged
// while open would be.
TEST(NodeUpdates, RefuseInconsistentIndexes) {
  auto a = test_node(1), b = test_node(2);
  struct Case {
    std::string name;
    // damage receives node A's 4-byte IpIndex key, and rename chooses which operation must refuse.
    std::function<void(Txn&, const std::string& ip_key_a)> damage;
    bool rename;  // else remove
    std::string error;
  };
  const std::string pa = node_id_short_hex(a.id), pb = node_id_short_hex(b.id);
  const Case cases[] = {
      {"ip entry missing", [](Txn& t, auto& k) { ASSERT_TRUE(*t.del(Table::IpIndex, k)); }, false,
       "ip_index missing for {} during node remove"},
      {"ip entry short", [](Txn& t, auto& k) { ASSERT_TRUE(t.put(Table::IpIndex, k, std::string(16, 'x'))); },
       false, "ip_index value must be 32 bytes, got 16"},
      {"ip entry of another node",
       [&](Txn& t, auto& k) { ASSERT_TRUE(t.put(Table::IpIndex, k, bytes_of(b.id))); }, false,
       "ip_index for {} points to " + pb + ", expected " + pa + " during node remove"},
      {"name entry missing", [](Txn& t, auto&) { ASSERT_TRUE(*t.del(Table::NameIndex, "node-a")); },
       false, "name_index missing for `node-a` during node remove"},
      {"name entry of another node",
       [&](Txn& t, auto&) { ASSERT_TRUE(t.put(Table::NameIndex, "node-a", bytes_of(b.id))); }, false,
       "name_index for `node-a` points to " + pb + ", expected " + pa + " during node remove"},
      {"rename, name entry missing",
       [](Txn& t, auto&) { ASSERT_TRUE(*t.del(Table::NameIndex, "node-a")); }, true,
       "name_index missing for previous node_name `node-a` during rename"},
      {"rename, name entry of another node",
       [&](Txn& t, auto&) { ASSERT_TRUE(t.put(Table::NameIndex, "node-a", bytes_of(b.id))); }, true,
       "name_index for previous node_name `node-a` points to " + pb + ", expected " + pa},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    ASSERT_TRUE(f.join(1, "node-a"));
    ASSERT_TRUE(f.join(2, "node-b"));
    std::uint32_t mesh_ip = f.node(1).mesh_ip;
    f.close();
    edit_raw(f.path(), [&](Txn& txn) { c.damage(txn, encode_u32_be(mesh_ip)); });
    auto db = Database::open(f.path());
    ASSERT_TRUE(db);
    // Opening the tables on the bare database lets a ControlStore be built over the damaged file
    // without the scan that open_control_store runs.
    ASSERT_TRUE((*db)->write([&](Txn& txn) -> std::expected<void, ControlStoreError> {
      if (auto ok = (*db)->open_tables(txn); !ok) return ok;
      return txn.commit();
    }));
    ControlStore raw(*db, control_identity().id);
    auto before = *raw.read_epochs();
    std::string message = c.rename ? raw.rename_node(a.id, "node-z").error().message()
                                   : raw.remove_node(a.id).error().message();
    std::string expected = c.error;
    // Only the first "{}" is replaced, with A's dotted address, and the texts hold at most one.
    if (auto at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, format_ipv4(mesh_ip));
    }
    // The raw store adds the "state corrupted: " prefix and names the operation in which the index
    // problem was found.
    EXPECT_EQ(message, "state corrupted: " + expected);
    // Nothing was written: the counters are unchanged and node A is still present.
    EXPECT_EQ(*raw.read_epochs(), before);
    EXPECT_TRUE(*raw.get_node(a.id));
  }
}

TEST(RenameNode, NameRulesAndCounters) {
  StoreFixture f;
  ASSERT_TRUE(f.join(1, "node-a"));
  ASSERT_TRUE(f.join(2, "node-b"));
  ASSERT_TRUE(f.store().disable_node(test_node(2).id, "off", 5));
  auto e0 = *f.store().read_epochs();

  // Renaming to the current name commits nothing and leaves the counters at e0.
  auto same = f.store().rename_node(test_node(1).id, "node-a");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->name_changed);
  EXPECT_EQ(same->epochs, e0);

  struct Refusal {
    std::string name;
    std::string error;
  };
  // "node-b" is refused although its holder is disabled. The other entries break the DNS-label
  // rule: empty, upper case, a leading hyphen and 64 characters.
  const Refusal refusals[] = {
      {"node-b", "node_name `node-b` already taken by a different NodeId (allocated or disabled, "
                 "\u00a76.5.4)"},
      {"", "node record refused: node_name `` must be a DNS-safe label: 1..=63 chars of "
           "[a-z0-9-], not starting or ending with '-'"},
      {"Upper", "node record refused: node_name `Upper` must be a DNS-safe label: 1..=63 chars "
                "of [a-z0-9-], not starting or ending with '-'"},
      {"-lead", "node record refused: node_name `-lead` must be a DNS-safe label: 1..=63 chars "
                "of [a-z0-9-], not starting or ending with '-'"},
      {std::string(64, 'a'), "node record refused: node_name `" + std::string(64, 'a') +
                                 "` must be a DNS-safe label: 1..=63 chars of [a-z0-9-], not "
                                 "starting or ending with '-'"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto result = f.store().rename_node(test_node(1).id, r.name);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), r.error);
  }
  EXPECT_EQ(*f.store().read_epochs(), e0);

  // Renaming an allocated node changes the peer map and bumps the counters once.
  auto active = f.store().rename_node(test_node(1).id, "node-x");
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->name_changed);
  EXPECT_TRUE(active->peer_map_changed);
  EXPECT_EQ(active->epochs, plus_one(e0));
  // The disabled node takes the name just freed. With no peer-map change, its rename leaves the
  // counters at plus_one(e0), where the first rename put them.
  auto disabled = f.store().rename_node(test_node(2).id, "node-a");
  ASSERT_TRUE(disabled) << disabled.error().message();
  EXPECT_TRUE(disabled->name_changed);
  EXPECT_FALSE(disabled->peer_map_changed);
  EXPECT_EQ(disabled->epochs, plus_one(e0));
  EXPECT_EQ(f.store().rename_node(test_node(9).id, "zz").error().message(),
            "node " + node_id_short_hex(test_node(9).id) + " not found");
  // After the restart the counters show a single bump in total.
  EXPECT_EQ(f.reopen(), plus_one(e0));
  EXPECT_EQ(f.node(2).node_name, "node-a");
  // The old name is free again.
  EXPECT_TRUE(f.join(3, "node-b"));
}

}  // namespace
}  // namespace trovane::mesh::store
