/*
 * Turns the relay's error values into text. The capability reject codes map to and from their
 * names through one table indexed by the enum's value, and each error struct builds its message
 * from its kind; a MeshSessionError of kind RelayTransport nests the transport error's own
 * message.
 */
#include "mesh/relay/relay_errors.hpp"

#include <fmt/format.h>

#include <array>

namespace trovane::mesh::relay {

namespace {
// Entries follow the declaration order of CapabilityRejectCode, because both lookups treat an
// entry's position as the enum value.
constexpr std::array<std::string_view, 5> kRejectNames = {
    "RelayProtocolMismatch", "InvalidRelayTicket", "RelayTicketExpired", "WrongRelay", "NodeDisabled",
};
}  // namespace

std::string_view capability_reject_code_name(CapabilityRejectCode code) {
  return kRejectNames[static_cast<std::size_t>(code)];
}

std::optional<CapabilityRejectCode> capability_reject_code_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kRejectNames.size(); ++i) {
    // A linear scan of the five names; an unknown name gives nothing.
    if (kRejectNames[i] == name) return static_cast<CapabilityRejectCode>(i);
  }
  return std::nullopt;
}

std::string RelayTransportError::message() const {
  switch (kind) {
    case Kind::Decode: return "relay envelope decode failed: " + text;
    case Kind::Encode: return "relay envelope encode failed: " + text;
    case Kind::Closed: return "relay transport closed: " + text;
  }
  return {};
}

std::string MeshSessionError::message() const {
  switch (kind) {
    case Kind::RelayTransport: return "relay transport: " + transport.message();
    case Kind::Protocol: return "protocol: " + text;
    case Kind::CapabilityRejected: return fmt::format("capability rejected: {}", capability_reject_code_name(code));
  }
  return {};
}

}  // namespace trovane::mesh::relay
