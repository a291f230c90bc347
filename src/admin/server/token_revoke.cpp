// POST "/api/v1/mesh/tokens/{token_id}/revoke".

#include <fmt/format.h>

#include "admin/api/documents.hpp"
#include "admin/server/audit.hpp"
#include "admin/server/mesh_common.hpp"
#include "admin/server/mesh_routes.hpp"
#include "admin/server/request_bodies.hpp"

namespace trovane::admin::server {

namespace asio = boost::asio;
namespace store = mesh::store;
using store::ControlStoreError;

namespace {

constexpr std::string_view kAction = "mesh.revoke_token";

// The record after the request: revoked now, or as it was when it already had been. A stored
// record that breaks a record rule is the store's fault, not the caller's: an internal error.
std::expected<store::JoinTokenSpecRecord, MeshAdminError> revoke_in_store(const store::ControlStore& s,
                                                                          const std::string& token_id,
                                                                          const std::string& revoker,
                                                                          const std::string& reason, std::uint64_t now) {
  std::optional<MeshAdminError> refused;
  store::JoinTokenSpecRecord result;
  auto written = s.database().write([&](store::Txn& txn) -> std::expected<void, ControlStoreError> {
    refused.reset();
    auto raw = txn.get(store::Table::JoinTokenSpecs, token_id);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::unexpected(ControlStoreError::with_text(ControlStoreError::Kind::JoinTokenNotFound, token_id));
    auto spec = store::decode_join_token_spec_record(**raw);
    if (!spec) return std::unexpected(spec.error());
    if (auto valid = store::validate_join_token_spec(*spec); !valid) {
      refused = MeshAdminError::internal(
          fmt::format("state corrupted: stored join token `{}` is invalid: {}", token_id,
                      valid.error().kind == ControlStoreError::Kind::JoinTokenSpecInvalid ? valid.error().text
                                                                                          : valid.error().message()));
      return std::unexpected(valid.error());
    }
    if (!spec->revoked_at_unix_seconds) {
      spec->revoked_at_unix_seconds = now;
      spec->revoked_by = revoker;
      spec->revoked_reason = reason;
      auto encoded = store::encode_join_token_spec_record(*spec);
      if (!encoded) return std::unexpected(encoded.error());
      if (auto put = txn.put(store::Table::JoinTokenSpecs, token_id, *encoded); !put) return std::unexpected(put.error());
    }
    result = *spec;
    return txn.commit();
  });
  if (refused) return std::unexpected(*refused);
  if (!written) return std::unexpected(store_error_to_admin_error(written.error()));
  return result;
}

}  // namespace

asio::awaitable<AdminResponse> revoke_join_token(std::string principal, AdminServerState state, std::string token_id,
                                                 std::string body) {
  auto fail = [&](const MeshAdminError& e) {
    audit_mesh_admin_error(principal, kAction, token_id, e);
    return mesh_admin_error_response(e);
  };
  auto request = decode_revoke_token_request(body);
  if (!request) {
    audit_admin_mutation_error(principal, kAction, token_id, 400, "bad_request");
    co_return invalid_json_body_response(request.error());
  }
  std::string revoker = "admin-token:" + principal;
  if (!state.mesh) co_return fail(MeshAdminError::mesh_not_enabled());
  MeshAdminContext mesh = *state.mesh;
  auto* control = mesh.control_store();
  if (!control) co_return fail(MeshAdminError::control_required());
  auto now = current_unix_seconds(*state.clock);
  if (!now) co_return fail(now.error());
  std::string reason = request->reason.value_or("revoked");
  const std::uint64_t at = *now;
  auto revoked_op = on_store(
      [control, token_id, revoker, reason, at] { return revoke_in_store(*control, token_id, revoker, reason, at); });
  auto revoked = co_await std::move(revoked_op);
  if (!revoked) co_return fail(revoked.error());
  audit_admin_mutation_ok(principal, kAction, token_id, 200);
  const api::TokenRevoked answer{revoked->token_id, revoked->revoked_at_unix_seconds.value_or(0),
                                 revoked->revoked_reason};
  co_return admin_success_response(200, api::write_document(api::kTokenRevoked, answer));
}

}  // namespace trovane::admin::server
