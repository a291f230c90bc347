#include "mesh/control/liveness.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace trovane::mesh::control {
namespace {

using Steady = std::chrono::steady_clock::time_point;

// Ids that agree in their first eight bytes and differ only later, beside ones that differ at
// once: the table orders by the leading bytes first and must still end in whole byte order.
NodeId id_of(std::uint8_t lead, std::uint8_t tail) {
  NodeId id;
  id.bytes.fill(0x5a);
  id.bytes[0] = lead;
  id.bytes[31] = tail;
  return id;
}

struct Expected {
  std::uint64_t seen = 0;
  Steady at;
  bool has_session = true;
};

// The table's rows against a plain ordered map of the same operations after every step.
void expect_rows_match(const LivenessTable& table, const std::map<NodeId, Expected>& model, Steady now) {
  const LivenessRows rows = table.rows(now);
  ASSERT_EQ(rows.rows.size(), model.size());
  ASSERT_EQ(table.size(), model.size());
  std::size_t i = 0;
  for (const auto& [id, e] : model) {
    const LivenessRow& row = rows.rows[i++];
    EXPECT_EQ(row.node_id, id);
    EXPECT_EQ(row.last_seen_unix_seconds, e.seen);
    EXPECT_EQ(row.has_session, e.has_session);
    EXPECT_EQ(row.seconds_since_seen,
              static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - e.at).count()));
    const LivenessEntry* found = table.find(id);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->last_seen_unix_seconds, e.seen);
  }
}

TEST(LivenessTable, RowsStayInByteOrderAcrossTouchesRemovalsAndLostSessions) {
  enum Op { Touch, Erase, Unsession };
  struct Step {
    Op op;
    std::uint8_t lead, tail;
    std::uint64_t seen;
  };
  const std::vector<Step> steps = {
      {Touch, 0x80, 1, 10},  {Touch, 0x10, 1, 11},   {Touch, 0xf0, 1, 12},   // first sightings in any order
      {Touch, 0x80, 9, 13},  {Touch, 0x80, 0, 14},                           // same leading bytes, later ones decide
      {Touch, 0x10, 1, 20},                                                  // a heartbeat: in place
      {Unsession, 0x80, 9, 0},                                               // session gone, times kept
      {Touch, 0x80, 9, 21},                                                  // back with a new session
      {Erase, 0x80, 1, 0},   {Erase, 0x10, 1, 0},    {Erase, 0xf0, 1, 0},    // middle, first, last
      {Erase, 0x33, 3, 0},   {Unsession, 0x33, 3, 0},                        // unknown nodes: nothing happens
      {Touch, 0x00, 0, 30},  {Touch, 0xff, 0xff, 31},
  };
  LivenessTable table;
  std::map<NodeId, Expected> model;
  Steady at{};
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "op " << s.op << " lead " << int(s.lead) << " tail " << int(s.tail));
    at += std::chrono::seconds(3);
    const NodeId id = id_of(s.lead, s.tail);
    switch (s.op) {
      case Touch:
        table.touch(id, s.seen, at);
        model[id] = Expected{s.seen, at, true};
        break;
      case Erase:
        EXPECT_EQ(table.erase(id), model.erase(id) == 1);
        break;
      case Unsession:
        table.mark_without_session(id);
        if (auto it = model.find(id); it != model.end()) it->second.has_session = false;
        break;
    }
    expect_rows_match(table, model, at + std::chrono::seconds(5));
  }
  EXPECT_EQ(table.find(id_of(0x33, 3)), nullptr);
}

// A node seen after `now` (the steady clock of another moment) is not a negative age.
TEST(LivenessTable, RowSeenLaterThanNowIsZeroSecondsAgo) {
  LivenessTable table;
  const Steady later = Steady{} + std::chrono::seconds(100);
  table.touch(id_of(1, 1), 5, later);
  EXPECT_EQ(table.rows(Steady{}).rows.at(0).seconds_since_seen, 0u);
}

}  // namespace
}  // namespace trovane::mesh::control
