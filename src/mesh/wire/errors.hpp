#pragma once

// The error sets of the control protocol and its transports. Each builds its display texts in its
// own `message()`; those texts are what peers, logs and operators see.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/wire/messages.hpp"

namespace trovane::mesh::wire {

struct ControlFrameError {
  enum class Kind : std::uint8_t { Truncated, Oversized, PayloadTooLarge };
  Kind kind = Kind::Truncated;
  std::size_t needed = 0;       // Truncated
  std::size_t got = 0;          // Truncated
  std::uint32_t frame_len = 0;  // Oversized
  std::size_t payload_len = 0;  // PayloadTooLarge

  std::string message() const;
  friend bool operator==(const ControlFrameError&, const ControlFrameError&) = default;
};

struct StrictJsonError {
  enum class Kind : std::uint8_t { Duplicate, Malformed, UnterminatedString };
  Kind kind = Kind::Duplicate;
  std::string key;          // Duplicate: the decoded key
  std::size_t offset = 0;   // byte offset into the body
  std::string_view reason;  // Malformed: one of the three fixed texts below

  static constexpr std::string_view kInvalidEscape = "invalid string escape";
  static constexpr std::string_view kInvalidHex = "invalid \\uXXXX hex digits";
  static constexpr std::string_view kSurrogate = "surrogate \\uXXXX not supported in v1 wire";

  std::string message() const;
  friend bool operator==(const StrictJsonError&, const StrictJsonError&) = default;
};

struct ControlCodecError {
  enum class Kind : std::uint8_t { Frame, InvalidUtf8, DuplicateKey, Json };
  Kind kind = Kind::Json;
  ControlFrameError frame;  // Frame
  StrictJsonError strict;   // DuplicateKey (every failure of the strict pass)
  std::string json;         // Json: the JSON reader's text

  std::string message() const;
  friend bool operator==(const ControlCodecError&, const ControlCodecError&) = default;
};

struct ControlEncodeError {
  enum class Kind : std::uint8_t { Frame, Json };
  Kind kind = Kind::Json;
  ControlFrameError frame;  // Frame (PayloadTooLarge)
  std::string json;         // Json: the JSON writer's text

  std::string message() const;
  friend bool operator==(const ControlEncodeError&, const ControlEncodeError&) = default;
};

// The protocol's error set. The first thirteen kinds are the wire codes of the `error` message;
// the other seven are local failures that are never sent.
class ControlError {
 public:
  enum class Kind : std::uint8_t {
    JoinTokenInvalid,
    JoinTokenExpired,
    JoinTokenConsumed,
    JoinTokenRoleMismatch,
    NodeDisabled,
    ControlIdentityChanged,
    StateSchemaMismatch,
    RouteAdvertiseRejected,
    InvalidRelayTicket,
    RelayTicketExpired,
    WrongRelay,
    RelayProtocolMismatch,
    ControlBusy,
    SignatureInvalid,
    InvalidPublicKey,
    WireDecode,
    WireEncode,
    TransportClosed,
    TransportWriteTimeout,
    NodeNameTaken,
  };

  // Kinds without payload.
  explicit ControlError(Kind kind) : kind_(kind) {}
  static ControlError route_advertise_rejected(std::string reason);
  static ControlError wire_decode(ControlCodecError error);
  static ControlError wire_encode(ControlEncodeError error);
  static ControlError transport_closed(std::string reason);
  static ControlError transport_write_timeout(std::uint64_t timeout_ms);
  static ControlError node_name_taken(std::string name);

  Kind kind() const { return kind_; }
  // RouteAdvertiseRejected, TransportClosed: the reason; NodeNameTaken: the node name.
  const std::string& text() const { return text_; }
  const ControlCodecError& decode_error() const { return decode_; }
  const ControlEncodeError& encode_error() const { return encode_; }
  std::uint64_t timeout_ms() const { return timeout_ms_; }

  // The variant's name ("JoinTokenInvalid", ..., "NodeNameTaken"); the wire code of kinds 0 to 12.
  std::string_view name() const;
  std::string message() const;
  // The form used where a session's end is logged: the name, then the payload.
  std::string debug() const;

  friend bool operator==(const ControlError&, const ControlError&) = default;

 private:
  Kind kind_;
  std::string text_;
  ControlCodecError decode_;
  ControlEncodeError encode_;
  std::uint64_t timeout_ms_ = 0;
};

// The `error` body that tells a node about the failure, or nothing for the local kinds.
std::optional<Error> control_error_to_wire(const ControlError& error);

// Failures of accepting a mesh TLS connection.
struct TlsTransportError {
  enum class Kind : std::uint8_t { Io, Protocol, AlpnMismatch, InvalidServerName };
  Kind kind = Kind::Io;
  std::string text;                // Io, Protocol: the error's text; InvalidServerName: the name
  std::string expected;            // AlpnMismatch
  std::optional<std::string> got;  // AlpnMismatch: the negotiated protocol's raw bytes, if any

  std::string message() const;
  friend bool operator==(const TlsTransportError&, const TlsTransportError&) = default;
};

}  // namespace trovane::mesh::wire
