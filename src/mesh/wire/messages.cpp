/*
 * Maps control-message kind numbers to their wire tags and back, picks the negotiated capability
 * set from a hello's offer, and gives the wire text of the small enumerations. The tag table uses
 * the same index as ControlMessageBody's alternatives, so each tag's position must match its
 * alternative's.
 */
#include "mesh/wire/messages.hpp"

#include <algorithm>
#include <array>

namespace trovane::mesh::wire {
namespace {

constexpr std::array<std::string_view, kControlMessageKinds> kTags = {
    "hello",           "challenge",  "join",  "resume", "join_result", "peer_map_snapshot",
    "acl_snapshot",    "relay_ticket", "heartbeat", "route_advertise", "leave", "error",
    "direct_endpoint_snapshot", "report_direct_endpoints", "direct_disco_call_me_maybe", "liveness_update",
    "unknown",
};

}  // namespace

std::string_view control_message_tag_text(std::size_t kind) { return kTags.at(kind); }

std::size_t control_message_kind(std::string_view tag) {
  // The bound stops before the last entry, so the text "unknown" finds no match and falls to the
  // final return, giving 16 like any other unrecognised tag.
  for (std::size_t i = 0; i + 1 < kTags.size(); ++i) {
    if (kTags[i] == tag) return i;
  }
  return kTags.size() - 1;
}

std::vector<std::string> negotiate_capabilities(const std::vector<std::string>& offered) {
  std::vector<std::string> out;
  for (const std::string_view known : kKnownCapabilities) {
    // Walking the known list, not the offer, keeps the result sorted and drops duplicates and
    // unknown names: an offer of {"liveness_v1", "x", "liveness_v1"} yields {"liveness_v1"}.
    if (std::find(offered.begin(), offered.end(), known) != offered.end()) out.emplace_back(known);
  }
  return out;
}

std::string_view candidate_source_text(CandidateSource source) {
  return source == CandidateSource::SelfReported ? "self_reported" : "server_reflexive_stun";
}

std::string_view acl_protocol_text(AclProtocol protocol) {
  switch (protocol) {
    case AclProtocol::Tcp: return "tcp";
    case AclProtocol::Udp: return "udp";
    case AclProtocol::IcmpEcho: return "icmp-echo";
  }
  return "tcp";
}

std::string_view acl_to_kind_text(AclToKind kind) { return kind == AclToKind::Node ? "node" : "cidr"; }

}  // namespace trovane::mesh::wire
