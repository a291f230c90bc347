/*
 * Checks how control records behave. Store errors are mapped to control errors and then to what a
 * node sees on the wire. Session end reasons carry a kind number, a debug text and equality by
 * value. A liveness update is shared as one record whose frame is encoded once. Each table-driven
 * test runs its rows under SCOPED_TRACE so a failing row names itself.
 */
#include <gtest/gtest.h>

#include "mesh/control/records.hpp"
#include "mesh/wire/frame.hpp"

namespace trovane::mesh::control {
namespace {

using S = store::ControlStoreError;
using wire::ControlError;

// Each case holds the control error's message and the wire error a node would receive, or nullopt
// where nothing goes on the wire. Only the StaleRoles row sets the last flag, and it surfaces as
// ControlBusy.
TEST(StoreErrorMapping, NodesSeeOnlyTheCodesTheyCanActOn) {
  struct Case {
    S error;
    std::string message;
    std::optional<wire::Error> wire;
  };
  // Built once so the expected messages below can reuse the same error's own message() instead of
  // spelling out its text.
  const S engine = S::engine(S::Kind::EngineCommit, "disk full");
  const S undecodable = S::json("EOF while parsing");
  // NodeNotFound reaches the node as JoinTokenInvalid. NodeNameTaken gets readable text with the
  // name but no wire error at all.
  const Case cases[] = {
      {S::schema_mismatch(2, 1), "StateSchemaMismatch", wire::Error{"StateSchemaMismatch", "StateSchemaMismatch", false}},
      {S::identity_changed("aabbccdd", "11223344"), "ControlIdentityChanged",
       wire::Error{"ControlIdentityChanged", "ControlIdentityChanged", false}},
      {S::with_text(S::Kind::NodeNameTaken, "n1"), "node_name `n1` already taken", std::nullopt},
      {S::with_text(S::Kind::NodeNotFound, "ab12"), "JoinTokenInvalid", wire::Error{"JoinTokenInvalid", "JoinTokenInvalid", false}},
      {S::simple(S::Kind::NodeDisabled), "NodeDisabled", wire::Error{"NodeDisabled", "NodeDisabled", false}},
      {S::simple(S::Kind::StaleRoles), "ControlBusy", wire::Error{"ControlBusy", "ControlBusy", true}},
      {S::with_text(S::Kind::RouteAdvertiseRejected, "overlap"), "RouteAdvertiseRejected: overlap",
       wire::Error{"RouteAdvertiseRejected", "RouteAdvertiseRejected: overlap", false}},
      {S::simple(S::Kind::JoinTokenInvalid), "JoinTokenInvalid", wire::Error{"JoinTokenInvalid", "JoinTokenInvalid", false}},
      {S::simple(S::Kind::JoinTokenConsumed), "JoinTokenConsumed", wire::Error{"JoinTokenConsumed", "JoinTokenConsumed", false}},
      {S::simple(S::Kind::JoinTokenExpired), "JoinTokenExpired", wire::Error{"JoinTokenExpired", "JoinTokenExpired", false}},
      {S::simple(S::Kind::JoinTokenRoleMismatch), "JoinTokenRoleMismatch",
       wire::Error{"JoinTokenRoleMismatch", "JoinTokenRoleMismatch", false}},
      // Everything else ends the session locally with the store's own text.
      {engine, "transport closed: store error: " + engine.message(), std::nullopt},
      {undecodable, "transport closed: store error: json (de)serialize failed: EOF while parsing", std::nullopt},
      {S::corrupted("nodes row 3"), "transport closed: store error: state corrupted: nodes row 3", std::nullopt},
      {S::mesh_ip_taken(0x0a000005), "transport closed: store error: " + S::mesh_ip_taken(0x0a000005).message(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ControlError mapped = store_error_to_control_error(c.error);
    EXPECT_EQ(mapped.message(), c.message);
    // Compares the whole optional, so a nullopt row fails if any wire error is produced, and a
    // mapped row fails on a differing code, text or flag.
    EXPECT_EQ(wire::control_error_to_wire(mapped), c.wire);
  }
}

TEST(StoreErrorMapping, FollowsTheKindNotTheText) {
  // A storage failure whose text happens to read like a node-facing case still ends locally, and a
  // wrapped failure keeps its wrapper's kind.
  for (const S& error : {S::engine(S::Kind::EngineStorage, "node is disabled (\u00a76.5.6)"),
                         S::context("join token invalid", "read txn"), S::json("join token expired")}) {
    // The first text carries a non-ASCII section sign and reads like NodeDisabled. Each of the
    // three must still end as TransportClosed with the store's full message behind the prefix.
    SCOPED_TRACE(error.message());
    const ControlError mapped = store_error_to_control_error(error);
    EXPECT_EQ(mapped.kind(), ControlError::Kind::TransportClosed);
    EXPECT_EQ(mapped.text(), "store error: " + error.message());
  }
}

// The code is the kind's number, checked both through code() and by casting kind(), from 0 for
// Leave to 4 for WireError. Peer text in the debug form is quoted with quotes and newlines
// escaped.
TEST(SessionEndReason, KindNumbersAndDebugTexts) {
  struct Case {
    SessionEndReason reason;
    std::uint8_t code;
    std::string debug;
  };
  const Case cases[] = {
      {SessionEndReason::leave(), 0, "Leave"},
      {SessionEndReason::heartbeat_timeout(), 1, "HeartbeatTimeout"},
      {SessionEndReason::peer_closed("tls io closed: early eof"), 2, "PeerClosed(\"tls io closed: early eof\")"},
      {SessionEndReason::peer_closed("say \"hi\"\n"), 2, "PeerClosed(\"say \\\"hi\\\"\\n\")"},
      {SessionEndReason::shutdown(), 3, "Shutdown"},
      {SessionEndReason::wire_error(ControlError(ControlError::Kind::ControlBusy)), 4, "WireError(ControlBusy)"},
      {SessionEndReason::wire_error(ControlError::transport_closed("store error: x")), 4,
       "WireError(TransportClosed { reason: \"store error: x\" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.reason.code(), c.code);
    EXPECT_EQ(static_cast<std::uint8_t>(c.reason.kind()), c.code);
    EXPECT_EQ(c.reason.debug(), c.debug);
  }
}

// Reasons compare by what they say, however they were made or copied; the text and the error read
// empty where the kind carries none.
TEST(SessionEndReason, ComparesByKindTextAndError) {
  const SessionEndReason closed = SessionEndReason::peer_closed("tls io closed: early eof");
  const SessionEndReason copy = closed;
  EXPECT_EQ(copy, closed);
  EXPECT_EQ(copy.text(), "tls io closed: early eof");
  EXPECT_EQ(SessionEndReason::peer_closed("tls io closed: early eof"), closed);
  EXPECT_NE(SessionEndReason::peer_closed("tls io: reset"), closed);
  // An empty peer text still differs from Leave, so equality weighs the kind and not only the
  // text.
  EXPECT_NE(SessionEndReason::peer_closed(""), SessionEndReason::leave());
  EXPECT_EQ(SessionEndReason::leave(), SessionEndReason::leave());
  EXPECT_NE(SessionEndReason::leave(), SessionEndReason::shutdown());

  // Two separately built ControlBusy errors must compare equal. A different error kind under the
  // same WireError must not.
  const SessionEndReason busy = SessionEndReason::wire_error(ControlError(ControlError::Kind::ControlBusy));
  EXPECT_EQ(busy, SessionEndReason::wire_error(ControlError(ControlError::Kind::ControlBusy)));
  EXPECT_NE(busy, SessionEndReason::wire_error(ControlError::transport_closed("store error: x")));
  ASSERT_TRUE(busy.error().has_value());
  EXPECT_EQ(busy.error()->kind(), ControlError::Kind::ControlBusy);
  // A wire error carries no text, so text() reads empty while error() holds the ControlError.
  EXPECT_EQ(busy.text(), "");

  const SessionEndReason timeout = SessionEndReason::heartbeat_timeout();
  EXPECT_EQ(timeout.text(), "");
  EXPECT_FALSE(timeout.error().has_value());
}

TEST(SharedMessage, FramesOnceAndDecodesToTheSameRecord) {
  wire::LivenessUpdate update;
  update.generated_at_unix_seconds = 1'700'000'000;
  update.peers.push_back(wire::LivenessPeerEntry{wire::NodeId{{1, 2, 3}}, true, 1'699'999'990});
  // The frame is expected to be present and to decode back to the same body, so the encoding kept
  // beside the message is the one sent.
  const SharedLivenessUpdate shared = share_message(update);
  EXPECT_EQ(shared->message, update);
  ASSERT_TRUE(shared->frame.has_value());
  const std::string& frame = *shared->frame;
  // The decoder takes bytes, so the frame string's characters are viewed as uint8_t over the same
  // storage.
  auto decoded = wire::decode_control_frame({reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->body, wire::ControlMessageBody(update));

  // An item copied into many queues shares the one record and frame.
  const SessionPush a = push::Liveness{shared};
  const SessionPush b = a;
  // Copying the push copies only the shared handle: both items point at one update record.
  EXPECT_EQ(std::get<push::Liveness>(a).update.get(), std::get<push::Liveness>(b).update.get());
}

TEST(SharedMessage, KeepsTheFrameErrorOfAMessageOverTheFrameLimit) {
  wire::LivenessUpdate update;
  // Default peers are enough to pass the frame limit; only the count matters here.
  update.peers.resize(20'000);  // about 2 MiB of JSON
  const SharedLivenessUpdate shared = share_message(std::move(update));
  ASSERT_FALSE(shared->frame.has_value());
  // The error keeps both layers: an encode failure of kind Frame, within it PayloadTooLarge. The
  // message itself stays whole beside it.
  EXPECT_EQ(shared->frame.error().kind, wire::ControlEncodeError::Kind::Frame);
  EXPECT_EQ(shared->frame.error().frame.kind, wire::ControlFrameError::Kind::PayloadTooLarge);
  EXPECT_EQ(shared->message.peers.size(), 20'000u);
}

}  // namespace
}  // namespace trovane::mesh::control
