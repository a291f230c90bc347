#pragma once

// Compact JSON of control messages: "type" first, then every member of the body in declared
// order, nothing left out (an absent optional value is null, except `via` and `port` of ACL
// records, which are left out when absent), no whitespace.

#include <string>

#include "mesh/control/wire/messages.hpp"

namespace trovane::mesh::control::wire {

// Appends the message's JSON text to `out`. Writing cannot fail for these records.
void encode_control_message(const ControlMessage& message, std::string& out);
std::string encode_control_message(const ControlMessage& message);

// Record writers, each appending one JSON object.
void write_relay_ticket(std::string& out, const RelayTicket& ticket);
void write_peer_map_snapshot(std::string& out, const PeerMapSnapshot& snapshot);
void write_acl_snapshot(std::string& out, const AclSnapshot& snapshot);
void write_direct_endpoint_snapshot(std::string& out, const DirectEndpointSnapshot& snapshot);
void write_liveness_peer_entry(std::string& out, const LivenessPeerEntry& entry);

}  // namespace trovane::mesh::control::wire
