#pragma once

// The audit trail of the Admin API: authorisation decisions and one event per mutating request,
// all at INFO under the target "admin.audit". No field ever carries a token.

#include <string_view>

#include "admin/server/envelope.hpp"
#include "admin/server/log_targets.hpp"

namespace trovane::admin::server {

inline constexpr std::string_view kInvalidTarget = "<invalid>";

void audit_request_denied(std::string_view method, std::string_view path, std::string_view peer_ip, unsigned status);
void audit_request_accepted(std::string_view method, std::string_view path, std::string_view peer_ip,
                            std::string_view token_hash8);

void audit_admin_mutation_ok(std::string_view principal, std::string_view action, std::string_view target,
                             unsigned status);
void audit_admin_mutation_error(std::string_view principal, std::string_view action, std::string_view target,
                                unsigned status, std::string_view code);
void audit_mesh_admin_error(std::string_view principal, std::string_view action, std::string_view target,
                            const MeshAdminError& error);
// The remove-node events carry the effective reason; `error` absent means success (200).
void audit_node_mutation(std::string_view principal, std::string_view target, std::string_view reason,
                         const MeshAdminError* error);

}  // namespace trovane::admin::server
