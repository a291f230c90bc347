#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "mesh/wire/constants.hpp"
#include "mesh/wire/encode.hpp"
#include "mesh/wire/frame.hpp"
#include "mesh/wire/strict.hpp"
#include "runtime/counting_allocator.hpp"
#include "wire_test_support.hpp"

namespace trovane::mesh::wire {
namespace {

using testing::frame_of;

std::string strict_error(std::string_view body) {
  const auto r = check_strict_json(body);
  return r ? std::string("<ok>") : r.error().message();
}

TEST(StrictJson, RefusesRepeatedKeysAndBadStrings) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"type":"leave","reason":"a","reason":"b"})", "duplicate JSON key `reason` in object at byte offset 29"},
      {R"({"a":1,"\u0061":2})", "duplicate JSON key `a` in object at byte offset 7"},
      {R"({"a":{"b":1},"b":2,"a":3})", "duplicate JSON key `a` in object at byte offset 19"},
      {R"({"\ud83d\ude00":1})", "malformed JSON at byte offset 2: surrogate \\uXXXX not supported in v1 wire"},
      {R"({"k":"\ud83d\ude00","x":"\x"})", "malformed JSON at byte offset 25: invalid string escape"},
      {R"({"k":"\u00g0"})", "malformed JSON at byte offset 6: invalid \\uXXXX hex digits"},
      {R"({"k":"abc)", "unterminated string literal at byte offset 5"},
      {R"({"k":"ab\)", "unterminated string literal at byte offset 5"},
      {R"({"k":"\u12)", "unterminated string literal at byte offset 5"},
      {R"({"ke)", "unterminated string literal at byte offset 1"},
      // Escaped quotes and backslashes end no string; the key after them is still found.
      {R"({"k":"\"\\\"","k":1})", "duplicate JSON key `k` in object at byte offset 14"},
      {R"({"a\"":1,"a\u0022":2})", "duplicate JSON key `a\"` in object at byte offset 9"},
      {R"({"x":"\\","y":"\"})", "unterminated string literal at byte offset 14"},
      // Until its colon, every string of an object is read as a key.
      {R"({"a" "a":1})", "duplicate JSON key `a` in object at byte offset 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(strict_error(c.body), c.error);
  }
}

TEST(StrictJson, LeavesStructureToTheJsonDecode) {
  for (const std::string_view body : {
           R"({"a":1}{"a":1})",                 // text after the value
           R"([{"a":1},{"a":1}])",              // same key in two objects of an array
           R"({"a":{"a":{"a":1}}})",            // nested objects
           R"({"k":"\ud800"})",                 // a lone surrogate in a value
           R"(]]]}}{"a":1)",                    // unbalanced brackets
       }) {
    SCOPED_TRACE(body);
    EXPECT_EQ(strict_error(body), "<ok>");
  }
  // A megabyte of openers passes the strict pass (depth is the decoder's business) without a key
  // set per level, and a large object is checked with a hash set.
  EXPECT_EQ(strict_error(std::string(1 << 20, '{')), "<ok>");
  std::string big = "{";
  for (int i = 0; i < 1000; ++i) big += "\"k" + std::to_string(i) + "\":0,";
  const std::size_t repeat = big.size();
  big += "\"k999\":1}";
  EXPECT_EQ(strict_error(big), "duplicate JSON key `k999` in object at byte offset " + std::to_string(repeat));
  // Past the deepest nesting the decode accepts, the scan stops: the decode refuses the body there.
  std::string too_deep(129, '[');
  too_deep += R"({"a":1,"a":2})";
  EXPECT_EQ(strict_error(too_deep), "<ok>");
  EXPECT_EQ(strict_error(R"({"a":1,"a":2,"x":)" + std::string(200, '[')),
            "duplicate JSON key `a` in object at byte offset 7");
}

// A body of `count` keys "<prefix>0", "<prefix>1", ... with `inner` (if any) as the value of the
// first one.
std::string object_of(std::string_view prefix, int count, const std::string& inner = "0") {
  std::string out = "{";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += "\"" + std::string(prefix) + std::to_string(i) + "\":" + (i == 0 ? inner : "0");
  }
  return out + "}";
}

