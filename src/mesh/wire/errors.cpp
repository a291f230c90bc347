/*
 * Builds the display texts of the control protocol's error sets and maps ControlError to its name,
 * its debug form and the wire `error` body. Every payload-carrying ControlError kind is built by a
 * factory that sets only the one field its kind uses. The name table is indexed by the kind's
 * underlying value, and control_error_to_wire relies on the wire kinds coming first in the enum.
 */
#include "mesh/wire/errors.hpp"

#include <fmt/format.h>

#include <array>

#include "commons/text.hpp"
#include "commons/utf8.hpp"
#include "mesh/wire/constants.hpp"

namespace trovane::mesh::wire {

std::string ControlFrameError::message() const {
  switch (kind) {
    case Kind::Truncated: return fmt::format("control frame truncated: need {} bytes, got {}", needed, got);
    case Kind::Oversized:
      return fmt::format("control frame too large: frame_len = {}, max = {}", frame_len, kMaxControlFrameBody);
    case Kind::PayloadTooLarge: return fmt::format("control frame body too large to encode: payload_len = {}", payload_len);
  }
  // Reached only for a kind value outside the enum, which gives an empty text.
  return {};
}

std::string StrictJsonError::message() const {
  switch (kind) {
    case Kind::Duplicate: return fmt::format("duplicate JSON key `{}` in object at byte offset {}", key, offset);
    case Kind::Malformed: return fmt::format("malformed JSON at byte offset {}: {}", offset, reason);
    case Kind::UnterminatedString: return fmt::format("unterminated string literal at byte offset {}", offset);
  }
  return {};
}

std::string ControlCodecError::message() const {
  switch (kind) {
    // Each codec kind prefixes the text of the error it wraps, so nested failures read as one
    // chain.
    case Kind::Frame: return "control frame parse failed: " + frame.message();
    case Kind::InvalidUtf8: return "control frame payload not utf-8";
    case Kind::DuplicateKey: return "control frame contains duplicate key: " + strict.message();
    case Kind::Json: return "control message deserialize failed: " + json;
  }
  return {};
}

std::string ControlEncodeError::message() const {
  switch (kind) {
    case Kind::Frame: return "control frame encode failed: " + frame.message();
    case Kind::Json: return "control message serialize failed: " + json;
  }
  return {};
}

namespace {

// Indexed by ControlError::Kind's value, so the order must match the enum entry for entry; 20
// names for 20 kinds.
constexpr std::array<std::string_view, 20> kControlErrorNames = {
    "JoinTokenInvalid",      "JoinTokenExpired",      "JoinTokenConsumed", "JoinTokenRoleMismatch",
    "NodeDisabled",          "ControlIdentityChanged", "StateSchemaMismatch", "RouteAdvertiseRejected",
    "InvalidRelayTicket",    "RelayTicketExpired",    "WrongRelay",        "RelayProtocolMismatch",
    "ControlBusy",           "SignatureInvalid",      "InvalidPublicKey",  "WireDecode",
    "WireEncode",            "TransportClosed",       "TransportWriteTimeout", "NodeNameTaken",
};

}  // namespace

// Only the payload field of the chosen kind is set; the others keep their defaults, which
// operator== also compares.
ControlError ControlError::route_advertise_rejected(std::string reason) {
  ControlError e(Kind::RouteAdvertiseRejected);
  e.text_ = std::move(reason);
  return e;
}

ControlError ControlError::wire_decode(ControlCodecError error) {
  ControlError e(Kind::WireDecode);
  e.decode_ = std::move(error);
  return e;
}

ControlError ControlError::wire_encode(ControlEncodeError error) {
  ControlError e(Kind::WireEncode);
  e.encode_ = std::move(error);
  return e;
}

ControlError ControlError::transport_closed(std::string reason) {
  ControlError e(Kind::TransportClosed);
  e.text_ = std::move(reason);
  return e;
}

ControlError ControlError::transport_write_timeout(std::uint64_t timeout_ms) {
  ControlError e(Kind::TransportWriteTimeout);
  e.timeout_ms_ = timeout_ms;
  return e;
}

ControlError ControlError::node_name_taken(std::string name) {
  ControlError e(Kind::NodeNameTaken);
  e.text_ = std::move(name);
  return e;
}

// The kind's value picks the entry: ControlBusy (12) gives "ControlBusy".
std::string_view ControlError::name() const { return kControlErrorNames[static_cast<std::size_t>(kind_)]; }

// Kinds with no payload and no fixed text fall to the default and show their name, e.g.
// JoinTokenExpired gives "JoinTokenExpired".
std::string ControlError::message() const {
  switch (kind_) {
    case Kind::RouteAdvertiseRejected: return "RouteAdvertiseRejected: " + text_;
    case Kind::SignatureInvalid: return "signature verification failed";
    case Kind::InvalidPublicKey: return "invalid public key bytes";
    case Kind::WireDecode: return "wire decode failed: " + decode_.message();
    case Kind::WireEncode: return "wire encode failed: " + encode_.message();
    case Kind::TransportClosed: return "transport closed: " + text_;
    case Kind::TransportWriteTimeout: return fmt::format("transport write timed out after {} ms", timeout_ms_);
    case Kind::NodeNameTaken: return fmt::format("node_name `{}` already taken", text_);
    default: return std::string(name());
  }
}

// In fmt, "{{" and "}}" write literal braces, so a closed transport shows as `TransportClosed {
// reason: ... }` with the reason quoted by debug_quote.
std::string ControlError::debug() const {
  switch (kind_) {
    case Kind::RouteAdvertiseRejected:
    case Kind::TransportClosed: return fmt::format("{} {{ reason: {} }}", name(), commons::debug_quote(text_));
    case Kind::TransportWriteTimeout: return fmt::format("TransportWriteTimeout {{ timeout_ms: {} }}", timeout_ms_);
    case Kind::WireDecode: return fmt::format("WireDecode({})", commons::debug_quote(decode_.message()));
    case Kind::WireEncode: return fmt::format("WireEncode({})", commons::debug_quote(encode_.message()));
    case Kind::NodeNameTaken: return fmt::format("NodeNameTaken({})", commons::debug_quote(text_));
    default: return std::string(name());
  }
}

std::optional<Error> control_error_to_wire(const ControlError& error) {
  using Kind = ControlError::Kind;
  // Kinds whose value is above ControlBusy (12), from SignatureInvalid on, are local failures and
  // give no wire body.
  if (static_cast<std::uint8_t>(error.kind()) > static_cast<std::uint8_t>(Kind::ControlBusy)) return std::nullopt;
  // Only an expired relay ticket and a busy control server are marked retryable.
  const bool retryable = error.kind() == Kind::RelayTicketExpired || error.kind() == Kind::ControlBusy;
  return Error{std::string(error.name()), error.message(), retryable};
}

std::string TlsTransportError::message() const {
  switch (kind) {
    case Kind::Io: return "tls io: " + text;
    case Kind::Protocol: return "tls protocol: " + text;
    case Kind::InvalidServerName: return "invalid server name: " + text;
    // An absent protocol shows as None, a UTF-8 one as Some(quoted), and other bytes only by
    // count: 3 bytes give Some("<binary 3 bytes>").
    case Kind::AlpnMismatch: {
      std::string shown = "None";
      if (got) {
        shown = commons::is_valid_utf8(*got)
                    ? "Some(" + commons::debug_quote(*got) + ")"
                    : fmt::format("Some(\"<binary {} bytes>\")", got->size());
      }
      return fmt::format("ALPN mismatch: expected {}, got {}", commons::debug_quote(expected), shown);
    }
  }
  return {};
}

}  // namespace trovane::mesh::wire
