/*
 * Tests reads from the control store through StoreFixture. They cover the order of the node
 * listing, node lookups after a disable and a remove, damaged epoch metadata being refused the
 * same way by both read_epochs and first_join, and the refusals and listing of join token specs.
 * Each test builds its own fixture in a fresh temporary directory, so no two tests share a
 * database.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "mesh/store/store_support.hpp"

namespace trovane::mesh::store {
namespace {

using namespace testing;

// Builds a spec that insertion accepts: an id with the jc_ prefix and a suffix, the hash of the
// token text, a non-empty creator and the single role edge. Tests vary only the id and the token
// text.
JoinTokenSpecRecord spec(std::string id, std::string token) {
  JoinTokenSpecRecord s;
  s.token_id = std::move(id);
  s.token_hash = hash_join_token(token);
  s.created_by = "admin";
  s.bind_roles = {"edge"};
  return s;
}

TEST(StoreReads, NodesAreListedInIdOrderAndDisabledOnesIncluded) {
  StoreFixture f;
  // get_node returns an expected holding an optional: the outer * requires the read to succeed,
  // and the inner value is false because nothing has joined yet.
  EXPECT_FALSE(*f.store().get_node(test_node(1).id));
  // Node ids are hashes of the seeded keys, so join order tells nothing about id order; the
  // is_sorted check below tests the listing itself.
  for (std::uint8_t seed : {7, 3, 5}) ASSERT_TRUE(f.join(seed, fmt::format("node-{}", seed)));
  ASSERT_TRUE(f.store().disable_node(test_node(3).id, "off", 9));
  auto nodes = f.store().list_nodes();
  ASSERT_TRUE(nodes);
  // All three joined nodes are listed, including the one just disabled.
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_TRUE(std::is_sorted(nodes->begin(), nodes->end(),
                             [](const auto& a, const auto& b) { return a.node_id < b.node_id; }));
  auto disabled = f.store().get_node(test_node(3).id);
  ASSERT_TRUE(disabled && *disabled);
  EXPECT_EQ((*disabled)->allocation_state, AllocationState::Disabled);
  ASSERT_TRUE(f.store().remove_node(test_node(5).id));
  // After removal the read still succeeds but finds no node.
  EXPECT_FALSE(*f.store().get_node(test_node(5).id));
}

// Each case damages the metadata of a closed store, then checks that the epoch read and a join
// both report the same corruption text.
TEST(StoreReads, EpochCounterRule) {
  struct Case {
    std::string name;
    std::function<void(Txn&)> damage;
    std::string error;
  };
  const Case cases[] = {
      {"four-byte epoch",
       [](Txn& t) { ASSERT_TRUE(t.put(Table::Metadata, meta::kLastPeerMapEpoch, encode_u32_be(3))); },
       "state corrupted: metadata.last_peer_map_epoch is not u64 BE"},
      {"batch id missing",
       [](Txn& t) { ASSERT_TRUE(*t.del(Table::Metadata, meta::kLastSnapshotBatchId)); },
       "state corrupted: metadata.last_snapshot_batch_id missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    // edit_raw needs the store closed, so the fixture's handle is dropped first.
    f.close();
    edit_raw(f.path(), c.damage);
    auto db = Database::open(f.path());
    ASSERT_TRUE(db);
    // The ControlStore below is built directly on this database instead of through
    // open_control_store; this write only opens the tables and commits.
    ASSERT_TRUE((*db)->write([&](Txn& txn) -> std::expected<void, ControlStoreError> {
      if (auto ok = (*db)->open_tables(txn); !ok) return ok;
      return txn.commit();
    }));
    ControlStore raw(*db, control_identity().id);
    EXPECT_EQ(raw.read_epochs().error().message(), c.error);
    // A join reads the counters inside its own transaction and fails the same way.
    auto node = test_node(1);
    auto joined = raw.first_join(hash_join_token("t"), node.id, 1,
                                 StaticJoinTokenMap{{hash_join_token("t"), {}}},
                                 Ipv4Network{10u << 24, 24}, join_request(node, "node-a"));
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message(), c.error);
    EXPECT_FALSE(*raw.get_node(node.id));
  }
}

// Inserts two specs, checks three refusals against them, then checks that the listing holds only
// the two accepted specs.
TEST(JoinTokenAdministration, InsertChecksAndListing) {
  StoreFixture f;
  ASSERT_TRUE(f.store().insert_join_token_spec(spec("jc_b", "token-b")));
  ASSERT_TRUE(f.store().insert_join_token_spec(spec("jc_a", "token-a")));
  struct Case {
    JoinTokenSpecRecord spec;
    std::string error;
  };
  auto zero = spec("jc_z", "token-z");
  zero.max_uses = 0;
  const Case refusals[] = {
      {spec("jc_a", "token-new"), "dynamic join token `jc_a` already exists"},
      {spec("jc_c", "token-a"), "join token hash conflict for token hash prefix `" +
                                    hex_prefix(hash_join_token("token-a"), 4) + "`"},
      {zero, "join token spec invalid: max_uses must be >= 1 when present"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.error);
    auto r = f.store().insert_join_token_spec(c.spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto listed = f.store().list_join_token_specs();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // The listing is ordered by token_id: jc_a comes first although it was inserted after jc_b.
  EXPECT_EQ((*listed)[0].token_id, "jc_a");
  EXPECT_EQ((*listed)[1], spec("jc_b", "token-b"));
  // After two insertions and three refusals, the epochs read {1, 1, 1}.
  EXPECT_EQ(*f.store().read_epochs(), (StoreEpochs{1, 1, 1}));
  // reopen runs the open-time integrity scan over the inserted specs and fails the test if the
  // store is refused.
  f.reopen();
}

}  // namespace
}  // namespace trovane::mesh::store
