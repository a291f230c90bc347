#include "mesh/control/session/snapshot_flush.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/log_capture.hpp"

namespace trovane::mesh::control::session {
namespace {

using namespace std::chrono_literals;
using TimePoint = SnapshotFlush::TimePoint;

SharedAclSnapshot acl(std::uint64_t batch, std::uint64_t epoch = 1) {
  wire::AclSnapshot s;
  s.snapshot_batch_id = batch;
  s.acl_policy_epoch = epoch;
  return share_message(std::move(s));
}

SharedPeerMap peer_map(std::uint64_t batch, std::uint64_t acl_epoch = 1) {
  wire::PeerMapSnapshot s;
  s.snapshot_batch_id = batch;
  s.acl_policy_epoch = acl_epoch;
  s.peer_map_epoch = batch;
  return share_message(std::move(s));
}

SessionPush pair(std::uint64_t batch) { return push::SnapshotPair{acl(batch), peer_map(batch)}; }

// What a flush wrote: "acl 7, peer_map 7", "acl 3" or "".
std::string written(const SnapshotFlush::Writes& w) {
  std::string out;
  if (w.acl) out += "acl " + std::to_string((*w.acl)->message.snapshot_batch_id);
  if (w.peer_map) {
    out += (out.empty() ? "" : ", ") + std::string("peer_map ") + std::to_string((*w.peer_map)->message.snapshot_batch_id);
  }
  return out;
}

struct FlushFixture {
  TimePoint t0{std::chrono::seconds(1000)};
  runtime::Guarded<runtime::TokenBucket> hub{runtime::TokenBucket(50.0, 50.0, t0)};
  SnapshotFlush flush{NodeId{}, t0};
};

TEST(SnapshotFlush, SlotsKeepOnlyTheGreatestBatch) {
  std::optional<SharedPeerMap> slot;
  keep_newest_snapshot(slot, peer_map(5));
  keep_newest_snapshot(slot, peer_map(5, 9));
  EXPECT_EQ((*slot)->message.acl_policy_epoch, 1u) << "an equal batch is discarded";
  keep_newest_snapshot(slot, peer_map(4));
  EXPECT_EQ((*slot)->message.snapshot_batch_id, 5u);
  keep_newest_snapshot(slot, peer_map(6));
  EXPECT_EQ((*slot)->message.snapshot_batch_id, 6u);
}

TEST(SnapshotFlush, BurstOfThreeThenOneEveryFiveSecondsAndOnlyTheNewestPair) {
  FlushFixture f;
  for (std::uint64_t batch = 1; batch <= 3; ++batch) {
    f.flush.keep(pair(batch));
    ASSERT_EQ(f.flush.due(f.t0), f.t0);
    EXPECT_EQ(written(f.flush.flush(f.t0, f.hub)), "acl " + std::to_string(batch) + ", peer_map " + std::to_string(batch));
  }
  EXPECT_FALSE(f.flush.due(f.t0).has_value()) << "nothing pending, no flush wait";
  // Six pairs while the session bucket is empty: the last one is written once a token is there.
  for (std::uint64_t batch = 4; batch <= 9; ++batch) f.flush.keep(pair(batch));
  ASSERT_EQ(f.flush.due(f.t0), f.t0 + 5s);
  EXPECT_EQ(written(f.flush.flush(f.t0 + 4s, f.hub)), "") << "no session token yet";
  EXPECT_EQ(written(f.flush.flush(f.t0 + 5s, f.hub)), "acl 9, peer_map 9");
}

// Two broadcasts can reach the queue in the opposite order of their batches; the one that comes
// second must not take the node back once the newer one is written. The batch written last may
// come again (a rebuild without a change), and a newer one still passes.
TEST(SnapshotFlush, NothingOlderThanTheBatchWrittenLastIsWrittenAfterIt) {
  FlushFixture f;
  f.flush.keep(pair(8));
  EXPECT_EQ(written(f.flush.flush(f.t0, f.hub)), "acl 8, peer_map 8");
  f.flush.keep(pair(7));
  f.flush.keep(push::PeerMap{peer_map(6)});
  f.flush.keep(push::Acl{acl(5)});
  EXPECT_FALSE(f.flush.pending());
  f.flush.keep(pair(8));
  EXPECT_EQ(written(f.flush.flush(f.t0, f.hub)), "acl 8, peer_map 8");
  f.flush.keep(pair(9));
  EXPECT_EQ(written(f.flush.flush(f.t0 + 5s, f.hub)), "acl 9, peer_map 9");
}

TEST(SnapshotFlush, UnpairedAndMismatchedSnapshotsAreDroppedWithTheirWarnings) {
  trovane::testing::CapturedLog log;
  FlushFixture f;
  f.flush.keep(push::Acl{acl(7)});
  f.flush.keep(push::PeerMap{peer_map(8)});
  EXPECT_EQ(written(f.flush.flush(f.t0, f.hub)), "");
  EXPECT_TRUE(f.flush.pending()) << "the peer map of the greater batch stays";
  EXPECT_EQ(written(f.flush.flush(f.t0, f.hub)), "");
  EXPECT_FALSE(f.flush.pending());

  // Equal batches with different ACL epochs: both go.
  f.flush.keep(push::Acl{acl(9, 2)});
  f.flush.keep(push::PeerMap{peer_map(9, 3)});
  EXPECT_EQ(written(f.flush.flush(f.t0, f.hub)), "");
  EXPECT_FALSE(f.flush.pending());

  // An ACL snapshot alone is written alone.
  f.flush.keep(push::Acl{acl(10)});
  EXPECT_EQ(written(f.flush.flush(f.t0, f.hub)), "acl 10");

  std::vector<std::string> warnings;
  for (auto& line : log.lines()) {
    if (line["level"] == "WARN") warnings.push_back(line["fields"]["failure_class"]);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"snapshot_mismatch", "unpaired_snapshot", "snapshot_mismatch"}));
}

