// POST "/api/v1/mesh/join-codes" and "/api/v1/mesh/join-codes/decode".

#include <fmt/format.h>

#include "admin/api/documents.hpp"
#include "admin/server/audit.hpp"
#include "admin/server/mesh_common.hpp"
#include "admin/server/mesh_routes.hpp"
#include "admin/server/request_bodies.hpp"
#include "commons/crypto/secure.hpp"
#include "commons/net/ip_address.hpp"
#include "commons/net/socket_address.hpp"
#include "mesh/identity/join_code.hpp"

namespace trovane::admin::server {

namespace asio = boost::asio;
namespace store = mesh::store;
namespace codes = mesh::identity;

namespace {

// Handles the two join-code routes of the Admin API. Issuing decodes the body, checks that the
// mesh, its control store and its config are present and reads the clock on the coroutine; then it
// moves to the blocking pool, where `issue_blocking` validates roles, lifetime and use limits,
// runs a batch of expired-token cleanup, draws a fresh token and id, resolves the trust pins and
// control URL, encodes the code and stores only a hash of the token. Every refusal from issuing is
// audited; a successful issue is audited under its token id. Decoding touches no store and writes
// no audit event, and answers the code's payload redacted.
constexpr std::string_view kAction = "mesh.issue_join";
constexpr std::string_view kTarget = "join_code";
// Used when the request gives no `expires_in_secs`; it still has to pass the `max_ttl` check, so
// with `admin.max_join_code_ttl_secs` of 600 a request without a lifetime is refused.
constexpr std::uint64_t kDefaultTtlSecs = 3600;

// Pins come from the certificates the listeners serve, kept when their TLS configurations were
// built: a certificate replaced on disk since then is not what a joining node will meet.
std::expected<codes::JoinCodeTrust, MeshAdminError> resolve_join_code_trust(const MeshAdminContext& ctx,
                                                                            const config::MeshConfig& mesh,
                                                                            std::string_view mode_text) {
  // An unknown mode is the caller's fault (bad request); the missing-TLS and not-yet-loaded cases
  // below are unavailable, since the request itself was fine.
  const auto mode = codes::parse_join_code_trust_mode(mode_text);
  if (!mode) {
    return std::unexpected(
        MeshAdminError::bad_request(fmt::format("unsupported trust_mode `{}`; expected pin or webpki", mode_text)));
  }
  // Webpki codes carry no pins, so they need neither listener's TLS settings nor the served
  // certificates.
  if (*mode == codes::JoinCodeTrustMode::Webpki) return codes::JoinCodeTrust{*mode, std::nullopt, std::nullopt};
  if (!mesh.control || !mesh.control->tls) {
    return std::unexpected(MeshAdminError::unavailable("mesh.control.tls is required for pin trust"));
  }
  if (!mesh.relay || !mesh.relay->tls) {
    return std::unexpected(MeshAdminError::unavailable("mesh.relay.tls is required for pin trust"));
  }
  // A context without a `ServedCertificates` and one whose certificates were never set both end
  // here in the same refusal.
  auto pins = ctx.served_certificates ? ctx.served_certificates->pins() : std::nullopt;
  if (!pins) {
    return std::unexpected(MeshAdminError::unavailable(
        "the control and relay listeners have not loaded their TLS certificates yet; retry once the mesh has started"));
  }
  return codes::JoinCodeTrust{*mode, pins->control_sha256, pins->relay_sha256};
}

// The relay's public host with the control listener's port.
std::expected<std::string, MeshAdminError> join_code_control_url(const config::MeshConfig& mesh) {
  if (!mesh.control) return std::unexpected(MeshAdminError::control_required());
  // Only the port of the control listener is used; its host part is replaced by the relay's public
  // host.
  auto listen = commons::net::parse_socket_address(mesh.control->listen);
  if (!listen) {
    return std::unexpected(MeshAdminError::internal(
        "invalid mesh.control.listen in accepted config: invalid socket address syntax"));
  }
  if (!mesh.relay) return std::unexpected(MeshAdminError::unavailable("mesh.relay is required"));
  std::string_view endpoint = mesh.relay->public_endpoint;
  std::string host;
  std::string_view rest;
  // A bracketed IPv6 host keeps its brackets and its case, and whatever follows `]` is treated as
  // the port part.
  if (endpoint.starts_with('[')) {
    auto close = endpoint.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(MeshAdminError::internal("invalid relay public endpoint: invalid IPv6 address"));
    }
    host = std::string(endpoint.substr(0, close + 1));
    rest = endpoint.substr(close + 1);
  } else {
    // The host is everything before the last colon, lowercased; with no colon `substr(0, npos)`
    // keeps the whole endpoint and the port part is empty.
    auto colon = endpoint.rfind(':');
    host = std::string(endpoint.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : endpoint.substr(colon);
    for (auto& c : host) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (!rest.empty()) {
    // The port part must be a colon and one to five digits with a value of at most 65535: ":443"
    // passes, ":" and ":70000" are refused. The relay's port is only validated; the URL takes the
    // control listener's port.
    bool digits = rest.size() > 1 && rest.front() == ':' &&
                  rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos && rest.size() <= 6;
    if (!digits || std::stoul(std::string(rest.substr(1))) > 65535) {
      return std::unexpected(MeshAdminError::internal("invalid relay public endpoint: invalid port number"));
    }
  }
  if (host.empty()) return std::unexpected(MeshAdminError::internal("relay public endpoint has no host"));
  if (!host.starts_with('[') && !commons::net::parse_ipv4(host) && commons::net::parse_ipv6(host)) host = "[" + host + "]";
  return fmt::format("https://{}:{}", host, listen->port);
}

// The hint names the relay by its configured id, or by its public endpoint when no id is set;
// without a relay section the code carries no hint.
std::optional<codes::JoinCodeRelayHint> join_code_relay_hint(const config::MeshConfig& mesh) {
  if (!mesh.relay) return std::nullopt;
  return codes::JoinCodeRelayHint{mesh.relay->id.value_or(mesh.relay->public_endpoint), mesh.relay->public_endpoint};
}

// Steps up to the store write, on the blocking pool: the cleanup batch and the insert.
std::expected<api::JoinCodeIssued, MeshAdminError> issue_blocking(const MeshAdminContext& ctx, const IssueJoinRequest& request,
                                                     const std::string& created_by, std::uint64_t max_ttl,
                                                     std::uint64_t now, mesh::store::TokenCleanupCursor& cursor) {
  // Dereferences without checking: `issue_join_code` refuses a request whose config has no mesh
  // section before this runs.
  const config::MeshConfig& mesh = *ctx.config->mesh;
  // Without `roles` the code admits an edge node; a normalization error is wrapped as an
  // invalid-field join-code error only to get its display text.
  auto roles = codes::normalize_join_code_roles(request.roles.value_or(std::vector<std::string>{"edge"}));
  if (!roles) {
    const codes::JoinCodeError refused{codes::JoinCodeError::Kind::InvalidField, std::move(roles.error()), 0};
    return std::unexpected(MeshAdminError::bad_request(refused.message()));
  }
  const std::uint64_t ttl = request.expires_in_secs.value_or(kDefaultTtlSecs);
  if (ttl == 0) return std::unexpected(MeshAdminError::bad_request("expires_in_secs must be greater than zero"));
  if (ttl > max_ttl) {
    return std::unexpected(MeshAdminError::bad_request(
        fmt::format("expires_in_secs must not exceed admin.max_join_code_ttl_secs ({})", max_ttl)));
  }
  // Defaults give a single-use, non-reusable token; 0 uses is refused, and so is any limit above 1
  // on a token that is not reusable.
  const std::uint32_t max_uses = request.max_uses.value_or(1);
  const bool reusable = request.reusable.value_or(false);
  if (max_uses == 0) return std::unexpected(MeshAdminError::bad_request("max_uses must be greater than zero"));
  // A token that is not reusable admits one join whatever its use limit says; a larger limit
  // would be stored and shown but never honoured.
  if (max_uses > 1 && !reusable) {
    return std::unexpected(MeshAdminError::bad_request("max_uses greater than 1 requires reusable to be true"));
  }
  (void)ctx.control_store()->cleanup_expired_join_tokens(now, cursor);
  // Saturating add: a `now` within `ttl` of the top of the range makes the token expire at
  // UINT64_MAX instead of wrapping to a time in the past.
  const std::uint64_t expires_at = now > UINT64_MAX - ttl ? UINT64_MAX : now + ttl;
  codes::JoinCodePayload payload;
  payload.token = codes::generate_join_token();
  payload.token_id = codes::generate_join_token_id();
  // Pin trust is the default when the request names no mode.
  auto trust = resolve_join_code_trust(ctx, mesh, request.trust_mode.value_or("pin"));
  if (!trust) return std::unexpected(trust.error());
  auto control = join_code_control_url(mesh);
  if (!control) return std::unexpected(control.error());
  payload.control = *control;
  payload.roles = *roles;
  payload.domain = mesh.domain;
  payload.address_pool = mesh.address_pool;
  payload.wireguard_mtu = mesh.wireguard.mtu;
  payload.trust = *trust;
  payload.relay_hint = join_code_relay_hint(mesh);
  payload.expires_at_unix_seconds = expires_at;
  auto code = codes::encode_join_code(payload);
  if (!code) return std::unexpected(MeshAdminError::internal(code.error().message()));

  store::JoinTokenSpecRecord spec;
  spec.token_id = payload.token_id;
  // The store keeps only the hash of the token, so the plaintext token leaves this function only
  // through the encoded code in the answer.
  spec.token_hash = store::hash_join_token(payload.token);
  spec.created_at_unix_seconds = now;
  spec.created_by = created_by;
  spec.label = request.label;
  spec.reusable = reusable;
  spec.max_uses = max_uses;
  spec.expires_at_unix_seconds = expires_at;
  spec.bind_roles = *roles;
  // The plaintext token in the payload is overwritten once it has been encoded and hashed, before
  // the store write that may fail and return early.
  commons::crypto::secure_wipe(reinterpret_cast<std::uint8_t*>(payload.token.data()), payload.token.size());
  // Nothing is stored until every check and the encoding have succeeded; a failed insert leaves no
  // token behind and the generated code is dropped.
  if (auto stored = ctx.control_store()->insert_join_token_spec(spec); !stored) {
    return std::unexpected(store_error_to_admin_error(stored.error()));
  }
  return api::JoinCodeIssued{std::move(*code), spec.token_id, expires_at, *roles};
}

}  // namespace

asio::awaitable<AdminResponse> issue_join_code(std::string principal, AdminServerState state,
                                               std::uint64_t max_join_code_ttl_secs, std::string body) {
  // Every refusal after the body has been decoded goes through here, so each one is both audited
  // and answered with its mapped status.
  auto fail = [&](const MeshAdminError& e) {
    audit_mesh_admin_error(principal, kAction, kTarget, e);
    return mesh_admin_error_response(e);
  };
  // A body that is not a valid request is audited as a 400 bad_request and answered with the
  // JSON-body error rather than a mesh error.
  auto request = decode_issue_join_request(body);
  if (!request) {
    audit_admin_mutation_error(principal, kAction, kTarget, 400, "bad_request");
    co_return invalid_json_body_response(request.error());
  }
  std::string created_by = "admin-token:" + principal;
  if (!state.mesh) co_return fail(MeshAdminError::mesh_not_enabled());
  // A copy of the shared handles, so the job below keeps the store and config alive while it runs
  // on the pool.
  MeshAdminContext ctx = *state.mesh;
  if (!ctx.control_store()) co_return fail(MeshAdminError::control_required());
  if (!ctx.config || !ctx.config->mesh) co_return fail(MeshAdminError::unavailable("mesh is not configured"));
  // The clock is read once here; the same second is used for cleanup, creation time and expiry.
  auto now = current_unix_seconds(*state.clock);
  if (!now) co_return fail(now.error());
  // The cursor is shared through the server state, so every issue request advances the same
  // cleanup position.
  auto cursor = state.cleanup_cursor;
  // Everything is captured by value because the job runs on a pool thread while this coroutine is
  // suspended.
  auto job = [ctx, request = *request, created_by, max_join_code_ttl_secs, at = *now, cursor] {
    return issue_blocking(ctx, request, created_by, max_join_code_ttl_secs, at, *cursor);
  };
  auto op = on_store(std::move(job));
  auto issued = co_await std::move(op);
  if (!issued) co_return fail(issued.error());
  // The success event names the new token id as its target, not the generic `join_code` target
  // used for refusals.
  audit_admin_mutation_ok(principal, kAction, issued->token_id, 201);
  co_return admin_success_response(201, api::write_document(api::kJoinCodeIssued, *issued));
}

// Requires the mesh to be enabled although decoding uses nothing from its context; malformed codes
// are bad requests carrying the codec's message.
asio::awaitable<AdminResponse> decode_join_code_route(AdminServerState state, std::string body) {
  auto request = decode_decode_join_request(body);
  if (!request) co_return invalid_json_body_response(request.error());
  if (!state.mesh) co_return mesh_admin_error_response(MeshAdminError::mesh_not_enabled());
  auto decoded = codes::decode_join_code(request->join_code);
  if (!decoded) co_return mesh_admin_error_response(MeshAdminError::bad_request(decoded.error().message()));
  // The payload is redacted before it is written, and an absent relay hint is written as null
  // rather than left out.
  std::string out = codes::join_code_payload_json(codes::redact_join_code_payload(*decoded),
                                                  codes::AbsentMembers::NullRelayHint);
  co_return admin_success_response(200, std::move(out));
}

}  // namespace trovane::admin::server
