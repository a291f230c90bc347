/*
 * Parses a list of role names into a RoleSet and renders a set back into names. parse_role_set
 * sets one flag per name and stops at the first empty, unknown, unsupported or repeated case. It
 * then accepts only the allowed combinations, and for a refused one it reports the set's names
 * through role_names_from_codes, which reads the flags with RoleSet::has.
 */
#include "config/role_set.hpp"

namespace trovane::config {

bool RoleSet::has(std::uint8_t code) const {
  switch (code) {
    case 0: return control;
    case 1: return edge;
    case 2: return relay;
    case 3: return gateway;
    default: return false;
  }
}

std::expected<RoleSet, RoleSetError> parse_role_set(std::span<const std::string> names) {
  // An empty list is its own error kind, checked before any name or combination.
  if (names.empty()) return std::unexpected(RoleSetError{RoleSetError::Kind::Empty, {}, {}});
  RoleSet set;
  for (const std::string& name : names) {
    bool* flag = nullptr;
    if (name == "control") {
      flag = &set.control;
    } else if (name == "edge") {
      flag = &set.edge;
    } else if (name == "relay") {
      flag = &set.relay;
    } else if (name == "gateway") {
      flag = &set.gateway;
    } else if (name == "exit" || name == "exit_node") {
      return std::unexpected(RoleSetError{RoleSetError::Kind::UnsupportedRole, name, {}});
    } else {
      return std::unexpected(RoleSetError{RoleSetError::Kind::UnknownRole, name, {}});
    }
    // A repeated name is refused: ["edge", "edge"] fails at the second "edge".
    if (*flag) return std::unexpected(RoleSetError{RoleSetError::Kind::DuplicateRole, name, {}});
    *flag = true;
  }
  // Edge nodes have edge without control or relay, with gateway free. Server nodes have control
  // and relay, and gateway only together with edge. For example, [control, relay, gateway] has no
  // edge and fails with roles [control, relay, gateway].
  const bool edge_node = !set.control && set.edge && !set.relay;
  const bool server_node = set.control && set.relay && (!set.gateway || set.edge);
  if (edge_node || server_node) return set;
  return std::unexpected(RoleSetError{RoleSetError::Kind::NotAllowed, {}, role_names_from_codes(kAllRoleCodes, set)});
}

std::vector<std::string> role_names_from_codes(std::span<const std::uint8_t> codes, const RoleSet& roles) {
  std::vector<std::string> names;
  for (std::uint8_t code : codes) {
    // has returns false for codes above 3, so kRoleNames is indexed only with 0 to 3.
    if (roles.has(code)) names.emplace_back(kRoleNames[code]);
  }
  return names;
}

}  // namespace trovane::config
