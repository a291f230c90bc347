/*
 * Fits the join-code encoder and decoder to the Admin API's JoinCodeCodec interface. Encoding
 * parses the admin payload's textual trust mode, copies the fields into a join-code payload and
 * encodes it. Decoding runs the reverse mapping and turns the trust mode back into text. Every
 * error is flattened to its message text. The codec holds no state, so the factory hands out a
 * shared const instance.
 */
#include "app/join_codes/admin_join_code_codec.hpp"

#include "app/join_codes/join_code.hpp"

namespace trovane::app::join_codes {
namespace {

namespace admin_server = admin::server;

std::string invalid_field(std::string message) {
  // Wrapping the message in an InvalidField JoinCodeError gives codec-side failures the same text
  // format as the encoder's own errors.
  return JoinCodeError{JoinCodeError::Kind::InvalidField, std::move(message), 0}.message();
}

// Copies field by field; the trust mode comes in already parsed, because the admin payload carries
// it as text.
JoinCodePayload from_admin(const admin_server::JoinCodePayload& p, JoinCodeTrustMode mode) {
  JoinCodePayload out;
  out.v = p.v;
  out.control = p.control;
  out.token = p.token;
  out.token_id = p.token_id;
  out.roles = p.roles;
  out.domain = p.domain;
  out.address_pool = p.address_pool;
  out.wireguard_mtu = p.wireguard_mtu;
  // The relay hint is set only when the admin payload has one; otherwise it stays empty.
  out.trust = {mode, p.trust.control_cert_sha256, p.trust.relay_cert_sha256};
  if (p.relay_hint) out.relay_hint = JoinCodeRelayHint{p.relay_hint->relay_id, p.relay_hint->public_endpoint};
  out.expires_at_unix_seconds = p.expires_at_unix_seconds;
  out.checksum = p.checksum;
  return out;
}

// Takes the payload by value so that its strings can be moved into the admin payload instead of
// copied.
admin_server::JoinCodePayload to_admin(JoinCodePayload p) {
  admin_server::JoinCodePayload out;
  out.v = p.v;
  out.control = std::move(p.control);
  out.token = std::move(p.token);
  out.token_id = std::move(p.token_id);
  out.roles = std::move(p.roles);
  out.domain = std::move(p.domain);
  out.address_pool = std::move(p.address_pool);
  out.wireguard_mtu = p.wireguard_mtu;
  // The parsed trust mode is turned back into the text the admin payload uses.
  out.trust = {std::string(join_code_trust_mode_text(p.trust.mode)), std::move(p.trust.control_cert_sha256),
               std::move(p.trust.relay_cert_sha256)};
  if (p.relay_hint) {
    out.relay_hint = admin_server::JoinCodeRelayHint{std::move(p.relay_hint->relay_id),
                                                     std::move(p.relay_hint->public_endpoint)};
  }
  out.expires_at_unix_seconds = p.expires_at_unix_seconds;
  out.checksum = std::move(p.checksum);
  return out;
}

class AdminJoinCodeCodec final : public admin_server::JoinCodeCodec {
 public:
  std::expected<std::vector<std::string>, std::string> normalize_roles(
      const std::vector<std::string>& roles) const override {
    // Normalized roles pass through unchanged; a rejection is reported as an InvalidField error.
    auto normalized = normalize_join_code_roles(roles);
    if (!normalized) return std::unexpected(invalid_field(normalized.error()));
    return normalized;
  }

  std::expected<std::string, std::string> encode(const admin_server::JoinCodePayload& payload) const override {
    const auto mode = parse_join_code_trust_mode(payload.trust.mode);
    // A mode text that does not parse fails before any field is mapped or encoded.
    if (!mode) return std::unexpected(invalid_field("trust.mode must be pin or webpki"));
    auto code = encode_join_code(from_admin(payload, *mode));
    if (!code) return std::unexpected(code.error().message());
    return std::move(*code);
  }

  std::expected<admin_server::JoinCodePayload, std::string> decode(std::string_view text) const override {
    auto payload = decode_join_code(text);
    if (!payload) return std::unexpected(payload.error().message());
    // A failed decode returns the decoder's message; a successful one is mapped to the admin form.
    return to_admin(std::move(*payload));
  }
};

}  // namespace

std::shared_ptr<const admin::server::JoinCodeCodec> make_admin_join_code_codec() {
  return std::make_shared<const AdminJoinCodeCodec>();
}

}  // namespace trovane::app::join_codes
