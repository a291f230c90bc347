/*
 * Turns each build error into operator text. Each kind uses only its own fields: the role name,
 * the missing field, the ordered role list, or the store path and cause.
 */
#include "mesh/roles/build_error.hpp"

#include <fmt/format.h>

namespace trovane::mesh::roles {

// Each name goes in double quotes, separated by ", ", with no escaping. {"control", "relay"} gives
// ["control", "relay"], and an empty vector gives [].
std::string quoted_role_list(const std::vector<std::string>& roles) {
  std::string out = "[";
  for (std::size_t i = 0; i < roles.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += roles[i];
    out += '"';
  }
  out += ']';
  return out;
}

// The InvalidRoleSet text comes from `roles`, not `name`, so a parse error without a role name
// still says which set was refused.
std::string SupervisorBuildError::message() const {
  switch (kind) {
    case Kind::UnknownRole:
      return fmt::format("unknown role `{}` (v1 only allows edge / gateway / control / relay)", name);
    case Kind::UnsupportedRole: return fmt::format("role `{}` is not supported in v1", name);
    case Kind::DuplicateRole: return fmt::format("duplicate role `{}` in roles list", name);
    case Kind::InvalidRoleSet:
      return fmt::format(
          "invalid v1 role set {} (§6.6.1 only allows edge / edge+gateway / control+relay / control+relay+edge / "
          "control+relay+edge+gateway)",
          quoted_role_list(roles));
    case Kind::RoleNotCompiled: return fmt::format("mesh role `{}` is not compiled into this artifact", name);
    case Kind::MissingComponent:
      return fmt::format("mesh component `{}` is required by the selected roles but was not provided", name);
    case Kind::NetworkConfigMissing:
      return fmt::format("network config missing required field for role {}: {}", name, field);
    case Kind::ControlStoreOpen: return fmt::format("ControlStore open at {}: {}", path, cause);
    case Kind::AclReconcile: return fmt::format("ControlStore ACL policy reconcile at {}: {}", path, cause);
    case Kind::JoinTokenPolicy: return fmt::format("ControlStore join token policy setup at {}: {}", path, cause);
  }
  // Reached only for a value outside the listed enumerators, since every listed kind returns
  // inside the switch.
  return {};
}

}  // namespace trovane::mesh::roles
