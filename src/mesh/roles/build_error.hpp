#pragma once

// Why the mesh components of the configured roles could not be built. Shown to the operator inside
// "mesh supervisor build failed: {}".

#include <cstdint>
#include <string>
#include <vector>

namespace trovane::mesh::roles {

struct SupervisorBuildError {
  enum class Kind : std::uint8_t {
    UnknownRole,
    UnsupportedRole,
    DuplicateRole,
    InvalidRoleSet,
    RoleNotCompiled,
    MissingComponent,
    NetworkConfigMissing,
    ControlStoreOpen,
    AclReconcile,
    JoinTokenPolicy,
  };
  Kind kind = Kind::InvalidRoleSet;
  std::string name;                // the role (or component kind, or the role of a missing field)
  std::string field;               // NetworkConfigMissing
  std::vector<std::string> roles;  // InvalidRoleSet, in the order control, edge, relay, gateway
  std::string path;                // the store errors: the store file and the cause
  std::string cause;

  std::string message() const;
  friend bool operator==(const SupervisorBuildError&, const SupervisorBuildError&) = default;
};

// `["control", "relay"]`; `[]` for no roles.
std::string quoted_role_list(const std::vector<std::string>& roles);

}  // namespace trovane::mesh::roles
