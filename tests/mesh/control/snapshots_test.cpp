/*
 * Exercises the control plane's snapshot builders: the signed peer map, ACL and direct-endpoint
 * snapshots, the join result, and the shared snapshot pairs that the hub builds and broadcasts to
 * sessions. Each test sets up a ControlWorld, writes node records, epochs and liveness, then calls
 * a builder and checks the signed message, its framed bytes, the captured log lines and what each
 * attached session's push queue drains to. Peer-map tests compare a build that reuses the server's
 * kept PeerEntryCache with one made from an empty cache. Pair tests count builds through
 * pair_builds() and use a one-worker runtime and a manual clock to hold a build, or the pause
 * after it, in place.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "control_world_support.hpp"
#include "mesh/acl/acl_policy.hpp"
#include "mesh/control/snapshots.hpp"
#include "mesh/identity/node_identity.hpp"
#include "mesh/wire/frame.hpp"
#include "mesh/wire/signing.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"

namespace trovane::mesh::control {
namespace {

using namespace std::chrono_literals;
using testing::active_record;
using testing::AttachedSession;
using testing::ControlWorld;
using testing::drain;
using testing::node;
using testing::sample_policy;

// Epochs fed to most builders; the assertions read them back as peer_map_epoch 7, acl_policy_epoch
// 3 and snapshot_batch_id 11.
const store::StoreEpochs kEpochs{7, 3, 11};

// Keeps the captured JSON lines whose "level" field matches, in capture order, so a test can index
// errors or warnings in the order the builder logged them.
std::vector<nlohmann::json> lines_at(const trovane::testing::CapturedLog& log, std::string_view level) {
  std::vector<nlohmann::json> out;
  for (const auto& line : log.lines()) {
    if (line["level"] == level) out.push_back(line);
  }
  return out;
}

// Node ids in snapshot order, so comparing with a sorted vector also checks the order the builder
// emits peers in.
std::vector<NodeId> peer_ids(const wire::PeerMapSnapshot& snapshot) {
  std::vector<NodeId> ids;
  for (const auto& p : snapshot.peers) ids.push_back(p.node_id);
  return ids;
}

// Eight records are written out of id order. Only 0x10, 0x20 and 0x30 survive: 0x40 is excluded by
// its allocation state even though it is seen live, 0x50 by its disable time, and 0x60, 0x70 and
// 0x80 are unreadable and each logged once.
TEST(PeerMapSnapshot, SendsActiveNodesAndSkipsEachUnreadableOneWithOneError) {
  trovane::testing::CapturedLog log(runtime::log::Level::Debug);
  ControlWorld world;
  const std::uint64_t now = world.clock->unix_seconds();

  store::NodeRecord seen_live = active_record(0x10);
  // The duplicate capability and the unsorted routes come back deduplicated and sorted in the
  // entry.
  seen_live.capabilities = {"liveness_v1", "direct_path_v1", "liveness_v1"};
  seen_live.advertised_routes = {"10.9.0.0/16", "10.1.0.0/16"};
  seen_live.roles = {"edge", "gateway"};
  seen_live.last_seen_unix = 500;
  store::NodeRecord stored_newer = active_record(0x20);
  // The stored time is ahead of the clock, so the liveness touch at `now` must not lower it; the
  // peer keeps now + 1000.
  stored_newer.last_seen_unix = now + 1000;
  // Gets no liveness touch, so its entry carries the stored last_seen from active_record, which
  // the assertion below expects to be 100.
  store::NodeRecord never_live = active_record(0x30);
  store::NodeRecord disabled = active_record(0x40);
  disabled.allocation_state = store::AllocationState::Disabled;
  store::NodeRecord disable_time = active_record(0x50);
  // The allocation state stays active; a disable time alone is enough to leave the node out, and
  // it logs nothing.
  disable_time.disabled_at_unix = 900;
  store::NodeRecord short_key = active_record(0x60);
  // Dropping one hex character leaves 63, which the error reports as wg_hex_len 63.
  short_key.wireguard_public_key.pop_back();
  store::NodeRecord bad_digit = active_record(0x70);
  // The length stays 64, so the error still reports wg_hex_len 64 even though the failure is a
  // non-hex digit.
  bad_digit.wireguard_public_key[5] = 'g';
  store::NodeRecord bad_route = active_record(0x80);
  bad_route.roles = {"edge", "gateway"};
  // The first route is valid; the /33 one alone makes the whole record unreadable, and the error
  // names that route.
  bad_route.advertised_routes = {"10.5.0.0/16", "10.6.0.0/33"};
  // Written in an order unrelated to node id, so the peer order and the error order both come from
  // the builder.
  for (const auto* r : {&bad_route, &short_key, &never_live, &disabled, &seen_live, &disable_time, &stored_newer,
                        &bad_digit}) {
    world.put(*r);
  }
  {
    // The lock guard lives only in this block; the build reads the liveness map, so releasing the
    // lock before the build is what keeps it from stalling.
    auto liveness = world.pushers->liveness.lock();
    touch_liveness(*liveness, node(0x10), *world.clock);
    touch_liveness(*liveness, node(0x20), *world.clock);
    touch_liveness(*liveness, node(0x40), *world.clock);
  }

  // Called on the server directly, with no hub; kEpochs supplies the three epochs copied into the
  // snapshot.
  auto snapshot = build_peer_map_snapshot(*world.server, kEpochs);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(peer_ids(*snapshot), (std::vector{node(0x10), node(0x20), node(0x30)}));
  EXPECT_EQ(snapshot->peer_map_epoch, 7u);
  EXPECT_EQ(snapshot->acl_policy_epoch, 3u);
  EXPECT_EQ(snapshot->snapshot_batch_id, 11u);
  EXPECT_EQ(snapshot->address_pool, (wire::Ipv4Network{0x0a4d0000u, 16}));
  // The signature must verify with the control identity's public key over the finished message.
  EXPECT_TRUE(wire::verify_peer_map(*snapshot, world.control_public_key()));

  const wire::PeerEntry& p = snapshot->peers[0];
  EXPECT_EQ(p.node_name, "n16");
  EXPECT_EQ(p.mesh_ip, wire::Ipv4Address{0x0a4d0010u});
  EXPECT_EQ(p.ed25519_public_key, seen_live.ed25519_public_key);
  wire::Bytes32 wg;
  wg.fill(0x10 ^ 0xa5);
  EXPECT_EQ(p.wireguard_public_key, wg);
  EXPECT_EQ(p.capabilities, (std::vector<std::string>{"direct_path_v1", "liveness_v1"}));
  EXPECT_EQ(p.advertised_routes, (std::vector<std::string>{"10.1.0.0/16", "10.9.0.0/16"}));
  EXPECT_EQ(p.allowed_routes, p.advertised_routes);
  EXPECT_TRUE(p.relay_endpoints.empty());
  EXPECT_TRUE(p.direct_endpoints.empty());
  // Last seen: the newer of the stored time and the liveness map's.
  EXPECT_EQ(p.last_seen_unix_seconds, static_cast<std::int64_t>(now));
  EXPECT_EQ(snapshot->peers[1].last_seen_unix_seconds, static_cast<std::int64_t>(now + 1000));
  EXPECT_EQ(snapshot->peers[2].last_seen_unix_seconds, 100);

  // Disabled nodes go without a word; each unreadable record gets exactly one error.
  const auto all = log.lines();
  // Capture runs at Debug level, so equal sizes mean the build logged nothing but the three
  // corruption errors.
  const auto errors = lines_at(log, "ERROR");
  EXPECT_EQ(all.size(), errors.size());
  ASSERT_EQ(errors.size(), 3u);
  struct Expected {
    std::string node;
    std::string operation;
    std::string field;
    nlohmann::json value;
  };
  // Listed in node-id order, the order the builder met the records, even though they were written
  // in another order.
  const Expected expected[] = {
      {"60", "decode_wireguard_public_key", "wg_hex_len", 63},
      {"70", "decode_wireguard_public_key", "wg_hex_len", 64},
      {"80", "parse_advertised_route", "route", "10.6.0.0/33"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].operation);
    const auto& f = errors[i]["fields"];
    EXPECT_EQ(errors[i]["target"], "mesh.control.store_corruption");
    EXPECT_EQ(f["event_kind"], "mesh_control_store_corruption");
    EXPECT_EQ(f["owner"], "control_peer_map_builder");
    EXPECT_EQ(f["operation"], expected[i].operation);
    EXPECT_EQ(f["failure_class"], "corrupt_record");
    // Each expected node is a hex string, parsed base 16 back into the byte given to node(), so
    // "60" stands for node(0x60).
    EXPECT_EQ(f["node_id_short"], commons::crypto::node_id_short_hex(node(static_cast<std::uint8_t>(
                                      std::stoi(expected[i].node, nullptr, 16)))));
    EXPECT_EQ(f[expected[i].field], expected[i].value);
  }
  EXPECT_EQ(errors[0]["fields"]["message"],
            "store NodeRecord.wireguard_public_key hex decode failed; skipping peer in snapshot");
}

// The only record is disabled, so the build reads a non-empty store and still returns a signed
// snapshot with no peers.
TEST(PeerMapSnapshot, EmptyStoreGivesASignedMapWithoutPeers) {
  ControlWorld world;
  store::NodeRecord disabled = active_record(0x40);
  disabled.allocation_state = store::AllocationState::Disabled;
  world.put(disabled);
  // Succeeds with zero peers: an empty result counts as a map, not as an error.
  auto snapshot = build_peer_map_snapshot(*world.server, kEpochs);
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->peers.empty());
  EXPECT_TRUE(wire::verify_peer_map(*snapshot, world.control_public_key()));
}

// Builds keep each stored node's entry between them: whatever changed in between, the framed map
// is the message framed afresh, signed, and the map a builder without kept entries makes.
TEST(PeerMapSnapshot, KeptEntriesFollowEveryChangeOfTheStoreAndTheLiveness) {
  // Each step changes the store or liveness, rebuilds through the hub with the kept cache, and
  // then checks the result against a build from an empty cache.
  trovane::testing::CapturedLog log(runtime::log::Level::Debug);
  ControlWorld world;
  store::NodeRecord gateway = active_record(0x10);
  gateway.roles = {"edge", "gateway"};
  gateway.advertised_routes = {"10.9.0.0/16", "10.1.0.0/16"};
  store::NodeRecord disabled = active_record(0x30);
  disabled.allocation_state = store::AllocationState::Disabled;
  store::NodeRecord corrupt = active_record(0x40);
  corrupt.wireguard_public_key[3] = 'x';
  world.put(gateway);
  world.put(active_record(0x20));
  world.put(disabled);

  struct Step {
    std::string_view change;
    std::function<void()> apply;
    std::vector<NodeId> peers;
    std::size_t kept;    // records kept after the build, active or not
    std::size_t errors;  // corruption errors logged by this build
  };
  // kept counts cached records, active or not: 3 from the start includes disabled 0x30. The
  // corrupt 0x40 is never cached, so the count stays 3 while it is stored, and it is logged again
  // on every build that reads it. Erasing 0x20 drops the count to 2.
  const Step steps[] = {
      {"first build", [] {}, {node(0x10), node(0x20)}, 3, 0},
      {"unchanged", [] {}, {node(0x10), node(0x20)}, 3, 0},
      {"node 0x20 seen live",
       [&] {
         world.clock->advance(30s);
         touch_liveness(*world.pushers->liveness.lock(), node(0x20), *world.clock);
       },
       {node(0x10), node(0x20)}, 3, 0},
      {"0x10 renamed with new routes, 0x30 enabled",
       [&] {
         gateway.node_name = "renamed";
         gateway.advertised_routes = {"10.2.0.0/16"};
         world.put(gateway);
         // Same node id as `disabled`; only the allocation state changes, so the kept entry for
         // 0x30 must flip from excluded to included.
         store::NodeRecord enabled = disabled;
         enabled.allocation_state = store::AllocationState::Allocated;
         world.put(enabled);
       },
       {node(0x10), node(0x20), node(0x30)}, 3, 0},
      {"a corrupt record appears", [&] { world.put(corrupt); }, {node(0x10), node(0x20), node(0x30)}, 3, 1},
      {"the corrupt record stays", [] {}, {node(0x10), node(0x20), node(0x30)}, 3, 1},
      {"0x20 removed, 0x30 disabled again",
       [&] {
         // A deleted record must leave both the map and the cache; re-disabling 0x30 keeps it
         // cached but excluded.
         world.erase(node(0x20));
         world.put(disabled);
       },
       {node(0x10)}, 2, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply();
    // Read before the build so that only errors logged by this build are counted.
    const std::size_t logged = lines_at(log, "ERROR").size();
    // Goes through the hub, which keeps the server's PeerEntryCache between steps; the result
    // holds both the message and its frame.
    auto shared = rebuild_peer_map_snapshot(*world.hub, kEpochs);
    ASSERT_TRUE(shared) << shared.error().message();
    EXPECT_EQ(lines_at(log, "ERROR").size() - logged, step.errors);
    const wire::PeerMapSnapshot& map = (*shared)->message;
    EXPECT_EQ(peer_ids(map), step.peers);
    EXPECT_EQ(world.server->peer_entries->size(), step.kept);
    EXPECT_TRUE(wire::verify_peer_map(map, world.control_public_key()));
    ASSERT_TRUE((*shared)->frame);
    // The shared frame must match encoding the message afresh, so no stale cached bytes reach
    // sessions.
    EXPECT_EQ(*(*shared)->frame, *wire::encode_control_frame(wire::ControlMessage{map}));

    // The kept cache is swapped out for an empty one during the reference build and then put back,
    // so the next step still starts from what the hub kept.
    const std::shared_ptr<PeerEntryCache> kept = std::exchange(world.server->peer_entries,
                                                               std::make_shared<PeerEntryCache>());
    auto fresh = build_peer_map_snapshot(*world.server, kEpochs);
    world.server->peer_entries = kept;
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh, map);
  }
  // One more build after the last step confirms that the rename and route change of 0x10 made in
  // an earlier step survived the later changes.
  const auto& last = (*rebuild_peer_map_snapshot(*world.hub, kEpochs))->message.peers;
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].node_name, "renamed");
  EXPECT_EQ(last[0].advertised_routes, (std::vector<std::string>{"10.2.0.0/16"}));
}

// A build reads again only the records written since the last one, as long as the store still
// knows which those are; past that it reads them all. Either way a record changed in between shows
// changed, and one deleted leaves the map.
TEST(PeerMapSnapshot, EntryChangedBetweenBuildsShowsChangedWhetherOrNotTheStoreKnowsWhatItWrote) {
  // First pass: the store still knows what changed, and 0x30 is erased. Second pass: 0x10 is
  // erased and the store's record of writes is flooded before the build. Both must show the rename
  // of 0x20.
  ControlWorld world;
  world.put(active_record(0x10));
  world.put(active_record(0x20));
  world.put(active_record(0x30));
  ASSERT_TRUE(rebuild_peer_map_snapshot(*world.hub, kEpochs));
  // Commits 5000 deletions of keys no record uses in one transaction, which is what this test
  // relies on to push the store past knowing which records were written since the last build; any
  // failed delete aborts and fails the test.
  const auto forget_what_was_written = [&] {
    auto done = world.database->write([&](store::Txn& txn) -> std::expected<void, store::ControlStoreError> {
      for (int i = 0; i < 5000; ++i) {
        if (auto gone = txn.del(store::Table::Nodes, fmt::format("absent-{:05}", i)); !gone) {
          return std::unexpected(std::move(gone).error());
        }
      }
      return txn.commit();
    });
    ASSERT_TRUE(done) << done.error().message();
  };
  // Runs in order, so the second pass builds on the cache left by the first pass's build.
  for (const bool forgotten : {false, true}) {
    SCOPED_TRACE(forgotten ? "store forgot" : "store knows");
    store::NodeRecord renamed = active_record(0x20);
    renamed.node_name = forgotten ? "renamed-late" : "renamed";
    world.put(renamed);
    // A different node is erased in each pass, so each pass has a deletion of its own to drop from
    // the map.
    world.erase(node(forgotten ? 0x10 : 0x30));
    if (forgotten) forget_what_was_written();
    auto shared = rebuild_peer_map_snapshot(*world.hub, kEpochs);
    ASSERT_TRUE(shared) << shared.error().message();
    const wire::PeerMapSnapshot& map = (*shared)->message;
    const auto named = std::find_if(map.peers.begin(), map.peers.end(),
                                    [](const wire::PeerEntry& p) { return p.node_id == node(0x20); });
    ASSERT_NE(named, map.peers.end());
    EXPECT_EQ(named->node_name, renamed.node_name);
    EXPECT_TRUE(wire::verify_peer_map(map, world.control_public_key()));
    EXPECT_EQ(*(*shared)->frame, *wire::encode_control_frame(wire::ControlMessage{map}));
    // The same swap as in the previous test: the reference build uses an empty cache and the kept
    // one is restored afterwards.
    const std::shared_ptr<PeerEntryCache> kept = std::exchange(world.server->peer_entries,
                                                               std::make_shared<PeerEntryCache>());
    auto fresh = build_peer_map_snapshot(*world.hub->server, kEpochs);
    world.server->peer_entries = kept;
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh, map);
    // Every remaining record is active, so the cache must have exactly one entry per peer; an
    // entry for the erased node would make it larger.
    EXPECT_EQ(world.server->peer_entries->size(), map.peers.size());
  }
}

// Maps whose holders all let go lend their storage to later builds (the test above checks the
// bytes of such builds); a map still held keeps its own.
TEST(PeerMapSnapshot, BuildsIntoTheStorageOfReleasedMaps) {
  // With the store unchanged, a build after the only holder let go lands in the same object and
  // frame buffer; a build while a map is still held must leave that map alone.
  ControlWorld world;
  world.put(active_record(0x10));
  world.put(active_record(0x20));
  SharedPeerMap first = *rebuild_peer_map_snapshot(*world.hub, kEpochs);
  const auto* first_map = first.get();
  // The frame's buffer address is recorded to show reuse of the string storage itself, not just of
  // the owning object.
  const char* first_frame = first->frame->data();
  // The only holder lets go here, which is what makes the storage available to the next build.
  first.reset();
  const SharedPeerMap held = *rebuild_peer_map_snapshot(*world.hub, kEpochs);
  // Same address: the released map was reused rather than a new one allocated.
  EXPECT_EQ(held.get(), first_map);
  EXPECT_EQ(held->frame->data(), first_frame);
  const std::string held_frame = *held->frame;

  // A new record means a different map, built while `held` still owns the reused storage.
  world.put(active_record(0x30));
  const SharedPeerMap other = *rebuild_peer_map_snapshot(*world.hub, kEpochs);
  EXPECT_NE(other.get(), first_map);
  // The bytes of the held map are unchanged, so the new build did not write into storage still in
  // use.
  EXPECT_EQ(*held->frame, held_frame);
  EXPECT_EQ(peer_ids(other->message), (std::vector<NodeId>{node(0x10), node(0x20), node(0x30)}));
  EXPECT_TRUE(wire::verify_peer_map(other->message, world.control_public_key()));
}

// After one good build, an undecodable record makes the next rebuild fail; the statistics must
// still describe the earlier build, and no session is sent anything.
TEST(PeerMapSnapshot, StoreReadFailureFailsTheMapAndLeavesStatisticsAlone) {
  ControlWorld world;
  world.put(active_record(0x10));
  ASSERT_TRUE(rebuild_peer_map_snapshot(*world.hub, kEpochs));
  const std::uint64_t built_at = world.hub->snapshots().stats().last_peer_map.built_at_unix_seconds;
  EXPECT_EQ(world.hub->snapshots().stats().last_peer_map.peer_count, 1u);
  EXPECT_EQ(built_at, world.clock->unix_seconds());

  // Stored data that fails JSON decoding, as the error text below confirms, so the read of all
  // nodes fails.
  world.put_undecodable(node(0x20));
  // Moves the clock so that a wrongly updated built_at would differ from the saved one.
  world.clock->advance(10s);
  // Attached after the good build, so any pair in its queue could only come from the failing call.
  AttachedSession s = world.attach(node(0x10), {});
  auto failed = rebuild_and_broadcast_snapshots(*world.hub, kEpochs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), wire::ControlError::Kind::TransportClosed);
  // The store error is wrapped in a ControlError of kind TransportClosed whose text keeps the
  // store's message.
  EXPECT_TRUE(failed.error().text().starts_with("store error: json (de)serialize failed: ")) << failed.error().text();
  // Neither peer count nor build time moved: statistics are written only by a build that succeeds.
  EXPECT_EQ(world.hub->snapshots().stats().last_peer_map.peer_count, 1u);
  EXPECT_EQ(world.hub->snapshots().stats().last_peer_map.built_at_unix_seconds, built_at);
  EXPECT_EQ(drain(s.queue), "|open");
}

// The policy is stored on the server; the two epochs passed in go into the snapshot as they are,
// and groups and rules keep the policy's order.
TEST(AclSnapshot, CarriesThePolicyInItsOrderSigned) {
  ControlWorld world;
  world.server->acl_policy->store(sample_policy());
  const wire::AclSnapshot snapshot = build_acl_snapshot(*world.server, 4, 9);
  EXPECT_EQ(snapshot.acl_policy_epoch, 4u);
  EXPECT_EQ(snapshot.snapshot_batch_id, 9u);
  EXPECT_EQ(snapshot.mesh_domain, "mesh.example");
  // Group members are node names such as "n16", as sample_policy gives them.
  EXPECT_EQ(snapshot.groups, (std::vector<wire::AclGroupMsg>{{"admins", {"n16", "n32"}}, {"web", {"n48"}}}));
  ASSERT_EQ(snapshot.rules.size(), 2u);
  const wire::AclRuleEncoded& first = snapshot.rules[0];
  EXPECT_EQ(first.from, (std::vector<wire::WireAclPrincipal>{{wire::WireAclPrincipal::Kind::Group, "admins"}}));
  EXPECT_EQ(first.to_kind, wire::AclToKind::Node);
  EXPECT_EQ(first.to, (std::vector<wire::WireAclDestination>{{wire::WireAclDestination::Kind::Node, "n48", "", 443},
                                                            {wire::WireAclDestination::Kind::Node, "n64", "", {}}}));
  EXPECT_EQ(first.via, std::nullopt);
  EXPECT_EQ(first.protocols.kind, wire::WireAclRuleProtocols::Kind::TcpUdp);
  EXPECT_EQ(first.protocols.values, (std::vector{wire::AclProtocol::Tcp, wire::AclProtocol::Udp}));
  // Each encoded rule carries the canonical bytes the ACL module computes for the same policy
  // rule.
  EXPECT_EQ(first.canonical, acl::acl_rule_canonical_bytes(sample_policy().rules[0]));
  const wire::AclRuleEncoded& second = snapshot.rules[1];
  EXPECT_EQ(second.to, (std::vector<wire::WireAclDestination>{{wire::WireAclDestination::Kind::Cidr, "", "10.1.0.0/16", {}}}));
  EXPECT_EQ(second.via, "n32");
  EXPECT_EQ(second.protocols.kind, wire::WireAclRuleProtocols::Kind::IcmpEcho);
  EXPECT_TRUE(wire::verify_acl_snapshot(snapshot, world.control_public_key()));
}

// With no policy stored, the snapshot has no groups and no rules but is still signed.
TEST(AclSnapshot, EmptyPolicySignsTwoZeroCounts) {
  ControlWorld world;
  const wire::AclSnapshot snapshot = build_acl_snapshot(*world.server, 1, 2);
  EXPECT_TRUE(snapshot.groups.empty());
  EXPECT_TRUE(snapshot.rules.empty());
  // The signing bytes of an empty policy end in eight zero bytes, where the two counts named in
  // the test go.
  const auto bytes = wire::acl_snapshot_signing_bytes(snapshot);
  // Guards the `end() - 8` below from stepping before begin().
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 8, bytes.end()), std::vector<std::uint8_t>(8, 0));
  EXPECT_TRUE(wire::verify_acl_snapshot(snapshot, world.control_public_key()));
}

// Parses the address; a parse failure is recorded against the test but still yields a default
// SocketAddress, so the case keeps running.
RegisteredCandidate candidate(std::string_view addr, wire::CandidateSource source, std::uint64_t observed) {
  auto parsed = commons::net::parse_socket_address(addr);
  EXPECT_TRUE(parsed) << addr;
  return RegisteredCandidate{parsed.value_or(commons::net::SocketAddress{}), observed, source};
}

// One table of cases: a snapshot is omitted only when the epoch is 0 and no entry survives; any
// nonzero epoch gives one, even if it has no entries.
TEST(DirectEndpointSnapshot, KeepsActiveNodesAndOmitsAnUnchangedEmptyRegistry) {
  using wire::CandidateSource;
  struct Case {
    std::string name;
    std::uint64_t epoch;
    bool with_candidates;
    bool store_fails;
    std::optional<std::size_t> entries;  // none: no snapshot
    std::size_t warnings;
  };
  // The disabled node's candidates are always dropped. A store failure logs one warning and drops
  // every candidate, since no node can be confirmed active.
  const Case cases[] = {
      {"empty registry never changed", 0, false, false, std::nullopt, 0},
      {"empty registry after changes", 5, false, false, 0, 0},
      {"candidates of active and disabled nodes", 3, true, false, 1, 0},
      {"store failure with changes", 2, true, true, 0, 1},
      {"store failure, never changed", 0, true, true, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so each case counts only its own warnings.
    trovane::testing::CapturedLog log(runtime::log::Level::Debug);
    ControlWorld world;
    world.put(active_record(0x10));
    store::NodeRecord disabled = active_record(0x20);
    disabled.disabled_at_unix = 5;
    world.put(disabled);
    // Makes the read of active nodes fail, as the warning's error text below shows.
    if (c.store_fails) world.put_undecodable(node(0x30));
    DirectEndpointRegistry& registry = world.install_registry();
    // Set before the build; epoch 0 stands for a registry that never changed.
    registry.endpoint_epoch = c.epoch;
    if (c.with_candidates) {
      registry.candidates[node(0x10)] = {candidate("[2001:db8::1]:7", CandidateSource::SelfReported, 40),
                                         candidate("192.0.2.9:41641", CandidateSource::ServerReflexiveStun, 41)};
      registry.candidates[node(0x20)] = {candidate("192.0.2.10:5", CandidateSource::SelfReported, 42)};
    }
    // Takes the registry directly; the result is optional and empty when nothing is to be sent.
    const auto snapshot = build_direct_endpoint_snapshot(*world.server, registry);
    // Case 5 has candidates but epoch 0: once the failed read drops them all, no snapshot is sent.
    ASSERT_EQ(snapshot.has_value(), c.entries.has_value());
    if (snapshot) {
      EXPECT_EQ(snapshot->direct_endpoint_epoch, c.epoch);
      ASSERT_EQ(snapshot->entries.size(), *c.entries);
      EXPECT_TRUE(wire::verify_direct_endpoint_snapshot(*snapshot, world.control_public_key()));
      if (!snapshot->entries.empty()) {
        EXPECT_EQ(snapshot->entries[0],
                  (wire::DirectEndpointEntry{node(0x10),
                                             {{"[2001:db8::1]:7", CandidateSource::SelfReported, 40},
                                              {"192.0.2.9:41641", CandidateSource::ServerReflexiveStun, 41}},
                                             90}));
      }
    }
    const auto warnings = lines_at(log, "WARN");
    ASSERT_EQ(warnings.size(), c.warnings);
    if (c.warnings) {
      const auto& f = warnings[0]["fields"];
      EXPECT_EQ(warnings[0]["target"], "mesh.control.direct");
      EXPECT_EQ(f["message"], "failed to read active nodes for direct endpoint filtering");
      EXPECT_EQ(f["event_kind"], "mesh_direct_snapshot_build_failure");
      EXPECT_EQ(f["owner"], "control_direct_snapshot_builder");
      EXPECT_EQ(f["operation"], "read_active_nodes");
      EXPECT_EQ(f["failure_class"], "store_error");
      EXPECT_TRUE(f["error"].get<std::string>().starts_with("json (de)serialize failed: ")) << f.dump();
    }
  }
}

// On attach, a session advertising direct_path_v1 is queued the current direct-endpoint snapshot;
// a session without the capability is queued nothing.
TEST(DirectEndpointSnapshot, NewDirectPathSessionIsSentTheCurrentSnapshot) {
  ControlWorld world;
  world.put(active_record(0x10));
  DirectEndpointRegistry& registry = world.install_registry();
  registry.candidates[node(0x10)] = {candidate("192.0.2.9:41641", wire::CandidateSource::ServerReflexiveStun, 41)};
  registry.endpoint_epoch = 1;
  // The second argument is the session's capability list.
  AttachedSession direct = world.attach(node(0x10), {"direct_path_v1"});
  AttachedSession plain = world.attach(node(0x20), {});
  std::vector<SessionPush> items;
  // drain lists the queued push kinds separated by commas, then the queue state after a '|'.
  EXPECT_EQ(drain(direct.queue, &items), "DirectEndpoints|open");
  EXPECT_EQ(std::get<push::DirectEndpoints>(items[0]).snapshot->message.entries.size(), 1u);
  EXPECT_EQ(drain(plain.queue), "|open");
}

// The join result joins the node's identity, the control binding, a peer map and ACL snapshot with
// matching epochs, and the relay list; it fails if the peer map cannot be built.
TEST(JoinResult, CarriesTheFirstPairAndTheSortedRelayList) {
  ControlWorld world;
  world.put(active_record(0x10));
  // Given out of order, with a duplicate name, to show the sort below: by name, then by address.
  world.server->relay_endpoints = {{"relay-b", "198.51.100.2:443"}, {"relay-a", "198.51.100.9:443"},
                                   {"relay-a", "198.51.100.1:443"}};
  world.server->acl_policy->store(sample_policy());
  auto result = build_join_result(*world.server, node(0x10), wire::Ipv4Address{0x0a4d0010u}, kEpochs);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->node_id, node(0x10));
  EXPECT_EQ(result->mesh_ip, wire::Ipv4Address{0x0a4d0010u});
  EXPECT_EQ(result->control_binding,
            (wire::ControlBindingMsg{"", world.server->identity->node_id(), world.control_public_key()}));
  EXPECT_EQ(peer_ids(result->peer_map_snapshot), std::vector{node(0x10)});
  EXPECT_EQ(result->acl_snapshot.acl_policy_epoch, result->peer_map_snapshot.acl_policy_epoch);
  EXPECT_EQ(result->acl_snapshot.snapshot_batch_id, result->peer_map_snapshot.snapshot_batch_id);
  EXPECT_EQ(result->acl_snapshot.rules.size(), 2u);
  // relay-a's two addresses sort by address, then relay-b follows.
  EXPECT_EQ(result->relay_endpoints, (std::vector<wire::Endpoint>{{"relay-a", "198.51.100.1:443"},
                                                                  {"relay-a", "198.51.100.9:443"},
                                                                  {"relay-b", "198.51.100.2:443"}}));

  // An unreadable record makes the peer map fail, and with it the whole join result.
  world.put_undecodable(node(0x20));
  EXPECT_FALSE(build_join_result(*world.server, node(0x10), wire::Ipv4Address{0x0a4d0010u}, kEpochs));
}

// Joins that come at once share builds; each still gets a pair built after its own write, which
// every other session was sent before the join is answered.
TEST(FreshSnapshotPair, EveryCallerGetsAPairWithItsOwnWriteAndOthersWereSentIt) {
  // Twenty-four threads each write a node and bump the epochs, then ask for a pair; builds may be
  // shared, but each pair must hold its caller's own node.
  ControlWorld world;
  world.put_epochs(kEpochs);
  world.put(active_record(0x01));
  AttachedSession watcher = world.attach(node(0x01), {});
  // Node bytes 0x10 to 0x27, none colliding with the watcher's 0x01 or the later 0x02.
  constexpr int kJoins = 24;
  std::vector<std::optional<push::SnapshotPair>> got(kJoins);
  std::vector<std::thread> joins;
  for (int i = 0; i < kJoins; ++i) {
    joins.emplace_back([&, i] {
      const auto first = static_cast<std::uint8_t>(0x10 + i);
      // Returns the store epochs after this write; fresh_snapshot_pair needs a pair built from a
      // read at least that new.
      const store::StoreEpochs written = world.put_and_bump(active_record(first));
      auto pair = fresh_snapshot_pair(*world.hub, node(first), written);
      if (pair) got[i] = std::move(*pair);
    });
  }
  for (auto& t : joins) t.join();
  // Distinct peer-map objects stand for distinct builds.
  std::set<const EncodedMessage<wire::PeerMapSnapshot>*> builds;
  for (int i = 0; i < kJoins; ++i) {
    ASSERT_TRUE(got[i]) << i;
    const auto peers = peer_ids(got[i]->peer_map->message);
    EXPECT_TRUE(std::find(peers.begin(), peers.end(), node(static_cast<std::uint8_t>(0x10 + i))) != peers.end()) << i;
    EXPECT_TRUE(wire::verify_peer_map(got[i]->peer_map->message, world.control_public_key()));
    builds.insert(got[i]->peer_map.get());
  }
  // Sharing can only lower the build count below one per join.
  EXPECT_LE(world.hub->snapshots().pair_builds().started, static_cast<std::uint64_t>(kJoins));
  // Equal counts mean each build produced exactly one pair, given to every caller it served.
  EXPECT_EQ(world.hub->snapshots().pair_builds().started, builds.size())
      << "each build answers its callers with one shared pair";
  std::vector<SessionPush> sent;
  drain(watcher.queue, &sent);
  ASSERT_FALSE(sent.empty());
  // The watcher's last push holds all 25 nodes: node 0x01 plus every joined node.
  EXPECT_EQ(peer_ids(std::get<push::SnapshotPair>(sent.back()).peer_map->message).size(), kJoins + 1u);

  // A caller with a write after all of them needs a build of its own.
  const store::StoreEpochs written = world.put_and_bump(active_record(0x02));
  auto later = fresh_snapshot_pair(*world.hub, node(0x02), written);
  ASSERT_TRUE(later);
  EXPECT_EQ(world.hub->snapshots().pair_builds().started, builds.size() + 1);
  EXPECT_EQ(later->peer_map->message.snapshot_batch_id, written.last_snapshot_batch_id);
}

// The joins of one group commit ask one after another (on one core they seldom overlap): the
// first builds, and the others take its pair, whose read already saw their writes; a later write
// needs a new build.
TEST(FreshSnapshotPair, CallersWhoseWritesTheNewestPairHoldsShareItWithoutWaiting) {
  // Three writes happen before any request, so the first build already reads all three and the
  // other two callers reuse its pair.
  ControlWorld world;
  world.put_epochs(kEpochs);
  std::vector<store::StoreEpochs> written;
  // Written in id order, so the first caller's build sees all three records.
  for (std::uint8_t first : {0x10, 0x20, 0x30}) written.push_back(world.put_and_bump(active_record(first)));
  AttachedSession watcher = world.attach(node(0x01), {});

  std::vector<push::SnapshotPair> got;
  for (std::size_t i = 0; i < written.size(); ++i) {
    auto pair = fresh_snapshot_pair(*world.hub, node(static_cast<std::uint8_t>(0x10 * (i + 1))), written[i]);
    ASSERT_TRUE(pair) << pair.error().message();
    got.push_back(std::move(*pair));
  }
  // One build for three callers: the second and third epochs are already covered by the newest
  // pair.
  EXPECT_EQ(world.hub->snapshots().pair_builds().started, 1u);
  for (const push::SnapshotPair& pair : got) {
    EXPECT_EQ(pair.peer_map.get(), got[0].peer_map.get());
    EXPECT_EQ(pair.acl.get(), got[0].acl.get());
  }
  EXPECT_EQ(peer_ids(got[0].peer_map->message), (std::vector{node(0x10), node(0x20), node(0x30)}));
  // The pair's batch id equals that of the last write, which is why earlier writes count as
  // covered.
  EXPECT_EQ(got[0].peer_map->message.snapshot_batch_id, written.back().last_snapshot_batch_id);
  EXPECT_EQ(drain(watcher.queue), "SnapshotPair|open") << "the shared pair is broadcast once";

  const store::StoreEpochs newer = world.put_and_bump(active_record(0x40));
  auto rebuilt = fresh_snapshot_pair(*world.hub, node(0x40), newer);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(world.hub->snapshots().pair_builds().started, 2u);
  EXPECT_EQ(peer_ids(rebuilt->peer_map->message), (std::vector{node(0x10), node(0x20), node(0x30), node(0x40)}));
  EXPECT_TRUE(wire::verify_peer_map(rebuilt->peer_map->message, world.control_public_key()));
  EXPECT_EQ(drain(watcher.queue), "SnapshotPair|open");
}

// A hub with one session attached, on a runtime of one worker and one blocking-pool thread.
struct PairBuildWorld {
  // Members initialize in declaration order: `world` must precede `watcher`, whose initializer
  // writes epochs into it, and `builds`, which refers to its hub.
  runtime::Runtime rt{1, 1};
  ControlWorld world;
  // Epochs are stored before the watcher attaches, so pair builds have epochs to read.
  AttachedSession watcher = [this] {
    world.put_epochs(kEpochs);
    return world.attach(node(0x01), {});
  }();
  // A reference into the hub owned by `world`, valid as long as this struct lives.
  SnapshotBroadcaster& builds = world.hub->snapshots();
};

// The pair the join of node(first), whose store write gave `written`, awaits on the runtime's
// worker; the future holds it once it is answered.
std::future<std::expected<push::SnapshotPair, wire::ControlError>> ask_for_pair(runtime::Runtime& rt,
                                                                               ControlWorld& world,
                                                                               std::uint8_t first,
                                                                               const store::StoreEpochs& written) {
  using Result = std::expected<push::SnapshotPair, wire::ControlError>;
  // The promise is shared so that the completion handler can set it after this function has
  // returned.
  auto answered = std::make_shared<std::promise<Result>>();
  std::future<Result> answer = answered->get_future();
  const NodeId id = node(first);
  // Creates the awaitable here; it does not start until co_spawn hands it to the runtime's worker.
  auto fresh = async_fresh_snapshot_pair(*world.hub, id, written);
  // The exception pointer is ignored; the future is answered with the coroutine's result.
  boost::asio::co_spawn(rt.io(), std::move(fresh),
                        [answered](std::exception_ptr, Result result) { answered->set_value(std::move(result)); });
  return answer;
}

// Returns once everything posted to the runtime's one worker before the call has run.
void run_what_is_posted(runtime::Runtime& rt) {
  auto nothing = []() -> boost::asio::awaitable<void> { co_return; };
  // With one worker, the empty coroutine cannot finish before the handlers posted ahead of it, so
  // returning means they have run.
  rt.block_on(nothing());
}

// Joins await their pair without a thread: with the blocking pool's only thread taken, every join
// queues for one build, which answers them all with one pair that holds every write. A failed
// build answers every caller it was for with its error, and the next caller builds again.
TEST(FreshSnapshotPair, AwaitingCallersHoldNoThreadAndShareOneBuild) {
  using Result = std::expected<push::SnapshotPair, wire::ControlError>;
  // The pool's only thread is taken first, so builds cannot start while three joins queue;
  // releasing it gives one build for all three. Afterwards a failing store answers two callers
  // with the error, and a repaired one builds again.
  PairBuildWorld pair_world;
  auto& [rt, world, watcher, builds] = pair_world;

  const auto ask = [&](std::uint8_t first, const store::StoreEpochs& written) {
    return ask_for_pair(rt, world, first, written);
  };
  // Takes the pool's thread until the returned promise is set.
  const auto hold_pool = [&] {
    auto release = std::make_shared<std::promise<void>>();
    // The task blocks the pool thread on the future until the returned promise is set.
    rt.blocking_pool().submit([held = release->get_future()] { held.wait(); });
    return release;
  };
  // Everything posted to the runtime's one worker before this has run: each join has queued.
  const auto settle = [&] { run_what_is_posted(rt); };

  // Held before any join, so none of them can start a build.
  auto release = hold_pool();
  std::vector<std::future<Result>> answers;
  std::vector<store::StoreEpochs> written;
  for (std::uint8_t first : {0x10, 0x20, 0x30}) {
    written.push_back(world.put_and_bump(active_record(first)));
    answers.push_back(ask(first, written.back()));
  }
  // Every join coroutine has run up to where it waits, so the counts below are final.
  settle();
  {
    const PairBuildCounts counts = builds.pair_builds();
    // Three callers are waiting and no build has begun, because the pool thread is still held.
    EXPECT_EQ(counts.waiting, 3u);
    EXPECT_EQ(counts.started, 0u);
  }
  // Freeing the pool thread lets the one queued build run for all three waiters.
  release->set_value();
  std::vector<Result> got;
  for (auto& answer : answers) got.push_back(answer.get());
  EXPECT_EQ(builds.pair_builds().started, 1u);
  for (const Result& pair : got) {
    ASSERT_TRUE(pair) << pair.error().message();
    EXPECT_EQ(pair->peer_map.get(), got[0]->peer_map.get());
  }
  EXPECT_EQ(peer_ids(got[0]->peer_map->message), (std::vector{node(0x10), node(0x20), node(0x30)}));
  EXPECT_EQ(got[0]->peer_map->message.snapshot_batch_id, written.back().last_snapshot_batch_id);
  EXPECT_TRUE(wire::verify_peer_map(got[0]->peer_map->message, world.control_public_key()));
  EXPECT_EQ(drain(watcher.queue), "SnapshotPair|open") << "one build, one broadcast";

  // A write the newest pair holds is answered with it, without a build.
  const Result again = ask(0x10, written[0]).get();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->peer_map.get(), got[0]->peer_map.get());
  EXPECT_EQ(builds.pair_builds().started, 1u);

  // A corrupt record makes the next read fail until it is erased.
  world.put_undecodable(node(0x50));
  release = hold_pool();
  // Both failing callers use the same epochs, so one build serves them.
  const store::StoreEpochs failing = world.put_and_bump(active_record(0x40));
  std::vector<std::future<Result>> failed;
  failed.push_back(ask(0x40, failing));
  // Node 0x41 is never written; the caller only needs a pair at least as new as `failing`.
  failed.push_back(ask(0x41, failing));
  settle();
  release->set_value();
  for (auto& answer : failed) {
    const Result result = answer.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), wire::ControlError::Kind::TransportClosed);
    EXPECT_TRUE(result.error().text().starts_with("store error: json (de)serialize failed: ")) << result.error().text();
  }
  // One failed build for both callers; the failure is not retried for them.
  EXPECT_EQ(builds.pair_builds().started, 2u);
  EXPECT_EQ(drain(watcher.queue), "|open");

  // With the corrupt record gone, the next caller must build again; no failed result is cached.
  world.erase(node(0x50));
  // 0x40, written before the failed build, is still in the store and shows in the rebuilt map.
  const store::StoreEpochs mended = world.put_and_bump(active_record(0x60));
  const Result rebuilt = ask(0x60, mended).get();
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(builds.pair_builds().started, 3u);
  EXPECT_EQ(peer_ids(rebuilt->peer_map->message),
            (std::vector{node(0x10), node(0x20), node(0x30), node(0x40), node(0x60)}));
}

// While joins stream in, a build is followed by a pause of kPairBuildPauseFactor times its length,
// at most kMaxPairBuildPause, on the hub's clock: joins that come during the build or the pause
// share the build after it. A join that comes once the pause has passed is built for at once.
// A build is made to last on the manual clock by holding the liveness map, which it reads midway.
TEST(FreshSnapshotPair, JoinsDuringABuildOrItsPauseShareTheNextBuildAndALoneJoinBuildsAtOnce) {
  using Result = std::expected<push::SnapshotPair, wire::ControlError>;
  // A build lasts on the manual clock only while the liveness lock is held, since the build stops
  // when it reads the map. Builds run without the lock take zero clock time, so their pause is
  // zero and the next lone join builds at once.
  PairBuildWorld pair_world;
  auto& [rt, world, watcher, builds] = pair_world;

  // Each call writes a node, spawns its join and drains the worker, so by return the join has
  // either queued or started a build.
  const auto ask = [&](std::uint8_t first) {
    const store::StoreEpochs written = world.put_and_bump(active_record(first));
    std::future<Result> answer = ask_for_pair(rt, world, first, written);
    // Everything posted to the runtime's one worker has run: the join has queued or been answered.
    run_what_is_posted(rt);
    return answer;
  };
  // Counts builds begun; a build that is held at the liveness lock has already raised it.
  const auto started = [&] { return builds.pair_builds().started; };
  // A zero-length wait reports whether the answer has arrived without blocking.
  const auto ready = [](const std::future<Result>& answer) {
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };

  struct Case {
    std::chrono::milliseconds build_takes;
    std::chrono::milliseconds pause;
  };
  // The builds of 2 and 3 ms (below) pause for their own multiple, the one of 10 ms for the bound.
  static_assert(3ms * kPairBuildPauseFactor < kMaxPairBuildPause);
  static_assert(10ms * kPairBuildPauseFactor > kMaxPairBuildPause);
  for (const Case& c : {Case{2ms, 2ms * kPairBuildPauseFactor}, Case{10ms, kMaxPairBuildPause}}) {
    SCOPED_TRACE(c.build_takes.count());
    const std::uint64_t before = started();
    // Builds so far are 0, then 2, so the first nodes are 0x10 and then 0x30, and each group's ids
    // rise above every earlier one.
    const auto first = static_cast<std::uint8_t>(0x10 + 0x10 * before);
    std::optional<std::future<Result>> lone;
    {
      // Taken before the join so its build stalls at the liveness read after it has started.
      auto liveness = world.pushers->liveness.lock();
      lone = ask(first);
      while (started() == before) std::this_thread::yield();
      // The clock moves while the build is stalled, so the build's measured length is exactly
      // build_takes.
      world.clock->advance(c.build_takes);
    }
    // A join that finds no build running and no pause is built for at once.
    ASSERT_EQ(world.clock->sleepers(), 0u);
    const Result alone = lone->get();
    ASSERT_TRUE(alone) << alone.error().message();
    EXPECT_EQ(started(), before + 1);
    EXPECT_EQ(peer_ids(alone->peer_map->message).back(), node(first));

    std::vector<std::future<Result>> streamed;
    // Three joins arrive during the pause after the lone build and queue behind it.
    for (std::uint8_t i = 1; i <= 3; ++i) streamed.push_back(ask(static_cast<std::uint8_t>(first + i)));
    // One sleeper: the build for the queued joins is waiting on the clock until the pause ends.
    EXPECT_EQ(world.clock->sleepers(), 1u) << "the next build waits on the clock";
    // One millisecond short of the pause: nothing may be answered yet.
    world.clock->advance(c.pause - 1ms);
    for (const auto& answer : streamed) EXPECT_FALSE(ready(answer));
    EXPECT_EQ(started(), before + 1) << "no build before the pause has passed";
    world.clock->advance(1ms);
    std::vector<Result> got;
    for (auto& answer : streamed) got.push_back(answer.get());
    // The three joins of the pause share one build, so the count rises by one.
    EXPECT_EQ(started(), before + 2) << "one build for every join that came during the pause";
    for (const Result& pair : got) {
      ASSERT_TRUE(pair) << pair.error().message();
      EXPECT_EQ(pair->peer_map.get(), got[0]->peer_map.get());
    }
    const std::vector<NodeId> peers = peer_ids(got[0]->peer_map->message);
    // The ids rise, so the four newest nodes are the last four peers in the map.
    EXPECT_EQ(std::vector(peers.end() - 4, peers.end()),
              (std::vector{node(first), node(first + 1), node(first + 2), node(first + 3)}));
    EXPECT_TRUE(wire::verify_peer_map(got[0]->peer_map->message, world.control_public_key()));
    EXPECT_EQ(drain(watcher.queue), "SnapshotPair|open") << "the pairs merge in the watcher's queue";
  }

  // Joins that come while a build runs share the one after it, which waits for the pause too.
  std::optional<std::future<Result>> running;
  std::vector<std::future<Result>> during;
  {
    // This build is held for 3 ms; the two joins asked while it runs must wait for it and its
    // pause.
    auto liveness = world.pushers->liveness.lock();
    running = ask(0x50);
    while (started() == 4) std::this_thread::yield();
    // 3 ms puts the pause below the bound, per the static_assert above, so it is 3 ms times the
    // factor.
    world.clock->advance(3ms);
    // These joins come after the build began, so its read may predate their writes; they need the
    // next build.
    during.push_back(ask(0x51));
    during.push_back(ask(0x52));
  }
  ASSERT_TRUE(running->get());
  EXPECT_EQ(started(), 5u);
  // The pause counts from the build's end, which came at the current clock time, so one
  // millisecond less leaves both waiting.
  world.clock->advance(3ms * kPairBuildPauseFactor - 1ms);
  for (const auto& answer : during) EXPECT_FALSE(ready(answer));
  world.clock->advance(1ms);
  const Result shared = during[0].get();
  ASSERT_TRUE(shared);
  EXPECT_EQ(during[1].get()->peer_map.get(), shared->peer_map.get());
  // The two joins that came during the build share the sixth build.
  EXPECT_EQ(started(), 6u);

  // A join that comes when the pause after a slow build has passed, with nobody waiting, is built
  // for at once.
  {
    // A 10 ms build, whose pause is capped at kMaxPairBuildPause.
    auto liveness = world.pushers->liveness.lock();
    running = ask(0x60);
    while (started() == 6) std::this_thread::yield();
    world.clock->advance(10ms);
  }
  ASSERT_TRUE(running->get());
  // The whole capped pause passes with nobody waiting, so nothing holds the next join back.
  world.clock->advance(kMaxPairBuildPause);
  std::future<Result> quiet = ask(0x61);
  // No sleeper: the lone join built at once instead of waiting on the clock.
  ASSERT_EQ(world.clock->sleepers(), 0u);
  const Result next = quiet.get();
  ASSERT_TRUE(next);
  // The held build was the seventh; the quiet join's own build is the eighth.
  EXPECT_EQ(started(), 8u);
  EXPECT_EQ(peer_ids(next->peer_map->message).back(), node(0x61));
}

// The join result takes the shared pair's JSON instead of writing the peer map again: the bytes
// are those of the whole result written at once.
TEST(JoinResultFrame, IsTheWholeResultAroundTheSharedSnapshots) {
  // Relays, an ACL policy and a gateway with routes are set so that every part of the result
  // carries real content.
  ControlWorld world;
  world.put_epochs(kEpochs);
  world.server->acl_policy->store(sample_policy());
  world.server->relay_endpoints = {wire::Endpoint{"relay-b", "relay-b.example:7444"}, wire::Endpoint{"relay-a", "relay-a.example:443"}};
  store::NodeRecord gateway = active_record(0x10);
  gateway.roles = {"edge", "gateway"};
  gateway.advertised_routes = {"10.9.0.0/16"};
  world.put(gateway);
  world.put(active_record(0x20));
  // kEpochs are the stored epochs, so a pair built from the current store satisfies this caller.
  auto pair = fresh_snapshot_pair(*world.hub, node(0x20), kEpochs);
  ASSERT_TRUE(pair) << pair.error().message();
  // The frame comes in three pieces: bytes written for this result, a view into the pair's
  // peer-map frame, and more bytes written after it.
  auto result_frame = join_result_frame(*world.server, node(0x20), wire::Ipv4Address{0x0a4d0020u}, *pair);
  ASSERT_TRUE(result_frame) << result_frame.error().message();
  const wire::SplicedFrame& pieces = result_frame->frame;
  // Joining the pieces must give exactly the bytes of encoding the whole join result in one pass.
  const std::string spliced = pieces.head + std::string(pieces.shared) + pieces.tail;
  auto whole = build_join_result(*world.server, node(0x20), wire::Ipv4Address{0x0a4d0020u}, kEpochs);
  ASSERT_TRUE(whole) << whole.error().message();
  const wire::ControlMessage message{std::move(*whole)};
  EXPECT_EQ(spliced, *wire::encode_control_frame(message));
  // The peer map is written from the pair's own frame, which the result keeps alive.
  EXPECT_EQ(result_frame->peer_map, pair->peer_map);
  const std::string& shared_frame = *pair->peer_map->frame;
  // The shared piece lies inside the pair's frame buffer, so it is a view and not a copy.
  EXPECT_GE(pieces.shared.data(), shared_frame.data());
  EXPECT_LE(pieces.shared.data() + pieces.shared.size(), shared_frame.data() + shared_frame.size());

  // What the node reads: the shared pair's snapshots, each verified with the control's key.
  const auto decoded =
      wire::decode_control_frame(std::span(reinterpret_cast<const std::uint8_t*>(spliced.data()), spliced.size()));
  ASSERT_TRUE(decoded) << decoded.error().message();
  const auto& result = std::get<wire::JoinResult>(decoded->body);
  EXPECT_EQ(result.peer_map_snapshot, pair->peer_map->message);
  EXPECT_EQ(result.acl_snapshot, pair->acl->message);
  EXPECT_EQ(peer_ids(result.peer_map_snapshot), (std::vector{node(0x10), node(0x20)}));
  const wire::Bytes32 control_key = world.server->identity->ed25519_public_key();
  EXPECT_TRUE(wire::verify_peer_map(result.peer_map_snapshot, control_key));
  EXPECT_TRUE(wire::verify_acl_snapshot(result.acl_snapshot, control_key));
}

// A node that resumes has its older session still attached while its pair is built: that session
// is not sent the pair, and the new one, once attached, takes the newest broadcast pair.
TEST(FreshSnapshotPair, TheCallersOwnSessionsAreLeftOutAndANewSessionTakesTheNewestPair) {
  // Node 0x20 has an older session attached while its pair is built; broadcasts skip the caller's
  // own sessions and reach every other node's.
  ControlWorld world;
  world.put_epochs(kEpochs);
  world.put(active_record(0x10));
  world.put(active_record(0x20));
  AttachedSession other = world.attach(node(0x10), {});
  AttachedSession older = world.attach(node(0x20), {});
  // Node 0x20 is the caller, so only the session of 0x10 receives the broadcast.
  auto pair = fresh_snapshot_pair(*world.hub, node(0x20), kEpochs);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(drain(other.queue), "SnapshotPair|open");
  // The caller's older session gets nothing from its own build.
  EXPECT_EQ(drain(older.queue), "|open");

  AttachedSession newer = world.attach(node(0x20), {});
  const std::uint64_t batch = pair->peer_map->message.snapshot_batch_id;
  // The new session's epochs are all the pair's batch id, so the newest broadcast pair already
  // covers them and no rebuild is needed.
  ASSERT_TRUE(send_newest_snapshots(*world.hub, node(0x20), newer.id, {batch, batch, batch}));
  std::vector<SessionPush> got;
  EXPECT_EQ(drain(newer.queue, &got), "SnapshotPair|open");
  EXPECT_EQ(std::get<push::SnapshotPair>(got[0]).peer_map.get(), pair->peer_map.get());
  EXPECT_EQ(drain(other.queue), "|open") << "nobody else is sent it again";

  // Without blocking: the same pair again, and nothing for a session that is no longer current.
  EXPECT_TRUE(send_newest_broadcast(*world.hub, node(0x20), newer.id, {batch, batch, batch}));
  EXPECT_EQ(drain(newer.queue), "SnapshotPair|open");
  // The older id is no longer current once a newer session of the node is attached: the call
  // succeeds but sends it nothing.
  EXPECT_TRUE(send_newest_broadcast(*world.hub, node(0x20), older.id, {batch, batch, batch}));
  // The older session's queue reads closed.
  EXPECT_EQ(drain(older.queue), "|closed");
  // A write newer than every broadcast cannot be answered without a rebuild: nothing is sent.
  EXPECT_FALSE(send_newest_broadcast(*world.hub, node(0x20), newer.id, {batch + 1, batch + 1, batch + 1}));
  EXPECT_EQ(drain(newer.queue), "|open");
  EXPECT_EQ(drain(other.queue), "|open");

  // A write newer than every broadcast: the pair is rebuilt and every session gets it.
  ASSERT_TRUE(send_newest_snapshots(*world.hub, node(0x20), newer.id, {batch + 1, batch + 1, batch + 1}));
  EXPECT_EQ(drain(newer.queue), "SnapshotPair|open");
  EXPECT_EQ(drain(other.queue), "SnapshotPair|open");
}

// A join burst can outrun a session's loop by more than its queue holds. The session stays, and
// its queue holds one pair, the newest, whatever order the builds end in.
TEST(SnapshotBroadcast, ASessionThatFallsBehindStaysAndHoldsOnlyTheNewestPair) {
  // More broadcasts than the queue holds go to a session that never drains; no warning is logged
  // and it stays current.
  trovane::testing::CapturedLog log;
  ControlWorld world;
  world.put(active_record(0x10));
  AttachedSession slow = world.attach(node(0x10), {});
  // Three more pairs than the queue can hold, so overflowing it would drop the session if pairs
  // simply queued up.
  const std::uint64_t last = kPushQueueCapacity + 3;
  for (std::uint64_t batch = 1; batch <= last; ++batch) {
    // Peer-map epoch and batch id move together while the ACL epoch stays at 3.
    ASSERT_TRUE(rebuild_and_broadcast_snapshots(*world.hub, {batch, 3, batch}));
  }
  // An older batch ending after the newest must not replace the newer pair already queued.
  ASSERT_TRUE(rebuild_and_broadcast_snapshots(*world.hub, {5, 3, 5}));  // a build that ended late

  EXPECT_TRUE(is_current_session(*world.hub, node(0x10), slow.id));
  std::vector<SessionPush> got;
  drain(slow.queue, &got);
  std::vector<std::uint64_t> batches;
  for (const auto& item : got) batches.push_back(std::get<push::SnapshotPair>(item).peer_map->message.snapshot_batch_id);
  // One item remains: each newer pair took the queued pair's place, and the late older one did
  // not.
  EXPECT_EQ(batches, std::vector<std::uint64_t>{last}) << "each pair took the place of the one queued before it";
  EXPECT_TRUE(lines_at(log, "WARN").empty());
}

// One session's queue is filled with non-pair items, so the pair cannot take a queued pair's
// place; that session alone is removed and logged, while the others share one pair.
TEST(SnapshotBroadcast, SharesOnePairAndDropsOnlyTheSessionThatCannotTakeIt) {
  trovane::testing::CapturedLog log;
  ControlWorld world;
  world.put(active_record(0x10));
  AttachedSession a = world.attach(node(0x10), {});
  AttachedSession full = world.attach(node(0x20), {});
  AttachedSession c = world.attach(node(0x30), {});
  {
    // A sender for node 0x20's session, used only to fill its queue.
    auto sender = world.hub->sessions().sender_of(node(0x20), std::string_view());
    // Close pushes fill every slot, so the broadcast finds no queued pair to replace.
    for (std::size_t i = 0; i < kPushQueueCapacity; ++i) sender->try_send(push::Close{});
  }
  // Succeeds overall even though one session could not take the pair.
  ASSERT_TRUE(rebuild_and_broadcast_snapshots(*world.hub, kEpochs));

  std::vector<SessionPush> got_a, got_c;
  EXPECT_EQ(drain(a.queue, &got_a), "SnapshotPair|open");
  EXPECT_EQ(drain(c.queue, &got_c), "SnapshotPair|open");
  const auto& pair_a = std::get<push::SnapshotPair>(got_a[0]);
  const auto& pair_c = std::get<push::SnapshotPair>(got_c[0]);
  // One build, one frame: every session holds the same bytes.
  EXPECT_EQ(pair_a.peer_map.get(), pair_c.peer_map.get());
  EXPECT_EQ(pair_a.acl.get(), pair_c.acl.get());
  EXPECT_EQ(pair_a.peer_map->message.snapshot_batch_id, 11u);
  EXPECT_EQ(pair_a.acl->message.snapshot_batch_id, 11u);
  ASSERT_TRUE(pair_a.peer_map->frame);
  EXPECT_TRUE(wire::verify_peer_map(pair_a.peer_map->message, world.control_public_key()));
  // The session whose queue was full is no longer current for its node.
  EXPECT_FALSE(is_current_session(*world.hub, node(0x20), full.id));
  // The removed session still drains what it had, then sees its queue closed.
  std::string queued;
  for (std::size_t i = 0; i < kPushQueueCapacity; ++i) queued += i ? ",Close" : "Close";
  // What was queued before removal stays readable, and the queue then reads closed.
  EXPECT_EQ(drain(full.queue), queued + "|closed");

  // Exactly one warning, for the one dropped session; the others were enqueued without a log line.
  const auto warnings = lines_at(log, "WARN");
  ASSERT_EQ(warnings.size(), 1u);
  const auto& f = warnings[0]["fields"];
  EXPECT_EQ(warnings[0]["target"], "mesh.hub.broadcast");
  EXPECT_EQ(f["message"], "session push queue unavailable; removed it so the client reconverges on reconnect");
  EXPECT_EQ(f["event_kind"], "mesh_control_push_queue_failure");
  EXPECT_EQ(f["owner"], "control_hub_broadcast");
  EXPECT_EQ(f["operation"], "enqueue_snapshot_pair");
  EXPECT_EQ(f["failure_class"], "queue_unavailable");
  // The node is logged by its short hex id, alongside the session id and the peer-map epoch of the
  // pair it missed.
  EXPECT_EQ(f["node"], commons::crypto::node_id_short_hex(node(0x20)));
  EXPECT_EQ(f["session_id"], full.id);
  EXPECT_EQ(f["peer_map_epoch"], 7);

  // The statistics of the successful rebuild.
  EXPECT_EQ(world.hub->snapshots().stats().last_peer_map.peer_count, 1u);
  EXPECT_EQ(world.hub->snapshots().stats().last_peer_map.built_at_unix_seconds, world.clock->unix_seconds());
  EXPECT_EQ(world.hub->snapshots().stats().last_peer_map.build_micros, 0u);  // the manual clock did not move
}

}  // namespace
}  // namespace trovane::mesh::control
