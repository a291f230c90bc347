/*
 * Encodes and decodes the hello and the answer as JSON through two codec tables, and decides the
 * relay's answer to a hello. answer_capability_hello runs check_relay_ticket first and
 * select_relay_version only after it, so a node whose ticket fails gets the ticket's refusal even
 * when no version would match. The ticket deadline saturates instead of wrapping, so an expiry at
 * the top of the int64 range plus a positive skew stays at the maximum.
 */
#include "mesh/relay/capability_handshake.hpp"

#include <algorithm>
#include <limits>

#include "formats/json/parser.hpp"
#include "formats/json/record_codec.hpp"
#include "formats/json/writer.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"
#include "mesh/wire/constants.hpp"
#include "mesh/wire/decode.hpp"
#include "mesh/wire/encode.hpp"
#include "mesh/wire/signing.hpp"

namespace trovane::mesh::relay {

namespace record = formats::record;
namespace json = formats::json;
using namespace wire;

namespace {

// One declaration per document, read and written through it: the member order below is the order
// on the wire.
constexpr auto kCapabilityHello = json::codec<CapabilityHello>(
    "struct CapabilityHello",
    {
        json::required<&CapabilityHello::envelope_versions, &record::read_list<&read_u8>,
                       json::write_list<&json::write_u64>>("envelope_versions"),
        json::required<&CapabilityHello::relay_ticket, &read_relay_ticket_value, &write_relay_ticket>("relay_ticket"),
    },
    record::UnknownKeys::Reject, record::SurplusElements::Reject);

// An absent member is written as null: a node reads both members of every answer.
constexpr auto kCapabilityAck = json::codec<CapabilityAck>(
    "struct CapabilityAck",
    {
        json::optional<&CapabilityAck::selected_version, &read_u8, &json::write_u64>("selected_version"),
        json::optional<&CapabilityAck::error, &record::read_string, &json::write_string>("error"),
    },
    record::UnknownKeys::Skip, record::SurplusElements::Reject);

// Parses the text into a tree, then reads the tree through the codec; a parse failure and a read
// failure both come back as a plain message string, so callers handle one error type.
template <class T, std::size_t N>
std::expected<T, std::string> decode_with(const json::Codec<T, N>& codec, std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(tree.error().message());
  auto out = record::read(codec.reader, *tree);
  if (!out) return std::unexpected(json_error_text(out.error()));
  return std::move(*out);
}

// Adds without wrapping: on overflow the result clamps to the end that b points toward. For
// example, max plus 60 gives max, and min plus -60 gives min.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

// No writer of either record can find a value invalid: every value written is one the reader takes.
std::string encode_capability_hello(const CapabilityHello& hello) {
  std::string out;
  (void)json::write_record(out, kCapabilityHello, hello);
  return out;
}

std::expected<CapabilityHello, std::string> decode_capability_hello(std::string_view text) {
  return decode_with(kCapabilityHello, text);
}

std::string encode_capability_ack(const CapabilityAck& ack) {
  std::string out;
  (void)json::write_record(out, kCapabilityAck, ack);
  return out;
}

std::expected<CapabilityAck, std::string> decode_capability_ack(std::string_view text) {
  return decode_with(kCapabilityAck, text);
}

// Walks the node's list in its own order and returns the first entry the relay supports, so the
// node's preference wins. Offered {3, 1, 2} against supported {1, 2} gives 1; an empty list gives
// nothing.
std::optional<std::uint8_t> select_relay_version(const std::vector<std::uint8_t>& offered,
                                                 std::span<const std::uint8_t> supported) {
  for (const std::uint8_t v : offered) {
    if (std::find(supported.begin(), supported.end(), v) != supported.end()) return v;
  }
  return std::nullopt;
}

std::expected<void, CapabilityRejectCode> check_relay_ticket(const RelayTicket& ticket, const RelayTicketCheck& check) {
  if (!verify_relay_ticket(ticket, check.control_public_key)) {
    return std::unexpected(CapabilityRejectCode::InvalidRelayTicket);
  }
  // The deadline is exclusive: with an expiry of 1000 and a skew of 60, a check at 1059 passes and
  // one at 1060 is refused as expired.
  if (check.now_unix_seconds >= relay_ticket_deadline(ticket, check.ticket_skew_secs)) {
    return std::unexpected(CapabilityRejectCode::RelayTicketExpired);
  }
  if (ticket.relay_id != check.relay_id) return std::unexpected(CapabilityRejectCode::WrongRelay);
  // An unset membership callback counts as inactive, so a check built without one refuses every
  // node.
  if (!check.is_active_node || !check.is_active_node(ticket.node_id)) {
    return std::unexpected(CapabilityRejectCode::NodeDisabled);
  }
  // A stale epoch reports InvalidRelayTicket rather than a code of its own, and it runs last, so
  // an expired or misdirected ticket reports that failure instead.
  if (ticket.peer_map_epoch < check.min_peer_map_epoch) return std::unexpected(CapabilityRejectCode::InvalidRelayTicket);
  return {};
}

std::int64_t relay_ticket_deadline(const RelayTicket& ticket, std::int64_t skew_secs) {
  return saturating_add(ticket.expires_at_unix_seconds, skew_secs);
}

CapabilityAck answer_capability_hello(const CapabilityHello& hello, const RelayTicketCheck& check) {
  // A refusal carries only the code's name and no version.
  if (auto ticket = check_relay_ticket(hello.relay_ticket, check); !ticket) {
    return CapabilityAck{std::nullopt, std::string(capability_reject_code_name(ticket.error()))};
  }
  // Reached only with a ticket that passed every check, so RelayProtocolMismatch means the ticket
  // was good and only the versions failed to meet.
  const auto version = select_relay_version(hello.envelope_versions, check.supported_versions);
  if (!version) {
    return CapabilityAck{std::nullopt, std::string(capability_reject_code_name(CapabilityRejectCode::RelayProtocolMismatch))};
  }
  return CapabilityAck{version, std::nullopt};
}

}  // namespace trovane::mesh::relay