TEST(SnapshotFlush, AnEmptyHubBucketKeepsThePairPendingAndTheSessionTokenSpent) {
  FlushFixture f;
  while (f.hub.lock()->try_take(f.t0)) {
  }
  f.flush.keep(pair(1));
  EXPECT_EQ(written(f.flush.flush(f.t0, f.hub)), "");
  EXPECT_TRUE(f.flush.pending());
  EXPECT_EQ(written(f.flush.flush(f.t0 + 20ms, f.hub)), "acl 1, peer_map 1") << "the hub refills 50 per second";
  f.flush.keep(pair(2));
  EXPECT_EQ(f.flush.due(f.t0 + 20ms), f.t0 + 20ms) << "one of three session tokens left";
}

// A broadcast reaches many sessions at one moment. Each runs as its driver does, flushing
// whenever its flush is due; together they must use every token the hub bucket gives and no more,
// so the last one writes once the hub has refilled for all of them, not after rounds of 5 s.
TEST(SnapshotFlush, SessionsThatFindTheHubEmptyTakeItsTokensInTurn) {
  constexpr int kSessions = 300;
  FlushFixture f;
  std::vector<SnapshotFlush> sessions;
  sessions.reserve(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    sessions.emplace_back(NodeId{}, f.t0);
    sessions.back().keep(pair(1));
  }
  std::vector<TimePoint> written_at;
  TimePoint now = f.t0;
  for (int step = 0; step < 20 * kSessions && written_at.size() < kSessions; ++step) {
    std::optional<TimePoint> next;
    for (SnapshotFlush& s : sessions) {
      const auto due = s.due(now);
      if (due && (!next || *due < *next)) next = due;
    }
    ASSERT_TRUE(next);
    now = *next;
    for (SnapshotFlush& s : sessions) {
      if (s.due(now) == now && s.flush(now, f.hub).peer_map) written_at.push_back(now);
    }
  }
  ASSERT_EQ(written_at.size(), static_cast<std::size_t>(kSessions));
  // The hub's burst of 50, then 50 per second: 250 more take 5 s.
  EXPECT_LE(written_at.back() - f.t0, 5s + 20ms);
  for (const TimePoint at : written_at) {
    const double allowed = 50.0 + 50.0 * std::chrono::duration<double>(at - f.t0).count();
    const auto by_then = std::count_if(written_at.begin(), written_at.end(), [&](TimePoint t) { return t <= at; });
    ASSERT_LE(static_cast<double>(by_then), allowed + 1e-6) << "the hub bucket allows no more";
  }
}

}  // namespace
}  // namespace trovane::mesh::control::session
