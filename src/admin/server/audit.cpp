/*
 * Writes the Admin API audit events through the runtime log at INFO under kAuditTarget.
 * Authorisation decisions record method, path and peer address. Every mutation event shares one
 * message and records principal, action, target, result, HTTP status and code, so completed
 * mutations can be found by that message and told apart by `result`.
 */
#include "admin/server/audit.hpp"

#include "runtime/log/log.hpp"

namespace trovane::admin::server {

namespace log = runtime::log;

namespace {
constexpr std::string_view kMutationMessage = "admin mutating request completed";
}

void audit_request_denied(std::string_view method, std::string_view path, std::string_view peer_ip, unsigned status) {
  log::info(kAuditTarget, "admin request denied",
            {{"method", method}, {"path", path}, {"peer_ip", peer_ip}, {"status", status}});
}

void audit_request_accepted(std::string_view method, std::string_view path, std::string_view peer_ip,
                            std::string_view token_hash8) {
  log::info(kAuditTarget, "admin request accepted",
            {{"method", method}, {"path", path}, {"peer_ip", peer_ip}, {"token_hash8", token_hash8}});
}

void audit_admin_mutation_ok(std::string_view principal, std::string_view action, std::string_view target,
                             unsigned status) {
  // Success always records code "ok", so an ok event and an error event differ only in result,
  // status and code.
  log::info(kAuditTarget, kMutationMessage,
            {{"principal_hash8", principal},
             {"action", action},
             {"target", target},
             {"result", "ok"},
             {"status", status},
             {"code", "ok"}});
}

void audit_admin_mutation_error(std::string_view principal, std::string_view action, std::string_view target,
                                unsigned status, std::string_view code) {
  log::info(kAuditTarget, kMutationMessage,
            {{"principal_hash8", principal},
             {"action", action},
             {"target", target},
             {"result", "error"},
             {"status", status},
             {"code", code}});
}

void audit_mesh_admin_error(std::string_view principal, std::string_view action, std::string_view target,
                            const MeshAdminError& error) {
  // Status and code come from the error's own mapping; a NotFound error logs status 404 and code
  // "not_found".
  audit_admin_mutation_error(principal, action, target, error.status(), error.code());
}

void audit_node_mutation(std::string_view principal, std::string_view target, std::string_view reason,
                         const MeshAdminError* error) {
  // The action is fixed. With no error the event reads result "ok", status 200 and code "ok"; with
  // one it takes the error's status and code, so a Conflict logs 409 "conflict".
  log::info(kAuditTarget, kMutationMessage,
            {{"principal_hash8", principal},
             {"action", "mesh.remove_node"},
             {"target", target},
             {"reason", reason},
             {"result", error ? "error" : "ok"},
             {"status", error ? error->status() : 200u},
             {"code", error ? error->code() : std::string_view("ok")}});
}

}  // namespace trovane::admin::server
