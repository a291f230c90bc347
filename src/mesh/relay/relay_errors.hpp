#pragma once

// The error sets of a relay connection: the refusal codes of the capability handshake, the relay
// transport's failures and the failures of a relay session. Each builds its texts in `message()`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trovane::mesh::relay {

// The relay's reasons for refusing a capability handshake, written by name.
enum class CapabilityRejectCode : std::uint8_t {
  RelayProtocolMismatch,
  InvalidRelayTicket,
  RelayTicketExpired,
  WrongRelay,
  NodeDisabled,
};
std::string_view capability_reject_code_name(CapabilityRejectCode code);
std::optional<CapabilityRejectCode> capability_reject_code_from_name(std::string_view name);

// Failures of the relay's TLS transport.
struct RelayTransportError {
  enum class Kind : std::uint8_t { Decode, Encode, Closed };
  Kind kind = Kind::Closed;
  std::string text;  // the relay frame error's, the encode error's or the I/O error's text

  std::string message() const;
  friend bool operator==(const RelayTransportError&, const RelayTransportError&) = default;
};

// Failures of a relay session.
struct MeshSessionError {
  enum class Kind : std::uint8_t { RelayTransport, Protocol, CapabilityRejected };
  Kind kind = Kind::Protocol;
  RelayTransportError transport;  // RelayTransport
  std::string text;               // Protocol
  CapabilityRejectCode code = CapabilityRejectCode::InvalidRelayTicket;  // CapabilityRejected

  std::string message() const;
  friend bool operator==(const MeshSessionError&, const MeshSessionError&) = default;
};

}  // namespace trovane::mesh::relay
