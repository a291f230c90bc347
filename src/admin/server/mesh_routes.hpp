#pragma once

// The handlers of the mesh routes: status, listings, join codes, token revoke and the node
// mutations. Each takes the request's copy of the server state and never fails otherwise: every
// error is an answer.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "admin/server/envelope.hpp"
#include "admin/server/server_state.hpp"

namespace trovane::admin::server {

boost::asio::awaitable<AdminResponse> mesh_status_response(AdminServerState state);
boost::asio::awaitable<AdminResponse> list_mesh_nodes(AdminServerState state, bool full);
boost::asio::awaitable<AdminResponse> list_join_tokens(AdminServerState state);
boost::asio::awaitable<AdminResponse> issue_join_code(std::string principal, AdminServerState state,
                                                      std::uint64_t max_join_code_ttl_secs, std::string body);
boost::asio::awaitable<AdminResponse> decode_join_code_route(AdminServerState state, std::string body);
boost::asio::awaitable<AdminResponse> revoke_join_token(std::string principal, AdminServerState state,
                                                        std::string token_id, std::string body);
boost::asio::awaitable<AdminResponse> disable_node_route(std::string principal, std::string node_ref, std::string body,
                                                         AdminServerState state);
boost::asio::awaitable<AdminResponse> remove_node_route(std::string principal, std::string node_ref, std::string body,
                                                        AdminServerState state);
boost::asio::awaitable<AdminResponse> rename_node_route(std::string principal, std::string node_ref, std::string body,
                                                        AdminServerState state);

}  // namespace trovane::admin::server
