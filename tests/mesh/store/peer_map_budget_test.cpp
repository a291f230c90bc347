#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mesh/store/peer_map_budget.hpp"
#include "mesh/store/store_support.hpp"
#include "support/log_capture.hpp"

namespace trovane::mesh::store {
namespace {

using namespace testing;

// Entries of 100 bytes, plus one per character of the name and 20 per route; a join result of 1000
// bytes besides its peers, plus the characters of the receiver's mesh IP. The fixture's joins are
// made at 1000, so every last-seen time takes 4 digits. With `counter_digits`, the join result
// also takes the digits of the snapshot batch id, as the server's does.
class FakeBudget final : public PeerMapBudget {
 public:
  explicit FakeBudget(std::size_t limit, bool counter_digits = false)
      : limit_(limit), counter_digits_(counter_digits) {}
  std::optional<std::size_t> entry_head_bytes(const NodeRecord& record) const override {
    return 100 + record.node_name.size() + 20 * record.advertised_routes.size();
  }
  std::size_t empty_join_result_bytes(const StoreEpochs& epochs, std::size_t mesh_ip_chars) const override {
    const std::size_t digits = counter_digits_ ? std::to_string(epochs.last_snapshot_batch_id).size() : 0;
    return 1000 + mesh_ip_chars + digits;
  }
  std::uint64_t latest_last_seen() const override { return 1000; }
  std::size_t frame_body_limit() const override { return limit_; }