TEST(StrictJson, LargeObjectsAreCheckedAloneAndNothingCarriesOverToTheNextScan) {
  // Inside a large object, a large inner one; the outer key after it repeats one of the outer's.
  const std::string inner = object_of("i", 100);
  std::string nested = object_of("o", 100, inner);
  nested.insert(nested.size() - 1, R"(,"o5":1)");
  EXPECT_EQ(strict_error(nested), "duplicate JSON key `o5` in object at byte offset " +
                                      std::to_string(nested.rfind("\"o5\"")));
  // The inner object's keys may repeat the outer's: they are another object's.
  EXPECT_EQ(strict_error(object_of("k", 100, object_of("k", 100))), "<ok>");
  // Scans that end in the middle of large objects leave nothing behind for the next scan.
  std::string repeated = object_of("k", 300, object_of("k", 50));
  repeated.insert(repeated.size() - 1, R"(,"k7":1)");
  for (const std::string& broken : {object_of("k", 300, object_of("k", 50)).substr(0, 900), repeated}) {
    SCOPED_TRACE(broken.substr(0, 40));
    (void)check_strict_json(broken);
    EXPECT_EQ(strict_error(object_of("k", 40)), "<ok>");
    EXPECT_EQ(strict_error(R"({"k1":1,"k1":2})"), "duplicate JSON key `k1` in object at byte offset 8");
  }
}

// Allocations made while decoding one frame.
std::uint64_t allocations_to_decode(const std::vector<std::uint8_t>& frame) {
  const auto before = runtime::allocation_snapshot().allocation_count;
  const auto decoded = decode_control_frame(frame);
  const auto after = runtime::allocation_snapshot().allocation_count;
  return after - before;
}

TEST(ControlFrame, HostileBodiesCostAHandfulOfAllocations) {
  // The count is live: a plain message with a long text allocates.
  ASSERT_GT(allocations_to_decode(frame_of(R"({"type":"leave","reason":")" + std::string(100, 'r') + "\"}")), 0u);
  // A megabyte of openers: no key set per level, and the decode stops at the first level it
  // cannot read.
  EXPECT_LT(allocations_to_decode(frame_of(std::string(kMaxControlFrameBody, '{'))), 100u);
  // One object with 60,000 short keys: the strict pass's table grows by doubling, and the JSON
  // reader does not check the keys a second time.
  std::string many = R"({"type":"leave","reason":"r")";
  for (int i = 0; i < 60000; ++i) many += ",\"k" + std::to_string(i) + "\":0";
  many += "}";
  EXPECT_LT(allocations_to_decode(frame_of(many)), 200u);
  // A megabyte of arrays nested 126 deep, over and over, in a member no message reads: checked,
  // never built.
  std::string deep = R"({"type":"leave","reason":"r","x":[)";
  const std::string level = std::string(126, '[') + std::string(126, ']');
  while (deep.size() < kMaxControlFrameBody - level.size() - 4) deep += level + ",";
  deep += "0]}";
  EXPECT_LT(allocations_to_decode(frame_of(deep)), 100u);
}

