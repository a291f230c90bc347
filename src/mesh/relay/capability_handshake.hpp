#pragma once

// The capability handshake at the start of a relay connection: the node's `CapabilityHello`
// (with its relay ticket) and the relay's `CapabilityAck`, and the relay's acceptance rules for a
// ticket.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/relay/relay_errors.hpp"
#include "mesh/wire/messages.hpp"

namespace trovane::mesh::relay {

using wire::Bytes32;
using wire::NodeId;
using wire::RelayTicket;

struct CapabilityHello {
  std::vector<std::uint8_t> envelope_versions;
  RelayTicket relay_ticket;
  friend bool operator==(const CapabilityHello&, const CapabilityHello&) = default;
};

struct CapabilityAck {
  std::optional<std::uint8_t> selected_version;
  std::optional<std::string> error;
  friend bool operator==(const CapabilityAck&, const CapabilityAck&) = default;
};

std::string encode_capability_hello(const CapabilityHello& hello);
// Refuses any member but the two, a member given twice and a missing one; the error is the JSON
// reader's text.
std::expected<CapabilityHello, std::string> decode_capability_hello(std::string_view json);

std::string encode_capability_ack(const CapabilityAck& ack);
std::expected<CapabilityAck, std::string> decode_capability_ack(std::string_view json);

// The relay frame versions this build speaks.
inline constexpr std::uint8_t kRelayEnvelopeVersions[] = {1};

// The first version of the node's list (its order of preference) that the relay speaks, if any.
std::optional<std::uint8_t> select_relay_version(const std::vector<std::uint8_t>& offered,
                                                 std::span<const std::uint8_t> supported = kRelayEnvelopeVersions);

// What the relay knows when it judges a ticket.
struct RelayTicketCheck {
  Bytes32 control_public_key{};
  std::string relay_id;
  std::int64_t now_unix_seconds = 0;
  std::uint64_t min_peer_map_epoch = 0;
  std::int64_t ticket_skew_secs = 60;
  std::vector<std::uint8_t> supported_versions{1};
  std::function<bool(const NodeId&)> is_active_node;
};

// The ticket checks in their order: signature, expiry (with the skew's allowance), relay id,
// active membership, epoch floor. The first that fails names the refusal.
std::expected<void, CapabilityRejectCode> check_relay_ticket(const RelayTicket& ticket, const RelayTicketCheck& check);

// The last unix second (exclusive) at which the ticket admits its node: its expiry plus the skew,
// saturating at the ends of the signed range.
std::int64_t relay_ticket_deadline(const RelayTicket& ticket, std::int64_t skew_secs);

// The relay's answer to a hello: the ticket checks, then the version.
CapabilityAck answer_capability_hello(const CapabilityHello& hello, const RelayTicketCheck& check);

}  // namespace trovane::mesh::relay
