/*
 * These tests cover the relay capability handshake. A client hello carries envelope versions and a
 * relay ticket signed by the control key, and the relay answers with an ack that holds a selected
 * version, an error name or both as null. The fixture signs a ticket for node filled32(1) on
 * relay-1 and sets up a check that trusts that key and accepts only that node, 100 seconds before
 * expiry. Tests pin the exact JSON, strict decode errors, ack encoding and the order in which
 * answer_capability_hello tries its checks.
 */
#include <gtest/gtest.h>

#include "commons/crypto/ed25519.hpp"
#include "mesh/relay/capability_handshake.hpp"
#include "mesh/wire/signing.hpp"
#include "mesh/wire/wire_test_support.hpp"

namespace trovane::mesh::relay {
namespace {

using namespace wire;

using commons::crypto::Ed25519SigningKey;
using wire::testing::filled32;

class RelayHandshake : public ::testing::Test {
 protected:
  RelayHandshake() : key_(filled32(0x42)) {
    // Peer-map epoch 0 and an empty signature, which sign_relay_ticket fills in.
    ticket_ = RelayTicket{NodeId{filled32(1)}, filled32(2), "relay-1", kExpires, 0, {}};
    sign_relay_ticket(ticket_, key_);
    check_.control_public_key = key_.public_key();
    check_.relay_id = "relay-1";
    check_.now_unix_seconds = kExpires - 100;
    check_.is_active_node = [](const NodeId& id) { return id == NodeId{filled32(1)}; };
  }

