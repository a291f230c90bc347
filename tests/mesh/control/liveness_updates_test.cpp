#include "mesh/control/liveness_updates.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "control_world_support.hpp"
#include "mesh/control/control_hub.hpp"
#include "mesh/wire/frame.hpp"

namespace trovane::mesh::control {
namespace {

using testing::node;

// "A100* C90": node A last seen at 100 with a session, C at 90 without one; the letter picks the
// node id, whose bytes sort as the letters do.
LivenessRows rows_of(const std::string& text) {
  LivenessRows out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    const NodeId id = node(static_cast<std::uint8_t>(word.front()));
    const bool online = word.back() == '*';
    const std::uint64_t seen = std::stoull(word.substr(1, word.size() - 1 - (online ? 1 : 0)));
    out.rows.push_back(LivenessRow{id, seen, 0, online});
  }
  return out;
}

// What a build must hold: the rows' entries and exactly the frame of that message.
void expect_update_of(const SharedLivenessUpdate& update, const LivenessRows& rows, std::int64_t generated_at) {
  const wire::LivenessUpdate expected{generated_at, to_liveness_peer_entries(rows)};
  EXPECT_EQ(update->message, expected);
  const wire::ControlMessage message{expected};
  EXPECT_EQ(update->frame, wire::encode_control_frame(message));
}

// Each step builds from the state it names, with the same builder as the steps before it, so
// that entries kept from earlier builds meet changed, added and removed ones.
TEST(LivenessUpdateBuilder, EveryBuildIsTheUpdateOfItsStateWhateverCameBefore) {
  struct Step {
    std::string rows;
    std::int64_t generated_at;
    bool same_as_previous;  // the previous build's update is returned, not a new one
  };
  const std::vector<Step> steps = {
      {"", 50, false},
      {"A100*", 100, false},
      {"A100*", 100, true},                  // nothing changed within the second
      {"A100*", 101, false},                 // a new second is a new update
      {"A100* B90", 101, false},             // added after
      {"A100* B90 C95*", 101, false},        // added at the end
      {"A100* B90 C95*", 101, true},
      {"A110* B90 C95*", 101, false},        // a heartbeat
      {"A110* B90* C95*", 101, false},       // online again, same time
      {"A110* B90* C95", 101, false},        // session gone, row kept
      {"A110* C95", 101, false},             // removed in the middle
      {"B80 C95 D120*", 102, false},         // removed first, added before and after
      {"A1* B2* C3* D4* E5*", 103, false},   // every entry new
      {"A1* B2* C3* D4* E5*", 103, true},
      {"E5*", 103, false},
      {"", 103, false},
      {"", 103, true},
      // Heartbeats, whose entries and envelope keep their lengths, but where a time gains a digit.
      {"A98* B90", 99, false},
      {"A99* B90", 99, false},
      {"A99* B91", 99, false},
      {"A100* B91", 99, false},              // the entry grows
      {"A100* B91", 100, false},             // the envelope grows
      {"A100* B92", 100, false},
      {"A100* B92 C1", 100, false},          // a node comes, same time
      {"A100* B93 C1", 100, false},
  };
  LivenessUpdateBuilder builder;
  SharedLivenessUpdate previous;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.rows + " at " + std::to_string(step.generated_at));
    const LivenessRows rows = rows_of(step.rows);
    const SharedLivenessUpdate update = builder.build(rows, step.generated_at);
    expect_update_of(update, rows, step.generated_at);
    if (previous) {
      EXPECT_EQ(update == previous, step.same_as_previous);
    }
    previous = update;
  }
}

// An update already handed to sessions is shared with them: later builds never touch it.
TEST(LivenessUpdateBuilder, AnUpdateHandedOutStaysAsItWasBuilt) {
  LivenessUpdateBuilder builder;
  const LivenessRows first = rows_of("A100* B90 C95*");
  const SharedLivenessUpdate handed_out = builder.build(first, 100);
  const std::string frame = *handed_out->frame;
  (void)builder.build(rows_of("A120* C95"), 120);
  (void)builder.build(rows_of("B1"), 121);
  EXPECT_EQ(*handed_out->frame, frame);
  expect_update_of(handed_out, first, 100);
}

// Heartbeats change one entry at a time without changing its length: every update still held by
// a session keeps the frame it was built with while later ones are made from it.
TEST(LivenessUpdateBuilder, UpdatesHeldWhileLaterHeartbeatsAreBuiltKeepTheirFrames) {
  LivenessUpdateBuilder builder;
  const std::vector<std::pair<std::string, std::int64_t>> beats = {
      {"A100* B90 C95*", 100}, {"A101* B90 C95*", 101}, {"A101* B90 C96*", 101},
      {"A101* B91* C96*", 102}, {"A102* B91* C96*", 102}, {"A102* B91* C97*", 103},
  };
  std::vector<std::pair<SharedLivenessUpdate, std::string>> held;
  for (const auto& [rows, at] : beats) {
    const SharedLivenessUpdate update = builder.build(rows_of(rows), at);
    held.emplace_back(update, *update->frame);
  }
  for (std::size_t i = 0; i < beats.size(); ++i) {
    SCOPED_TRACE(beats[i].first);
    EXPECT_EQ(*held[i].first->frame, held[i].second);
    expect_update_of(held[i].first, rows_of(beats[i].first), beats[i].second);
  }
}

// Updates whose holders all let go lend their storage to later builds; one still held keeps its
// own, and one that outlives the builder is simply freed.
TEST(LivenessUpdateBuilder, BuildsIntoTheStorageOfReleasedUpdates) {
  auto builder = std::make_unique<LivenessUpdateBuilder>();
  SharedLivenessUpdate first = builder->build(rows_of("A100* B90 C95*"), 100);
  const auto* first_update = first.get();
  const char* first_frame = first->frame->data();
  first.reset();
  // The builder keeps its newest update until the next build replaces it.
  const LivenessRows held_rows = rows_of("A101* B90 C95*");
  const SharedLivenessUpdate held = builder->build(held_rows, 101);
  EXPECT_NE(held.get(), first_update);

  const LivenessRows rows = rows_of("A102* B91 C95*");
  const SharedLivenessUpdate reused = builder->build(rows, 102);
  EXPECT_EQ(reused.get(), first_update);
  EXPECT_EQ(reused->frame->data(), first_frame);
  expect_update_of(reused, rows, 102);
  expect_update_of(held, held_rows, 101);

  builder.reset();
  expect_update_of(reused, rows, 102);
}

// A mesh too large for one frame fails the way the message's own encoding does, and the builder
// still builds the next, smaller update.
TEST(LivenessUpdateBuilder, AnUpdateAboveTheFrameLimitFailsAsItsEncodingDoes) {
  LivenessRows many;
  constexpr std::size_t kNodes = 10'000;  // about 115 bytes each, above 1 MiB together
  for (std::size_t i = 0; i < kNodes; ++i) {
    NodeId id{};
    id.bytes[0] = static_cast<std::uint8_t>(i >> 8);
    id.bytes[1] = static_cast<std::uint8_t>(i);
    many.rows.push_back(LivenessRow{id, 1'700'000'000 + i, 0});
  }
  LivenessUpdateBuilder builder;
  const SharedLivenessUpdate too_large = builder.build(many, 5);
  ASSERT_FALSE(too_large->frame.has_value());
  EXPECT_EQ(too_large->frame.error().frame.kind, wire::ControlFrameError::Kind::PayloadTooLarge);
  expect_update_of(too_large, many, 5);

  many.rows.resize(100);
  expect_update_of(builder.build(many, 6), many, 6);
}

}  // namespace
}  // namespace trovane::mesh::control
