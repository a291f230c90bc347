// POST "/api/v1/mesh/tokens/{token_id}/revoke".

#include "admin/api/documents.hpp"
#include "admin/server/audit.hpp"
#include "admin/server/mesh_common.hpp"
#include "admin/server/mesh_routes.hpp"
#include "admin/server/request_bodies.hpp"

namespace trovane::admin::server {

namespace asio = boost::asio;

namespace {

// The action name carried by every audit record of this handler.
constexpr std::string_view kAction = "mesh.revoke_token";

}  // namespace

asio::awaitable<AdminResponse> revoke_join_token(std::string principal, AdminServerState state, std::string token_id,
                                                 std::string body) {
  // Audits a mesh error against the token id, then turns it into the response.
  auto fail = [&](const MeshAdminError& e) {
    audit_mesh_admin_error(principal, kAction, token_id, e);
    return mesh_admin_error_response(e);
  };
  auto request = decode_revoke_token_request(body);
  // A body that does not decode is answered with 400 before the mesh checks, so it wins over a
  // disabled mesh.
  if (!request) {
    audit_admin_mutation_error(principal, kAction, token_id, 400, "bad_request");
    co_return invalid_json_body_response(request.error());
  }
  std::string revoker = "admin-token:" + principal;
  if (!state.mesh) co_return fail(MeshAdminError::mesh_not_enabled());
  MeshAdminContext mesh = *state.mesh;
  auto* control = mesh.control_store();
  if (!control) co_return fail(MeshAdminError::control_required());
  // The clock is read before the store call; a clock error fails the request with nothing revoked.
  auto now = current_unix_seconds(*state.clock);
  if (!now) co_return fail(now.error());
  std::string reason = request->reason.value_or("revoked");
  const std::uint64_t at = *now;
  // The store work runs through on_store with copies of everything it needs; a store error becomes
  // an admin error.
  auto revoked_op = on_store(
      [control, token_id, revoker, reason, at]() -> std::expected<mesh::store::JoinTokenSpecRecord, MeshAdminError> {
        auto r = control->revoke_join_token(token_id, revoker, reason, at);
        if (!r) return std::unexpected(store_error_to_admin_error(r.error()));
        return std::move(*r);
      });
  auto revoked = co_await std::move(revoked_op);
  if (!revoked) co_return fail(revoked.error());
  audit_admin_mutation_ok(principal, kAction, token_id, 200);
  // A record with no revocation time reports 0.
  const api::TokenRevoked answer{revoked->token_id, revoked->revoked_at_unix_seconds.value_or(0),
                                 revoked->revoked_reason};
  co_return admin_success_response(200, api::write_document(api::kTokenRevoked, answer));
}

}  // namespace trovane::admin::server