  static constexpr std::int64_t kExpires = 1'700'000'600;
  Ed25519SigningKey key_;
  RelayTicket ticket_;
  RelayTicketCheck check_;
};

TEST_F(RelayHandshake, HelloRoundTripsAndRefusesStrangers) {
  const CapabilityHello hello{{2, 1}, ticket_};
  const std::string json = encode_capability_hello(hello);
  // Ed25519 signatures are deterministic, so the signature text can be pinned; it is unpadded
  // base64url, while ids and keys are hex.
  EXPECT_EQ(
      json,
      R"({"envelope_versions":[2,1],"relay_ticket":{)"
      R"("node_id":"0101010101010101010101010101010101010101010101010101010101010101",)"
      R"("wireguard_public_key":"0202020202020202020202020202020202020202020202020202020202020202",)"
      R"("relay_id":"relay-1","expires_at_unix_seconds":1700000600,"peer_map_epoch":0,)"
      R"("control_signature":"48GmQdXTZoAI-v9djp4qj9MgEx37HnKyNouxGyeB8JrJrUFOnz7dnXMcOZd5wlDd4gRttwNIG1H7fzGf4cYsCA"}})");
  EXPECT_EQ(decode_capability_hello(json).value(), hello);

  std::string third = json;
  third.insert(1, R"("extra":1,)");
  // Decode errors carry a byte offset; the unknown field was inserted at offset 1.
  EXPECT_EQ(decode_capability_hello(third).error(),
            "unknown field `extra`, expected `envelope_versions` or `relay_ticket` at byte offset 1");
  EXPECT_EQ(decode_capability_hello(R"({"envelope_versions":[1]})").error(), "missing field `relay_ticket` at byte offset 0");
  std::string twice = json;
  twice.insert(1, R"("envelope_versions":[1],)");
  EXPECT_EQ(decode_capability_hello(twice).error(), "duplicate JSON key `envelope_versions` in object at byte offset 25");
  std::string wide = json;
  wide.replace(wide.find("[2,1]"), 5, "[256]");
  // Versions are read as u8, so 256 is refused.
  EXPECT_EQ(decode_capability_hello(wide).error(), "invalid value: integer `256`, expected u8 at byte offset 22");
}

TEST_F(RelayHandshake, AckIsWrittenWithBothMembers) {
  // Both members are always written, with null for absent ones.
  EXPECT_EQ(encode_capability_ack(CapabilityAck{1, std::nullopt}), R"({"selected_version":1,"error":null})");
  EXPECT_EQ(encode_capability_ack(CapabilityAck{std::nullopt, "RelayTicketExpired"}),
            R"({"selected_version":null,"error":"RelayTicketExpired"})");
  EXPECT_EQ(decode_capability_ack(R"({"selected_version":null,"error":"WrongRelay"})").value(),
            (CapabilityAck{std::nullopt, "WrongRelay"}));
  for (const CapabilityAck& ack : {CapabilityAck{255, std::nullopt}, CapabilityAck{std::nullopt, "NodeDisabled"},
                                   CapabilityAck{std::nullopt, std::nullopt}, CapabilityAck{1, "odd \"text\""}}) {
    // An ack with both members null or both set still round-trips, so decoding does not require
    // exactly one of them.
    EXPECT_EQ(decode_capability_ack(encode_capability_ack(ack)).value(), ack);
  }
  EXPECT_EQ(encode_capability_ack(CapabilityAck{std::nullopt, "odd \"text\""}),
            R"({"selected_version":null,"error":"odd \"text\""})");
}

TEST_F(RelayHandshake, ChecksTicketThenVersion) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> versions;
    std::int64_t now;
    void (*change)(RelayTicket&, RelayTicketCheck&);
    CapabilityAck ack;
  };
  const auto none = [](RelayTicket&, RelayTicketCheck&) {};
  // With {2,1} the selected version is 1. Expiry allows 60 seconds, so now = expiry + 59 passes
  // and + 60 fails. The ticket is checked before the versions, so an expired ticket with no
  // versions reports expiry. The signature is checked before expiry. An all-zero control key and a
  // ticket epoch below min_peer_map_epoch are both reported as InvalidRelayTicket.
  const Case cases[] = {
      {"highest common version", {2, 1}, kExpires - 100, none, {1, std::nullopt}},
      {"no common version", {2}, kExpires - 100, none, {std::nullopt, "RelayProtocolMismatch"}},
      {"no version at all", {}, kExpires - 100, none, {std::nullopt, "RelayProtocolMismatch"}},
      {"inside the allowance", {1}, kExpires + 59, none, {1, std::nullopt}},
      {"expired, whatever the versions", {}, kExpires + 60, none, {std::nullopt, "RelayTicketExpired"}},
      {"other relay with a good signature", {1}, kExpires - 100,
       [](RelayTicket&, RelayTicketCheck& c) { c.relay_id = "relay-2"; }, {std::nullopt, "WrongRelay"}},
      {"bad signature beats expiry", {1}, kExpires + 1000,
       [](RelayTicket& t, RelayTicketCheck&) { t.control_signature[5] ^= 1; }, {std::nullopt, "InvalidRelayTicket"}},
      {"control key not a key", {1}, kExpires - 100,
       [](RelayTicket&, RelayTicketCheck& c) { c.control_public_key = Bytes32{}; }, {std::nullopt, "InvalidRelayTicket"}},
      {"inactive node", {1}, kExpires - 100,
       [](RelayTicket&, RelayTicketCheck& c) { c.is_active_node = [](const NodeId&) { return false; }; },
       {std::nullopt, "NodeDisabled"}},
      {"epoch floor", {1}, kExpires - 100,
       [](RelayTicket&, RelayTicketCheck& c) { c.min_peer_map_epoch = 1; }, {std::nullopt, "InvalidRelayTicket"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayTicket ticket = ticket_;
    RelayTicketCheck check = check_;
    check.now_unix_seconds = c.now;
    c.change(ticket, check);
    EXPECT_EQ(answer_capability_hello(CapabilityHello{c.versions, ticket}, check), c.ack);
  }
  // The allowance saturates instead of wrapping at the end of time.
  RelayTicket forever{NodeId{filled32(1)}, filled32(2), "relay-1", INT64_MAX, 0, {}};
  sign_relay_ticket(forever, key_);
  RelayTicketCheck late = check_;
  late.now_unix_seconds = INT64_MAX - 1;
  // Adding the allowance to INT64_MAX would overflow, so this case passes only if the addition is
  // capped at the maximum.
  EXPECT_TRUE(check_relay_ticket(forever, late).has_value());
}

}  // namespace
}  // namespace trovane::mesh::relay