 private:
  std::size_t limit_;
  bool counter_digits_;
};

// An entry of a six-character name: its head, 4 digits of last-seen time and the closing brace.
constexpr std::size_t kEntry = 106 + 4 + 1;
// Room for two such nodes and any mesh IP of the fixture's /24 pool, not for three.
constexpr std::size_t kTwoNodes = 1000 + 15 + 2 * kEntry + 1;

void expect_refused(const ControlStoreError& e, std::size_t limit) {
  EXPECT_EQ(e.kind, ControlStoreError::Kind::PeerMapTooLarge) << e.message();
  EXPECT_GT(e.number, limit);
  EXPECT_EQ(e.number2, limit);
  EXPECT_EQ(e.message(), "peer map too large: a join result would take " + std::to_string(e.number) +
                             " bytes, above the control frame limit of " + std::to_string(limit) + " bytes");
}

TEST(PeerMapBudget, AJoinResultIsItsEntriesAroundTheEmptyOne) {
  const FakeBudget budget(1 << 20);
  PeerMapTally tally;
  EXPECT_EQ(largest_join_result_bytes(budget, tally.totals(), {}), 1007u) << "no peers, the shortest address";
  tally.set(test_node(1).id, PeerMapShare{100, 999, 9});     // 3 digits, written as 4
  tally.set(test_node(2).id, PeerMapShare{120, 12345, 13});  // 5 digits
  EXPECT_EQ(join_result_bytes(budget, tally.totals(), {}, 9), 1009u + (100 + 4 + 1) + (120 + 5 + 1) + 1);
  EXPECT_EQ(largest_join_result_bytes(budget, tally.totals(), {}), 1013u + 105 + 126 + 1);
  tally.set(test_node(2).id, PeerMapShare{50, 1000, 7});  // replaced
  tally.set(test_node(3).id, std::nullopt);               // never there
  EXPECT_EQ(largest_join_result_bytes(budget, tally.totals(), {}), 1009u + 105 + 55 + 1);
  tally.set(test_node(1).id, std::nullopt);
  EXPECT_EQ(tally.totals().count, 1u);
  EXPECT_EQ(largest_join_result_bytes(budget, tally.totals(), {}), 1007u + 55);
}

TEST(PeerMapBudget, AJoinPastTheLimitIsRefusedAndStoresNothing) {
  StoreFixture f;
  f.store().set_peer_map_budget(std::make_shared<FakeBudget>(kTwoNodes));
  ASSERT_TRUE(f.join(1, "node-a"));
  ASSERT_TRUE(f.join(2, "node-b"));
  const StoreEpochs before = *f.store().read_epochs();

  auto refused = f.join(3, "node-c");
  ASSERT_FALSE(refused);
  expect_refused(refused.error(), kTwoNodes);
  EXPECT_EQ(*f.store().read_epochs(), before);
  EXPECT_FALSE(*f.store().get_node(test_node(3).id));
  EXPECT_EQ(f.store().list_nodes()->size(), 2u);
  // A known node joins again: its own answer still fits, the map does not grow.
  EXPECT_TRUE(f.join(2, "node-b"));

  // Removing a node makes room again.
  ASSERT_TRUE(f.store().remove_node(test_node(1).id));
  EXPECT_TRUE(f.join(3, "node-c"));
  EXPECT_EQ(f.reopen().last_peer_map_epoch, before.last_peer_map_epoch + 3);
}

// Joins from many threads share write groups: each one is judged with the joins committed before
// it in its own group, so the mesh takes exactly as many nodes as fit, whatever the grouping.
TEST(PeerMapBudget, ConcurrentJoinsTakeNoMoreNodesThanFit) {
  constexpr std::size_t kFit = 4;
  constexpr std::size_t kLimit = 1000 + 15 + kFit * kEntry + (kFit - 1);
  constexpr int kThreads = 12;
  StoreFixture f;
  f.store().set_peer_map_budget(std::make_shared<FakeBudget>(kLimit));
  std::atomic<int> joined{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto r = f.join(static_cast<std::uint8_t>(10 + t), std::string("node-") + static_cast<char>('a' + t));
      if (r) {
        ++joined;
      } else if (r.error().kind == ControlStoreError::Kind::PeerMapTooLarge) {
        ++refused;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(joined, static_cast<int>(kFit));
  EXPECT_EQ(refused, kThreads - static_cast<int>(kFit));
  EXPECT_EQ(other, 0);
  EXPECT_EQ(f.store().list_nodes()->size(), kFit);
}

// Refused nodes try again: while the mesh keeps its size, a refusal is the same episode as the one
// before it and is logged at DEBUG; once the mesh has changed, the next refusal is warned again.
TEST(PeerMapBudget, ARefusalIsWarnedOnceWhileTheMeshKeepsItsSize) {
  trovane::testing::CapturedLog log(runtime::log::Level::Debug);
  constexpr trovane::testing::LogEvent kWarned{"WARN", "mesh.control.peer_map",
                                               "node change refused: a join result would exceed the control frame "
                                               "limit"};
  constexpr trovane::testing::LogEvent kRepeated{"DEBUG", kWarned.target, kWarned.message};
  StoreFixture f;
  f.store().set_peer_map_budget(std::make_shared<FakeBudget>(kTwoNodes));
  ASSERT_TRUE(f.join(1, "node-a"));
  ASSERT_TRUE(f.join(2, "node-b"));

  ASSERT_FALSE(f.join(3, "node-c"));
  ASSERT_FALSE(f.join(3, "node-c"));
  ASSERT_FALSE(f.join(4, "node-d"));
  EXPECT_EQ(log.expect_event(kWarned).size(), 1u);
  const auto repeats = log.expect_event(kRepeated);
  ASSERT_EQ(repeats.size(), 2u);
  EXPECT_EQ(repeats[1]["node_name"], "node-d");
  EXPECT_EQ(repeats[1]["operation"], "first_join");

  // Five bytes shorter, still no room for a third node: a new episode.
  ASSERT_TRUE(f.store().rename_node(test_node(1).id, "a"));
  ASSERT_FALSE(f.join(3, "node-c"));
  EXPECT_EQ(log.expect_event(kWarned).size(), 2u);
  EXPECT_EQ(log.expect_event(kRepeated).size(), 2u);
}

// A mesh already past the limit (written before the budget was installed): what grows it or cannot
// be answered is refused before anything is written; what keeps or shrinks it stands.
TEST(PeerMapBudget, AMeshPastTheLimitOnlyShrinks) {
  StoreFixture f;
  ASSERT_TRUE(f.join(1, "node-a"));
  ASSERT_TRUE(f.join(2, "node-b", {"edge", "gateway"}, {}, "gw"));
  ASSERT_TRUE(f.join(3, "node-c"));
  f.store().set_peer_map_budget(std::make_shared<FakeBudget>(kTwoNodes));
  const NodeId a = test_node(1).id, gateway = test_node(2).id, c = test_node(3).id;

  auto longer = f.store().rename_node(a, "node-a-longer");
  ASSERT_FALSE(longer);
  expect_refused(longer.error(), kTwoNodes);
  EXPECT_EQ(f.node(1).node_name, "node-a");

  auto routes = f.store().advertise_routes(gateway, {Ipv4Network{0x0A010000, 16}});
  ASSERT_FALSE(routes);
  EXPECT_EQ(routes.error().kind, ControlStoreError::Kind::RouteAdvertiseRejected);
  EXPECT_TRUE(routes.error().message().starts_with("route_advertise rejected: a join result would take "))
      << routes.error().message();
  EXPECT_TRUE(f.node(2).advertised_routes.empty());

  // A resume is answered with a join result: one that cannot be sent is refused, unchanged or not.
  const NodeRecord stored_c = f.node(3);
  auto resumed = f.store().apply_resume_update(c, {stored_c.wireguard_public_key, stored_c.capabilities, {}, 5000});
  ASSERT_FALSE(resumed);
  expect_refused(resumed.error(), kTwoNodes);
  auto rekeyed = f.store().apply_resume_update(c, {wg_key(0x55), stored_c.capabilities, {}, 5000});
  ASSERT_FALSE(rekeyed);
  EXPECT_EQ(f.node(3), stored_c);

  auto shorter = f.store().rename_node(a, "a");
  ASSERT_TRUE(shorter) << shorter.error().message();
  ASSERT_TRUE(f.store().disable_node(gateway, "too many", 6000));
  // Two nodes left: answers fit again.
  auto back = f.store().apply_resume_update(c, {wg_key(0x55), stored_c.capabilities, {}, 7000});
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(f.node(3).wireguard_public_key, wg_key(0x55));
}

// Disabling a node that is already disabled leaves the peer map as it is but raises the counters
// again, and a counter that gains a digit makes every join result a byte longer: at the limit, that
// is refused too, before anything is written.
TEST(PeerMapBudget, DisablingADisabledNodeCannotPushTheCountersPastTheLimit) {
  StoreFixture f;
  ASSERT_TRUE(f.join(1, "node-a"));
  ASSERT_TRUE(f.join(2, "node-b"));
  const NodeId b = test_node(2).id;
  while (f.store().read_epochs()->last_snapshot_batch_id < 9) ASSERT_TRUE(f.store().disable_node(b, "gone", 1100));
  const StoreEpochs at_nine = *f.store().read_epochs();
  ASSERT_EQ(at_nine.last_snapshot_batch_id, 9u);
  const std::size_t fits = largest_join_result_bytes(FakeBudget(SIZE_MAX, true), *f.store().list_nodes(), at_nine);
  f.store().set_peer_map_budget(std::make_shared<FakeBudget>(fits, true));

  auto again = f.store().disable_node(b, "still gone", 1200);
  ASSERT_FALSE(again);
  expect_refused(again.error(), fits);
  EXPECT_EQ(*f.store().read_epochs(), at_nine);
  EXPECT_EQ(f.node(2).disabled_reason, "gone");

  // Disabling an active node takes its entry out of the map: it stands.
  ASSERT_TRUE(f.store().disable_node(test_node(1).id, "too many", 1300));
}

}  // namespace
}  // namespace trovane::mesh::store