TEST(ControlFrame, IgnoredMembersAreCheckedThoughNeverRead) {
  struct Case {
    std::string body;
    std::string result;
  };
  const std::string deep_ok = R"({"type":"leave","x":)" + std::string(126, '[') + std::string(126, ']') + R"(,"reason":"r"})";
  const Case cases[] = {
      {deep_ok, "<decoded>"},
      {R"({"type":"leave","x":{"a":[1,-2.5e3,true,null,"s\u00e9"],"b":{}},"reason":"r"})", "<decoded>"},
      {R"({"type":"leave","x":[1,],"reason":"r"})",
       "control message deserialize failed: trailing comma at byte offset 23"},
      {R"({"type":"leave","x":{"a":01},"reason":"r"})",
       "control message deserialize failed: invalid number at byte offset 26"},
      {R"({"type":"leave","x":["\ud800"],"reason":"r"})",
       "control message deserialize failed: unexpected end of hex escape at byte offset 22"},
      {R"({"type":"leave","x":)" + std::string(128, '[') + std::string(128, ']') + R"(,"reason":"r"})",
       "control message deserialize failed: recursion limit exceeded at byte offset 147"},
      {R"({"type":"leave","x":{"a" 1},"reason":"r"})",
       "control message deserialize failed: expected `:` at byte offset 25"},
      // Escaped keys, read and ignored, next to each other.
      {R"({"t\u0079pe":"leave","\u0078":{"\u0079":1},"re\u0061son":"r"})", "<decoded>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    const auto r = decode_control_frame(frame_of(c.body));
    EXPECT_EQ(r ? std::string("<decoded>") : r.error().message(), c.result);
  }
}

std::string frame_error(const std::vector<std::uint8_t>& bytes) {
  const auto r = decode_control_frame(bytes);
  return r ? std::string("<decoded>") : r.error().message();
}

TEST(ControlFrame, ChecksInOrder) {
  std::vector<std::uint8_t> oversized = {0x00, 0x10, 0x00, 0x01};
  std::vector<std::uint8_t> short_body = frame_of(R"({"type":"leave","reason":""})");
  short_body.pop_back();
  std::vector<std::uint8_t> bad_utf8 = frame_of("{\"type\":\"leave\",\"reason\":\"\xff\"}");
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x01}, "control frame parse failed: control frame truncated: need 4 bytes, got 3"},
      {oversized, "control frame parse failed: control frame too large: frame_len = 1048577, max = 1048576"},
      {short_body, "control frame parse failed: control frame truncated: need 32 bytes, got 31"},
      {bad_utf8, "control frame payload not utf-8"},
      {frame_of(R"({"type":"leave","reason":"a","reason":"b"})"),
       "control frame contains duplicate key: duplicate JSON key `reason` in object at byte offset 29"},
      {frame_of(R"({"k":"\q"})"), "control frame contains duplicate key: malformed JSON at byte offset 6: invalid string escape"},
      {frame_of(""), "control message deserialize failed: EOF while parsing a value at byte offset 0"},
      {frame_of(R"({"type":"leave"})"), "control message deserialize failed: missing field `reason` at byte offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(frame_error(c.bytes), c.error);
  }
  // Bytes after the declared body are not part of the frame.
  auto trailing = frame_of(R"({"type":"leave","reason":"r"})");
  trailing.push_back('x');
  EXPECT_EQ(frame_error(trailing), "<decoded>");
}

TEST(ControlFrame, BodyLimitIsInclusiveBothWays) {
  // A leave whose JSON is exactly the limit is sent and read back; one byte more is not sent.
  const std::size_t overhead = encode_control_message(ControlMessage{Leave{""}}).size();
  ControlMessage at_limit{Leave{std::string(kMaxControlFrameBody - overhead, 'x')}};
  const auto frame = encode_control_frame(at_limit);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->size(), 4 + kMaxControlFrameBody);
  EXPECT_EQ(frame->substr(0, 4), std::string("\x00\x10\x00\x00", 4));
  const auto decoded = decode_control_frame(std::span(reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, at_limit);

  std::get<Leave>(at_limit.body).reason.push_back('x');
  const auto too_big = encode_control_frame(at_limit);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().message(),
            "control frame encode failed: control frame body too large to encode: payload_len = 1048577");
}

