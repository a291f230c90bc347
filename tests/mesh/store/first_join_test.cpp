/*
 * Tests the store's first-join path, from address allocation through join-token rules and usage
 * records to node records and route checks. Most tests build a StoreFixture, join nodes through
 * its helper or call first_join and async_first_join directly, then check the outcome, the stored
 * bytes and the epochs. Many tests end with a reopen, which runs the store's open again over what
 * the joins wrote. The concurrent tests run joins as coroutines on a runtime and block on promises
 * until they finish.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <functional>
#include <future>

#include "mesh/store/store_support.hpp"
#include "runtime/runtime.hpp"

namespace trovane::mesh::store {
namespace {

using namespace testing;
using K = ControlStoreError::Kind;

TEST(FirstJoin, SlashThirtyPoolHasOneAddress) {
  StoreFixture f;
  f.request().control_address_pool = Ipv4Network{(10u << 24) | 1, 30};  // host bits are cleared
  auto first = f.join(1, "node-a");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(format_ipv4(first->node.mesh_ip), "10.0.0.2");
  auto second = f.join(2, "node-b");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "address pool 10.0.0.0/30 has no free slot (all 4 usable addresses taken)");
  // Prefixes 31 and 32 are refused as too small before any slot is searched, whichever node joins.
  for (std::uint8_t prefix : {31, 32}) {
    f.request().control_address_pool = Ipv4Network{10u << 24, prefix};
    auto r = f.join(3, "node-c");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("address pool 10.0.0.0/{} is too small (prefix must "
                                               "allow at least 3 usable addresses)",
                                               prefix));
  }
  f.reopen();
}

TEST(FirstJoin, AllocationIsStableAndWalksToTheFreeSlot) {
  // The allocator takes both ids, so calling it twice with the same pair and an empty used set
  // must give the same address.
  auto a = test_node(1).id, b = test_node(2).id;
  Ipv4Network pool{(10u << 24) | (20u << 16), 24};
  auto first = allocate_mesh_ip(a, b, pool, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(*allocate_mesh_ip(a, b, pool, {}), *first);
  EXPECT_GE(*first, pool.network() + 2);
  EXPECT_LE(*first, pool.network() + 254);
  // Everything taken but one candidate: the walk finds it, wrapping past the end of the pool.
  std::unordered_set<std::uint32_t> used;
  // This marks all 253 candidates as used and then frees network+2 again, the lowest one.
  for (std::uint32_t ip = pool.network() + 2; ip <= pool.network() + 254; ++ip) used.insert(ip);
  used.erase(pool.network() + 2);
  EXPECT_EQ(*allocate_mesh_ip(a, b, pool, used), pool.network() + 2);
  // With all 253 candidates used, the allocator reports a full pool rather than handing out an
  // address outside the range.
  used.insert(pool.network() + 2);
  EXPECT_EQ(allocate_mesh_ip(a, b, pool, used).error().message(),
            "address pool 10.20.0.0/24 has no free slot (all 256 usable addresses taken)");
  // A /0 pool counts 4294967295 addresses and still allocates.
  EXPECT_TRUE(allocate_mesh_ip(a, b, Ipv4Network{0, 0}, {}));
}

// One join attempt of a scenario: who joins, with what, when, and what comes of it.
struct Attempt {
  // The seed picks the test node. Repeating a seed is the same node joining again.
  std::uint8_t seed;
  std::vector<std::string> roles;
  // Unix seconds passed as the join's current time. Expiry is compared against it.
  std::uint64_t now;
  std::string error;  // empty: accepted
};

// One scenario: the static tokens put in the request, an optional dynamic spec stored before the
// reopen, and the joins run in order.
struct TokenCase {
  std::string name;
  std::vector<config::MeshJoinToken> static_tokens;
  std::optional<JoinTokenSpecRecord> dynamic;
  std::vector<Attempt> attempts;
};

// Starts from a record for the secret "T" under id "jc_t", bound to role edge and single use
// unless the callback sets reusable. The callback then adjusts it for one case.
JoinTokenSpecRecord dynamic_spec(std::function<void(JoinTokenSpecRecord&)> change) {
  JoinTokenSpecRecord s;
  s.token_id = "jc_t";
  s.token_hash = hash_join_token("T");
  s.created_by = "admin";
  s.bind_roles = {"edge"};
  change(s);
  return s;
}

TEST(FirstJoin, TokenRules) {
  const std::vector<std::string> edge{"edge"};
  // The cases show that a rejoin of the same node uses up a use too. Expiry is inclusive: now 1000
  // passes and 1001 fails. An expiry of 0 means the token never expires. Bound roles must match as
  // a set, so order does not matter.
  const TokenCase cases[] = {
      {"single use", {static_token("T", {}, {}, 0, false)}, {},
       {{1, edge, 10, ""}, {1, edge, 10, "join token consumed"}, {2, edge, 10, "join token consumed"}}},
      {"three uses", {static_token("T", {}, 3, 0, true)}, {},
       {{1, edge, 10, ""}, {2, edge, 10, ""}, {1, edge, 10, ""}, {3, edge, 10, "join token consumed"}}},
      {"max uses ignored when not reusable", {static_token("T", {}, 5, 0, false)}, {},
       {{1, edge, 10, ""}, {2, edge, 10, "join token consumed"}}},
      {"no limit", {static_token("T", {}, {}, 0, true)}, {},
       {{1, edge, 10, ""}, {2, edge, 10, ""}, {3, edge, 10, ""}, {4, edge, 10, ""}}},
      {"expiry", {static_token("T", {}, {}, 1000, true)}, {},
       {{1, edge, 1000, ""}, {2, edge, 1001, "join token expired"}}},
      {"no expiry", {static_token("T", {}, {}, 0, true)}, {}, {{1, edge, ~0ull, ""}}},
      {"unknown", {}, {}, {{1, edge, 10, "join token invalid"}}},
      {"static without bind roles", {static_token("T", {}, {}, 0, true)}, {},
       {{1, {"edge", "gateway"}, 10, "join token role mismatch"},
        {1, {}, 10, "join token role mismatch"},
        {1, edge, 10, ""}}},
      {"static bound roles in any order", {static_token("T", {"edge", "gateway"}, {}, 0, true)}, {},
       {{1, edge, 10, "join token role mismatch"}, {1, {"gateway", "edge"}, 10, ""}}},
      {"dynamic single use", {}, dynamic_spec([](auto&) {}),
       {{1, edge, 10, ""}, {2, edge, 10, "join token consumed"}}},
      {"dynamic revoked", {},
       dynamic_spec([](auto& s) { s.revoked_at_unix_seconds = 5; s.revoked_by = "ops"; }),
       {{1, edge, 10, "join token invalid"}}},
      {"dynamic expired", {}, dynamic_spec([](auto& s) { s.expires_at_unix_seconds = 9; }),
       {{1, edge, 10, "join token expired"}}},
      {"dynamic roles", {},
       dynamic_spec([](auto& s) { s.bind_roles = {"control", "relay"}; s.reusable = true; }),
       {{1, edge, 10, "join token role mismatch"}, {1, {"relay", "control"}, 10, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh store. The static tokens and the dynamic spec take effect only after
    // the reopen that follows.
    StoreFixture f;
    f.request().join_tokens = c.static_tokens;
    if (c.dynamic) {
      ASSERT_TRUE(f.store().insert_join_token_spec(*c.dynamic));
    }
    f.reopen();
    int step = 0;
    for (const auto& a : c.attempts) {
      SCOPED_TRACE(step++);
      // Epochs are read around each attempt. An accepted join moves the peer-map epoch and the
      // snapshot batch id up by one and leaves the ACL policy epoch alone. For example, {1,1,1}
      // becomes {2,1,2}. A refused join changes none of them.
      auto before = *f.store().read_epochs();
      auto r = f.join(a.seed, fmt::format("node-{}", a.seed), a.roles, {}, "T", a.now);
      auto after = *f.store().read_epochs();
      if (a.error.empty()) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(after, (StoreEpochs{before.last_peer_map_epoch + 1, before.last_acl_policy_epoch,
                                      before.last_snapshot_batch_id + 1}));
        // The outcome reports the epochs just committed, not those before the join.
        EXPECT_EQ(r->epochs, after);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), a.error);
        EXPECT_EQ(after, before);
      }
    }
    f.reopen();
  }
}

TEST(FirstJoin, UsageCountsEveryJoinAndListsEachNodeOnce) {
  StoreFixture f;
  // The "open" token is reusable. Nodes 1 and 2 join, then node 1 again: three uses, two distinct
  // ids listed in the order they first joined.
  ASSERT_TRUE(f.join(1, "node-a", {"edge"}, {}, "open", 10));
  ASSERT_TRUE(f.join(2, "node-b", {"edge"}, {}, "open", 20));
  auto r = f.join(1, "node-a", {"edge"}, {}, "open", 30);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->usage.use_count, 3u);
  EXPECT_EQ(r->usage.used_by_node_ids, (std::vector<NodeId>{test_node(1).id, test_node(2).id}));
  // The first-use time stays at the first join (10), and the last-use time follows the latest one
  // (30).
  EXPECT_EQ(r->usage.first_used_unix, 10u);
  EXPECT_EQ(r->usage.last_used_unix, 30u);
  // The stored record is exactly the encoding of what the join reports, whether the store kept the
  // list between joins or read it again after a reopen.
  auto stored_usage = [&] {
    // The raw bytes are read straight from the TokenUsage table under the token's hash, bypassing
    // the store's own view.
    auto txn = f.store().database().begin_read();
    EXPECT_TRUE(txn);
    auto raw = txn->get(Table::TokenUsage, bytes_of(hash_join_token("open")));
    EXPECT_TRUE(raw && *raw);
    return std::string(**raw);
  };
  EXPECT_EQ(stored_usage(), *encode_token_usage_record(r->usage));
  f.reopen();
  // After the reopen, node 3 is appended to the list rebuilt from disk. Node 2's later rejoin
  // raises the count to 5 but keeps three ids.
  r = f.join(3, "node-c", {"edge"}, {}, "open", 40);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->usage.used_by_node_ids, (std::vector<NodeId>{test_node(1).id, test_node(2).id, test_node(3).id}));
  EXPECT_EQ(stored_usage(), *encode_token_usage_record(r->usage));
  r = f.join(2, "node-b", {"edge"}, {}, "open", 50);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->usage.use_count, 5u);
  EXPECT_EQ(r->usage.used_by_node_ids.size(), 3u);
  EXPECT_EQ(stored_usage(), *encode_token_usage_record(r->usage));
  f.reopen();
}

// Joins that share durable commits each write the token's usage record again in the same
// transaction, over the bytes the join before them left there, while the list outgrows the pages
// it had: the record stored afterwards is still the whole one, every node listed once in the order
// they joined.
TEST(FirstJoin, JoinsSharingCommitsLeaveTheWholeUsageRecord) {
  StoreFixture f;
  // 60 joins commit one by one first. Another 60 then join while a write is held, so their commits
  // are grouped. Seeds 1 to 120 fit in the uint8 seed.
  constexpr std::uint8_t kBefore = 60, kGrouped = 60;
  std::vector<NodeId> expected;
  for (std::uint8_t seed = 1; seed <= kBefore; ++seed) {
    ASSERT_TRUE(f.join(seed, fmt::format("node-{}", seed)));
    expected.push_back(test_node(seed).id);
  }
  f.reopen();
  const Bytes32 token = hash_join_token("open");
  // Built here rather than taken from the fixture: reusable, bound to edge, no expiry, so none of
  // the 120 joins can be refused for the token.
  const StaticJoinTokenMap tokens{{token, {{"edge"}, {}, true, 0}}};
  runtime::Runtime rt(1, 1);
  std::vector<std::optional<std::expected<FirstJoinOutcome, ControlStoreError>>> results(kGrouped);
  // Each coroutine's completion handler counts down. The last one to finish fulfils all_done, so
  // the wait below ends only when every join has produced a result.
  std::atomic<int> running{kGrouped};
  std::promise<void> all_done;
  // While this write runs, the one worker queues every join behind it; they then run in groups.
  auto held = f.store().database().write([&](Txn& txn) {
    for (std::uint8_t i = 0; i < kGrouped; ++i) {
      boost::asio::co_spawn(
          rt.executor(),
          [&, i]() -> boost::asio::awaitable<void> {
            // Seeds 61 to 120 follow the 60 nodes already joined, so the expected list stays in
            // seed order.
            const auto node = test_node(static_cast<std::uint8_t>(kBefore + 1 + i));
            auto request = join_request(node, fmt::format("node-{}", kBefore + 1 + i));
            auto op = f.store().async_first_join(token, node.id, 2000, tokens, *f.request().control_address_pool,
                                                 std::move(request));
            results[i] = co_await std::move(op);
          },
          [&](std::exception_ptr) {
            if (--running == 0) all_done.set_value();
          });
    }
    std::promise<void> queued;
    // The marker is posted after the 60 spawns, so it runs only once they are all queued and
    // waiting on this write. Committing before that point would let joins run alone instead of in
    // groups.
    boost::asio::post(rt.executor(), [&] { queued.set_value(); });
    queued.get_future().wait();
    return txn.commit();
  });
  ASSERT_TRUE(held);
  // The 60-second bound turns a hang into a test failure.
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  for (std::uint8_t i = 0; i < kGrouped; ++i) {
    ASSERT_TRUE(results[i] && *results[i]) << int(i);
    expected.push_back(test_node(static_cast<std::uint8_t>(kBefore + 1 + i)).id);
  }
  // The last coroutine's outcome should carry the complete list of 120 ids, in join order, and a
  // use count of 120.
  const auto& last = results.back()->value().usage;
  EXPECT_EQ(last.use_count, kBefore + kGrouped);
  EXPECT_EQ(last.used_by_node_ids, expected);
  {
    auto txn = f.store().database().begin_read();
    ASSERT_TRUE(txn);
    auto raw = txn->get(Table::TokenUsage, bytes_of(token));
    ASSERT_TRUE(raw && *raw);
    EXPECT_EQ(std::string(**raw), *encode_token_usage_record(last));
  }
  f.reopen();
}

// A join that leaves the token's id list out of its outcome stores the same record as one that
// lists it, and reports the same use: new nodes, a node joining again, and after a reopen.
TEST(FirstJoin, JoinWithoutTheUsageListStoresTheWholeRecord) {
  StoreFixture f;
  const Bytes32 token = hash_join_token("open");
  const StaticJoinTokenMap tokens{{token, {{"edge"}, {}, true, 0}}};
  runtime::Runtime rt(1, 1);
  // Runs one join on the runtime and blocks until it completes. The promise lives on this frame,
  // which outlives the detached coroutine because get() waits for it.
  const auto join = [&](std::uint8_t seed, std::uint64_t now, UsageList list) {
    std::promise<std::expected<FirstJoinOutcome, ControlStoreError>> done;
    boost::asio::co_spawn(
        rt.executor(),
        [&]() -> boost::asio::awaitable<void> {
          const auto node = test_node(seed);
          auto request = join_request(node, fmt::format("node-{}", seed));
          auto op = f.store().async_first_join(token, node.id, now, tokens, *f.request().control_address_pool,
                                               std::move(request), list);
          done.set_value(co_await std::move(op));
        },
        boost::asio::detached);
    return done.get_future().get();
  };
  const auto stored_usage = [&] {
    auto txn = f.store().database().begin_read();
    EXPECT_TRUE(txn);
    auto raw = txn->get(Table::TokenUsage, bytes_of(token));
    EXPECT_TRUE(raw && *raw);
    return std::string(**raw);
  };
  struct Step {
    std::uint8_t seed;
    bool reopen_before;
  };
  // Nodes 1 and 2 join, node 1 rejoins, the store reopens before node 3, then node 2 rejoins. This
  // covers new ids, repeats and a list read back from disk.
  const Step steps[] = {{1, false}, {2, false}, {1, false}, {3, true}, {2, false}};
  std::uint64_t now = 100;
  for (const Step& step : steps) {
    SCOPED_TRACE(int(step.seed));
    if (step.reopen_before) f.reopen();
    // Both joins of a step use the same time, so their last-used times must match exactly.
    now += 10;
    auto omitted = join(step.seed, now, UsageList::Omitted);
    ASSERT_TRUE(omitted) << omitted.error().message();
    // An omitted outcome carries no ids. The stored record is still checked to hold the full list.
    EXPECT_TRUE(omitted->usage.used_by_node_ids.empty());
    const std::string after_omitted = stored_usage();
    // The same join again with the list: its outcome is what the one before stored, one use on.
    auto listed = join(step.seed, now, UsageList::Listed);
    ASSERT_TRUE(listed) << listed.error().message();
    // The listed join added exactly one use to what the omitted join stored. For example, count 1
    // becomes 2 on the first step. Taking one off and re-encoding must reproduce the earlier
    // bytes.
    TokenUsageRecord expected = listed->usage;
    expected.use_count -= 1;
    EXPECT_EQ(after_omitted, *encode_token_usage_record(expected));
    EXPECT_EQ(stored_usage(), *encode_token_usage_record(listed->usage));
    EXPECT_EQ(omitted->usage.use_count + 1, listed->usage.use_count);
    EXPECT_EQ(omitted->usage.first_used_unix, listed->usage.first_used_unix);
    EXPECT_EQ(omitted->usage.last_used_unix, listed->usage.last_used_unix);
    EXPECT_EQ(omitted->node, listed->node);
  }
  f.reopen();
}

TEST(FirstJoin, RevokedUsageRecordRefusesTheToken) {
  StoreFixture f;
  ASSERT_TRUE(f.join(1, "node-a"));
  // The raw edit is made with the store closed, and the reopen then picks it up.
  f.close();
  edit_raw(f.path(), [](Txn& txn) {
    auto key = bytes_of(hash_join_token("open"));
    auto usage = decode_token_usage_record(**txn.get(Table::TokenUsage, key));
    // Setting the revocation time on the usage record alone is enough to refuse the token later,
    // without changing any token spec.
    usage->revoked_at_unix = 5;
    ASSERT_TRUE(txn.put(Table::TokenUsage, key, *encode_token_usage_record(*usage)));
  });
  f.reopen();
  EXPECT_EQ(f.join(2, "node-b").error().message(), "join token invalid");
}

TEST(FirstJoin, KnownNodeKeepsItsAddressNameAndKeyEpoch) {
  StoreFixture f;
  auto first = f.join(1, "node-a", {"edge"}, {}, "open", 100);
  ASSERT_TRUE(first);
  auto node = test_node(1);
  auto request = join_request(node, "another-name", {"edge", "gateway"}, {"10.9.0.0/16"});
  request.wireguard_public_key = wg_key(0x55);
  request.capabilities = {"z", "a", "a"};
  // The rejoin uses a different token ("gw"), bound to edge and gateway, so the new role set is
  // accepted for the known node.
  auto again = f.store().first_join(hash_join_token("gw"), node.id, 200,
                                    StaticJoinTokenMap{{hash_join_token("gw"),
                                                        {{"edge", "gateway"}, {}, true, 0}}},
                                    *f.request().control_address_pool, request);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->node.mesh_ip, first->node.mesh_ip);
  // The stored name, key epoch and first-seen time win over the request. The last-seen time, the
  // WireGuard key and the roles take the request's values.
  EXPECT_EQ(again->node.node_name, "node-a");
  EXPECT_EQ(again->node.key_epoch, 1u);
  EXPECT_EQ(again->node.first_seen_unix, 100u);
  EXPECT_EQ(again->node.last_seen_unix, 200u);
  EXPECT_EQ(again->node.wireguard_public_key, wg_key(0x55));
  EXPECT_EQ(again->node.roles, (std::vector<std::string>{"edge", "gateway"}));
  // Capabilities are stored sorted and without repeats, as the open-time check demands.
  EXPECT_EQ(again->node.capabilities, (std::vector<std::string>{"a", "z"}));
  // The record read back from the store matches the outcome.
  EXPECT_EQ(f.node(1), again->node);
  f.reopen();
}

TEST(FirstJoin, DisabledNodesAndTakenNames) {
  StoreFixture f;
  // "once" is a single-use static token. Node 5 uses it up here, so it is already consumed when
  // node 1 tries it below.
  f.request().join_tokens.push_back(static_token("once", {}, {}, 0, false));
  f.reopen();
  ASSERT_TRUE(f.join(1, "node-a"));
  ASSERT_TRUE(f.join(5, "node-e", {"edge"}, {}, "once"));
  ASSERT_TRUE(f.store().disable_node(test_node(1).id, "lost", 50));
  // Once node 1 is disabled, its own rejoin with the reusable "open" token is refused as disabled.
  EXPECT_EQ(f.join(1, "node-a").error().message(), "node is disabled (\u00a76.5.6)");
  // Token checks come first.
  EXPECT_EQ(f.join(1, "node-a", {"edge"}, {}, "once").error().message(), "join token consumed");
  // A different id asking for node 1's name is refused even though node 1 is disabled.
  EXPECT_EQ(f.join(2, "node-a").error().message(),
            "node_name `node-a` already taken by a different NodeId (allocated or disabled, "
            "\u00a76.5.4)");
  f.reopen();
}

TEST(FirstJoin, RouteOverlaps) {
  StoreFixture f;
  // Overlaps within one request are caught first. The /24 lies inside the /16 from the same node.
  auto same = f.join(1, "node-a", {"edge"}, {"10.1.0.0/16", "10.1.2.0/24"});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(),
            "route_advertise rejected: 10.1.2.0/24 overlaps advertised route 10.1.0.0/16 from same "
            "node");
  ASSERT_TRUE(f.join(1, "node-a", {"edge"}, {"10.1.0.0/16"}));
  auto other = f.join(2, "node-b", {"edge"}, {"10.1.128.0/17"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "route_advertise rejected: 10.1.128.0/17 overlaps advertised route 10.1.0.0/16 from "
            "another node");
  // A route with no prefix length is reported as corrupted state rather than as a refused
  // advertisement.
  auto bad = f.join(2, "node-b", {"edge"}, {"10.2.0.0"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "state corrupted: first_join received non-canonical advertised route `10.2.0.0`");
  // The same node may advertise its own route again, and a disabled node's routes are free.
  ASSERT_TRUE(f.join(1, "node-a", {"edge"}, {"10.1.0.0/16"}));
  ASSERT_TRUE(f.store().disable_node(test_node(1).id, "gone", 60));
  // Once node 1 is disabled, its /16 no longer blocks node 2's /24.
  ASSERT_TRUE(f.join(2, "node-b", {"edge"}, {"10.1.0.0/24"}));
  f.reopen();
  // The view kept between joins must agree with a fresh start.
  EXPECT_EQ(f.join(3, "node-c", {"edge"}, {"10.1.0.128/25"}).error().message(),
            "route_advertise rejected: 10.1.0.128/25 overlaps advertised route 10.1.0.0/24 from "
            "another node");
}

// Another node's stored route that does not parse is skipped by the overlap check: it overlaps
// nothing, and it must not refuse every later join that advertises a route.
TEST(FirstJoin, UnparsableStoredRouteOfAnotherNodeIsSkipped) {
  StoreFixture f;
  ASSERT_TRUE(f.join(1, "node-a", {"edge"}, {"10.1.0.0/16"}));
  // The write below goes past the store and adds a string that is not a route to node 1's routes.
  ASSERT_TRUE(f.join(2, "node-b"));  // caches what joins keep of the other nodes
  auto broken = f.store().database().write([&](Txn& txn) -> std::expected<void, ControlStoreError> {
    NodeRecord record = f.node(1);
    record.advertised_routes = {"10.1.0.0/16", "not-a-route"};
    if (auto ok = txn.put(Table::Nodes, bytes_of(test_node(1).id), *encode_node_record(record)); !ok) return ok;
    return txn.commit();
  });
  ASSERT_TRUE(broken);
  ASSERT_TRUE(f.join(3, "node-c", {"edge"}, {"10.2.0.0/16"}));
  EXPECT_EQ(f.join(4, "node-d", {"edge"}, {"10.1.5.0/24"}).error().message(),
            "route_advertise rejected: 10.1.5.0/24 overlaps advertised route 10.1.0.0/16 from "
            "another node")
      << "the node's valid routes still count";
}

// Another node's record that no longer decodes fails a join only where the walk over the other
// nodes' routes reaches it: the checks before that walk report first.
TEST(FirstJoin, UnreadableRecordFailsAtTheRouteWalk) {
  StoreFixture f;
  ASSERT_TRUE(f.join(1, "node-a"));
  ASSERT_TRUE(f.join(2, "node-b"));  // caches what joins keep of the other nodes
  auto broken = f.store().database().write([&](Txn& txn) -> std::expected<void, ControlStoreError> {
    // "{}" replaces node 2's record, and the store no longer decodes it as a node.
    if (auto ok = txn.put(Table::Nodes, bytes_of(test_node(2).id), "{}"); !ok) return ok;
    return txn.commit();
  });
  ASSERT_TRUE(broken);
  // The name check and the same-node overlap check both report their own errors, so the unreadable
  // record is not reached.
  EXPECT_EQ(f.join(3, "node-a").error().message(),
            "node_name `node-a` already taken by a different NodeId (allocated or disabled, "
            "\u00a76.5.4)");
  EXPECT_EQ(f.join(3, "node-c", {"edge"}, {"10.0.0.0/8", "10.1.0.0/16"}).error().message(),
            "route_advertise rejected: 10.1.0.0/16 overlaps advertised route 10.0.0.0/8 from same "
            "node");
  // A plain join reaches the walk over other nodes' routes and fails with a Json error kind. Node
  // 2's own rejoin fails the same way.
  auto unreadable = f.join(3, "node-c");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, K::Json);
  EXPECT_EQ(f.join(2, "node-b").error().kind, K::Json);
}

TEST(FirstJoin, RefusesDataTheNextOpenWouldReject) {
  struct Case {
    std::string name;
    std::function<void(FirstJoinRequest&)> change;
    std::string error;
  };
  // Each case breaks one field of an otherwise valid request: the name format, the WireGuard key
  // length, an empty capability, or an Ed25519 key whose BLAKE3 derives a different node id.
  const Case cases[] = {
      {"upper-case name", [](auto& r) { r.node_name = "Node-A"; },
       "node record refused: node_name `Node-A` must be a DNS-safe label: 1..=63 chars of "
       "[a-z0-9-], not starting or ending with '-'"},
      {"empty name", [](auto& r) { r.node_name = ""; },
       "node record refused: node_name `` must be a DNS-safe label: 1..=63 chars of [a-z0-9-], "
       "not starting or ending with '-'"},
      {"short WireGuard key", [](auto& r) { r.wireguard_public_key.pop_back(); },
       "node record refused: node " + node_id_short_hex(test_node(1).id) +
           " has invalid wireguard_public_key"},
      {"empty capability", [](auto& r) { r.capabilities = {"", "a"}; },
       "node record refused: node " + node_id_short_hex(test_node(1).id) + " has empty capability"},
      {"key of another node", [](auto& r) { r.ed25519_public_key = test_node(9).public_key; },
       "node record refused: node " + node_id_short_hex(test_node(1).id) +
           " does not match BLAKE3 of its ed25519_public_key (derived " +
           node_id_short_hex(test_node(9).id) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    auto node = test_node(1);
    auto request = join_request(node, "node-a");
    c.change(request);
    // The token spec is default-constructed, so the request data alone decides the refusal.
    auto r = f.store().first_join(hash_join_token("open"), node.id, 10,
                                  StaticJoinTokenMap{{hash_join_token("open"), {}}},
                                  *f.request().control_address_pool, request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // A fresh store starts at epochs {1,1,1}. A refused join leaves them there and stores no node.
    EXPECT_EQ(*f.store().read_epochs(), (StoreEpochs{1, 1, 1}));
    EXPECT_TRUE(f.store().list_nodes()->empty());
  }
}

}  // namespace
}  // namespace trovane::mesh::store
