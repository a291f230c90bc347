#pragma once

// Readers of the control records over the neutral document tree. Each record has one descriptor
// (keys in wire order, presence, value reader and writer; message_fields.hpp, shared with the
// encoder); the descriptor reads the object form and the positional (array) form. Undeclared members are skipped; a declared one given twice is refused.

#include <expected>
#include <string>
#include <string_view>

#include "formats/record/read_error.hpp"
#include "formats/value.hpp"
#include "mesh/wire/messages.hpp"

namespace trovane::mesh::wire {

using formats::Value;
template <class T>
using ReadResult = formats::record::Result<T>;

ReadResult<ControlMessage> read_control_message(const Value& v);
ReadResult<RelayTicket> read_relay_ticket_value(const Value& v);
ReadResult<PeerMapSnapshot> read_peer_map_snapshot(const Value& v);
ReadResult<AclSnapshot> read_acl_snapshot(const Value& v);
ReadResult<DirectEndpointSnapshot> read_direct_endpoint_snapshot(const Value& v);
ReadResult<Endpoint> read_endpoint(const Value& v);

// Field value readers shared with other records of the protocol.
ReadResult<Bytes32> read_hex32(const Value& v);
ReadResult<NodeId> read_node_id(const Value& v);
ReadResult<Bytes64> read_signature64(const Value& v);
ReadResult<std::uint8_t> read_u8(const Value& v);

// The JSON reader's text of a refusal: the message and, when known, the byte offset.
std::string json_error_text(const formats::record::ReadError& error);

// Parses the JSON text (strict JSON, nesting limited) and reads a relay ticket from it.
std::expected<RelayTicket, std::string> read_relay_ticket(std::string_view json);

}  // namespace trovane::mesh::wire
