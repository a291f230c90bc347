/*
 * Join-code issue and decode handlers. Each first decodes the request body, so a malformed body is
 * answered 400 before the mesh is checked. After that, both always answer an error:
 * mesh_not_enabled without a mesh context, otherwise unavailable. Issue records an audit entry for
 * every error it answers; decode records none.
 */
#include "admin/server/mesh_routes.hpp"

#include "admin/server/audit.hpp"
#include "admin/server/request_bodies.hpp"

namespace trovane::admin::server {

namespace asio = boost::asio;

asio::awaitable<AdminResponse> issue_join_code(std::string principal, AdminServerState state, std::uint64_t,
                                               std::string body) {
  constexpr std::string_view action = "mesh.issue_join";
  constexpr std::string_view target = "join_code";
  auto request = decode_issue_join_request(body);
  if (!request) {
    audit_admin_mutation_error(principal, action, target, 400, "bad_request");
    co_return invalid_json_body_response(request.error());
  }
  // The unavailable error is answered even when a mesh context exists; the max TTL and the decoded
  // request are not read.
  auto e = !state.mesh ? MeshAdminError::mesh_not_enabled()
                       : MeshAdminError::unavailable("join-code issue is not available on this node yet");
  audit_mesh_admin_error(principal, action, target, e);
  co_return mesh_admin_error_response(e);
}

asio::awaitable<AdminResponse> decode_join_code_route(AdminServerState state, std::string body) {
  auto request = decode_decode_join_request(body);
  if (!request) co_return invalid_json_body_response(request.error());
  if (!state.mesh) co_return mesh_admin_error_response(MeshAdminError::mesh_not_enabled());
  co_return mesh_admin_error_response(MeshAdminError::unavailable("join-code decode is not available on this node yet"));
}

}  // namespace trovane::admin::server
