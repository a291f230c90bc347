#pragma once

// Join codes: the invitation an operator hands to a new edge or gateway node. The text is
// "qmesh1_" followed by the unpadded URL-safe base64 of a compact JSON `JoinCodePayload`, which
// names the control server, the join token, the roles the node may take, the mesh's domain,
// address pool and WireGuard MTU, how to trust the servers, an optional relay hint, an expiry and
// a checksum over everything else. The expiry is informational here: the control plane enforces
// the token's own expiry when the node joins.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/identity/join_token.hpp"

namespace trovane::mesh::identity {

inline constexpr std::string_view kJoinCodePrefix = "qmesh1_";

enum class JoinCodeTrustMode : std::uint8_t { Pin = 0, Webpki = 1 };

// "pin" or "webpki", as the JSON form writes the mode.
std::string_view join_code_trust_mode_text(JoinCodeTrustMode mode);
std::optional<JoinCodeTrustMode> parse_join_code_trust_mode(std::string_view text);

struct JoinCodeTrust {
  JoinCodeTrustMode mode = JoinCodeTrustMode::Pin;
  std::optional<std::string> control_cert_sha256;  // 64 hex digits; required in pin mode
  std::optional<std::string> relay_cert_sha256;
  friend bool operator==(const JoinCodeTrust&, const JoinCodeTrust&) = default;
};

struct JoinCodeRelayHint {
  std::string relay_id;
  std::string public_endpoint;
  friend bool operator==(const JoinCodeRelayHint&, const JoinCodeRelayHint&) = default;
};

// Members in their JSON order.
struct JoinCodePayload {
  std::uint32_t v = 1;
  std::string control;
  std::string token;
  std::string token_id;
  std::vector<std::string> roles;
  std::string domain;
  std::string address_pool;
  std::uint16_t wireguard_mtu = 0;
  JoinCodeTrust trust;
  std::optional<JoinCodeRelayHint> relay_hint;
  std::uint64_t expires_at_unix_seconds = 0;
  std::string checksum;
  friend bool operator==(const JoinCodePayload&, const JoinCodePayload&) = default;
};

struct JoinCodeError {
  enum class Kind : std::uint8_t { MissingPrefix, Base64, Json, UnsupportedVersion, InvalidField, ChecksumMismatch };
  Kind kind = Kind::InvalidField;
  std::string detail;        // Base64, Json, InvalidField: the underlying message
  std::uint32_t version = 0;  // UnsupportedVersion

  std::string message() const;
  friend bool operator==(const JoinCodeError&, const JoinCodeError&) = default;
};

// Normalises the roles, fills in the checksum and encodes; fails only on invalid contents.
std::expected<std::string, JoinCodeError> encode_join_code(JoinCodePayload payload);

// The first failing rule: `UnsupportedVersion`, or `InvalidField` with the rule's message.
std::expected<void, JoinCodeError> validate_join_code_payload(const JoinCodePayload& payload);

// 16 lower-case hex digits; the payload's own `checksum` is not part of it.
std::string compute_join_code_checksum(const JoinCodePayload& payload);

// ["edge"] or ["edge", "gateway"] whatever the input order, or the refusal text.
std::expected<std::vector<std::string>, std::string> normalize_join_code_roles(const std::vector<std::string>& roles);

// The address and prefix length of an IPv4 network written with its host bits cleared; else
// "{name} must be an IPv4 CIDR" or "{name} must be a canonical IPv4 CIDR; use {network}".
std::expected<std::pair<std::uint32_t, std::uint8_t>, std::string> parse_canonical_ipv4_cidr(std::string_view text,
                                                                                             std::string_view name);

// New tokens and token ids (43 and 25 characters), shared with the Admin API.

// Reads a join code back: trimmed, prefix, strict base64url, strict JSON, typed reading, the
// payload rules and the checksum, in that order. Roles keep the order of the code.
std::expected<JoinCodePayload, JoinCodeError> decode_join_code(std::string_view text);

// A copy fit to show: the token replaced by "<redacted>", everything else as it was.
JoinCodePayload redact_join_code_payload(const JoinCodePayload& payload);

// The payload as compact JSON in its member order. A code leaves absent optional members out; a
// display of a decoded code shows them as null; the Admin API's decode answer leaves absent pins
// out and shows an absent relay hint as null.
enum class AbsentMembers { Omit, Null, NullRelayHint };
std::string join_code_payload_json(const JoinCodePayload& p, AbsentMembers absent);

// Empties the first quoted `join_token` value of the `[mesh]` table in a configuration text and
// marks the line; true when a line was rewritten.
std::pair<std::string, bool> migrate_join_token_line(std::string_view text);

}  // namespace trovane::mesh::identity
