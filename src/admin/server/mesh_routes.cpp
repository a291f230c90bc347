#include "admin/server/mesh_routes.hpp"

namespace trovane::admin::server {

namespace asio = boost::asio;

namespace {
AdminResponse unavailable() { return mesh_admin_error_response(MeshAdminError::mesh_not_enabled()); }
}  // namespace

asio::awaitable<AdminResponse> mesh_status_response(AdminServerState) { co_return unavailable(); }
asio::awaitable<AdminResponse> list_mesh_nodes(AdminServerState, bool) { co_return unavailable(); }
asio::awaitable<AdminResponse> list_join_tokens(AdminServerState) { co_return unavailable(); }
asio::awaitable<AdminResponse> issue_join_code(std::string, AdminServerState, std::uint64_t, std::string) {
  co_return unavailable();
}
asio::awaitable<AdminResponse> decode_join_code_route(AdminServerState, std::string) { co_return unavailable(); }
asio::awaitable<AdminResponse> revoke_join_token(std::string, AdminServerState, std::string, std::string) {
  co_return unavailable();
}
asio::awaitable<AdminResponse> disable_node_route(std::string, std::string, std::string, AdminServerState) {
  co_return unavailable();
}
asio::awaitable<AdminResponse> remove_node_route(std::string, std::string, std::string, AdminServerState) {
  co_return unavailable();
}
asio::awaitable<AdminResponse> rename_node_route(std::string, std::string, std::string, AdminServerState) {
  co_return unavailable();
}

}  // namespace trovane::admin::server
