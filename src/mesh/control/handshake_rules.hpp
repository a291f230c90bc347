#pragma once

// The rules of the handshake that need nothing but their inputs: role names, advertised routes and
// the role change a resume may make.

#include <expected>
#include <string>
#include <vector>

#include "mesh/store/store_error.hpp"
#include "mesh/wire/errors.hpp"

namespace trovane::mesh::control {

using wire::ControlError;

// The names of the roles in the fixed order control, edge, relay, gateway; any name the role
// parser refuses (unknown, duplicate, unsupported, not allowed) is JoinTokenRoleMismatch.
std::expected<std::vector<std::string>, ControlError> canonical_role_names(const std::vector<std::string>& names);

// Routes need the gateway role.
std::expected<void, ControlError> require_gateway_for_routes(const std::vector<std::string>& roles, bool advertises);

// Each route must be an IPv4 CIDR with a prefix of 8 to 30, outside the pool and not overlapping
// an earlier route of the list (host bits cleared); the first failure is RouteAdvertiseRejected.
std::expected<void, ControlError> validate_advertised_routes(const std::vector<std::string>& routes,
                                                             const store::Ipv4Network& pool);

// The routes that parse, host bits cleared, sorted by text.
std::vector<std::string> normalize_advertised_routes(const std::vector<std::string>& routes);

enum class RoleTransition { Same, GatewayDropped, Other };
// Same when equal; GatewayDropped when the stored roles hold "gateway" and equal the requested
// ones once it is removed; anything else needs a new join.
RoleTransition classify_role_transition(const std::vector<std::string>& requested,
                                        const std::vector<std::string>& stored);

}  // namespace trovane::mesh::control