// A join result framed around snapshots that were framed on their own is, byte for byte, the
// whole result written at once, whatever the members around the snapshots hold.
TEST(JoinResultFrame, SplicedSnapshotsGiveTheBytesOfTheWholeResult) {
  const auto samples = testing::sample_messages();
  const JoinResult sample = std::get<JoinResult>(samples[4].body);
  JoinResult bare = sample;
  bare.relay_endpoints.clear();
  bare.acl_snapshot.groups.clear();
  bare.acl_snapshot.rules.clear();
  bare.peer_map_snapshot.peers.clear();
  // Member names of the snapshots inside values around them, escaped as any string is.
  JoinResult lookalikes = sample;
  lookalikes.relay_endpoints = {{R"("acl_snapshot":{"x":1},"peer_map_snapshot":)", "relay.example:443"}};
  lookalikes.peer_map_snapshot.peers[0].node_name = R"(a","acl_snapshot":{)";
  lookalikes.acl_snapshot.mesh_domain = R"(}"peer_map_snapshot":{)";
  for (const JoinResult& result : {sample, bare, lookalikes}) {
    const auto peer_map = encode_control_frame(ControlMessage{result.peer_map_snapshot});
    const auto acl = encode_control_frame(ControlMessage{result.acl_snapshot});
    ASSERT_TRUE(peer_map && acl);
    JoinResult without_snapshots = result;
    without_snapshots.peer_map_snapshot = {};
    without_snapshots.acl_snapshot = {};
    const auto spliced = encode_join_result_frame(without_snapshots, *peer_map, *acl);
    ASSERT_TRUE(spliced) << spliced.error().message();
    EXPECT_EQ(spliced->head + std::string(spliced->shared) + spliced->tail, *encode_control_frame(ControlMessage{result}));
    // The peer map is referenced where it lies, not copied.
    EXPECT_GE(spliced->shared.data(), peer_map->data());
    EXPECT_LE(spliced->shared.data() + spliced->shared.size(), peer_map->data() + peer_map->size());
  }
}

// A peer map that fits a frame of its own can make a join result that does not: the result is
// refused with its own length.
TEST(JoinResultFrame, ResultOverTheLimitIsRefusedWithItsLength) {
  const auto samples = testing::sample_messages();
  JoinResult result = std::get<JoinResult>(samples[4].body);
  result.peer_map_snapshot.peers[0].node_name.clear();
  const std::size_t empty_name = encode_control_message(ControlMessage{result.peer_map_snapshot}).size();
  result.peer_map_snapshot.peers[0].node_name = std::string(kMaxControlFrameBody - empty_name - 10, 'n');
  const auto peer_map = encode_control_frame(ControlMessage{result.peer_map_snapshot});
  const auto acl = encode_control_frame(ControlMessage{result.acl_snapshot});
  ASSERT_TRUE(peer_map && acl);
  const auto spliced = encode_join_result_frame(result, *peer_map, *acl);
  ASSERT_FALSE(spliced);
  const std::size_t whole = encode_control_message(ControlMessage{result}).size();
  EXPECT_GT(whole, kMaxControlFrameBody);
  EXPECT_EQ(spliced.error().message(),
            "control frame encode failed: control frame body too large to encode: payload_len = " + std::to_string(whole));
}

// A peer map written from its frame's parts and each peer's head finished with its last-seen time
// is, byte for byte, the whole map framed at once, whatever its peers and their times hold.
TEST(PeerMapFrame, PeersFinishedFromTheirHeadsGiveTheBytesOfTheWholeMap) {
  const auto samples = testing::sample_messages();
  const PeerMapSnapshot sample = std::get<JoinResult>(samples[4].body).peer_map_snapshot;
  ASSERT_FALSE(sample.peers.empty());
  PeerMapSnapshot none = sample;
  none.peers.clear();
  PeerMapSnapshot many = sample;
  PeerEntry lookalike = sample.peers[0];
  lookalike.node_name = R"(a"],"peers":[],"last_seen_unix_seconds":0})";
  lookalike.capabilities.clear();
  lookalike.relay_endpoints.clear();
  for (const std::int64_t seen : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1'700'000'000},
                                  std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    many.peers.push_back(lookalike);
    many.peers.back().last_seen_unix_seconds = seen;
  }
  for (const PeerMapSnapshot& snapshot : {sample, none, many}) {
    SCOPED_TRACE(snapshot.peers.size());
    const PeerMapFrameParts parts = peer_map_frame_parts(snapshot);
    std::string frame = parts.head;
    for (std::size_t i = 0; i < snapshot.peers.size(); ++i) {
      if (i != 0) frame.push_back(',');
      PeerEntry stale = snapshot.peers[i];
      stale.last_seen_unix_seconds = 12345;  // the head never shows the entry's own time
      finish_peer_entry(frame, peer_entry_head(stale), snapshot.peers[i].last_seen_unix_seconds);
    }
    frame += parts.tail;
    const auto sealed = seal_control_frame(std::move(frame));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, *encode_control_frame(ControlMessage{snapshot}));
  }
}

}  // namespace
}  // namespace trovane::mesh::wire
