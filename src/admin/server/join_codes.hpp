#pragma once

// Join codes as the Admin API issues and decodes them. The code's text form (encoding, checksum,
// field rules) belongs to the mesh's join-code codec, which the mesh supervision hands in through
// the mesh context; this side builds the payload, stores the dynamic token and answers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovane::admin::server {

struct JoinCodeTrust {
  std::string mode;  // "pin" or "webpki"
  std::optional<std::string> control_cert_sha256;
  std::optional<std::string> relay_cert_sha256;
};

struct JoinCodeRelayHint {
  std::string relay_id;
  std::string public_endpoint;
};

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
};

// Errors are the codec's display texts ("invalid join-code field: ...", "join-code checksum
// mismatch", ...).
class JoinCodeCodec {
 public:
  virtual ~JoinCodeCodec() = default;
  // ["edge"] or ["edge","gateway"] whatever the order given.
  virtual std::expected<std::vector<std::string>, std::string> normalize_roles(
      const std::vector<std::string>& roles) const = 0;
  virtual std::expected<std::string, std::string> encode(const JoinCodePayload& payload) const = 0;
  virtual std::expected<JoinCodePayload, std::string> decode(std::string_view text) const = 0;
};

// The `trust` and `relay_hint` members as the decode answer writes them.
void write_join_code_trust_json(std::string& out, const JoinCodeTrust& trust);
void write_join_code_relay_hint_json(std::string& out, const std::optional<JoinCodeRelayHint>& hint);

}  // namespace trovane::admin::server
