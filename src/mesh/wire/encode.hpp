#pragma once

// Compact JSON of control messages: "type" first, then every member of the body in declared
// order, nothing left out (an absent optional value is null, except `via` and `port` of ACL
// records, which are left out when absent), no whitespace.

#include <string>

#include "mesh/wire/messages.hpp"

namespace trovane::mesh::wire {

// Appends the message's JSON text to `out`. Writing cannot fail for these records.
void encode_control_message(const ControlMessage& message, std::string& out);
std::string encode_control_message(const ControlMessage& message);

// Record writers, each appending one JSON object.
void write_relay_ticket(std::string& out, const RelayTicket& ticket);
void write_peer_map_snapshot(std::string& out, const PeerMapSnapshot& snapshot);
void write_acl_snapshot(std::string& out, const AclSnapshot& snapshot);
void write_direct_endpoint_snapshot(std::string& out, const DirectEndpointSnapshot& snapshot);
void write_liveness_peer_entry(std::string& out, const LivenessPeerEntry& entry);

// A peer entry's JSON up to its last-seen time, the one member that changes while a stored node
// stays the same; `finish_peer_entry` appends the time and the closing brace, which together make
// the text write_peer_entry writes. The entry's own last-seen time is not read.
std::string peer_entry_head(PeerEntry entry);
void finish_peer_entry(std::string& out, std::string_view head, std::int64_t last_seen_unix_seconds);

// A peer map's frame around its list of peers: `head` (with room for the length prefix) ends with
// the list's opening bracket and `tail` begins with its closing one. Peers written between them,
// separated by commas, give the bytes encode_control_frame makes of the whole message once the
// prefix is sealed. The snapshot's own peers are not read.
struct PeerMapFrameParts {
  std::string head;
  std::string tail;
};
PeerMapFrameParts peer_map_frame_parts(PeerMapSnapshot snapshot);

}  // namespace trovane::mesh::wire
