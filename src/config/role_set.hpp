#pragma once

// Mesh roles: their names and codes, the set a node is configured with, and the parser that
// turns a role list into that set (also used to read and render role lists exchanged with nodes).

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trovane::config {

// Codes: 0 control, 1 edge, 2 relay, 3 gateway.
inline constexpr std::array<std::string_view, 4> kRoleNames = {"control", "edge", "relay", "gateway"};
inline constexpr std::array<std::uint8_t, 4> kAllRoleCodes = {0, 1, 2, 3};

struct RoleSet {
  bool control = false;
  bool edge = false;
  bool relay = false;
  bool gateway = false;

  // The flag of a role code; codes above 3 have no flag.
  bool has(std::uint8_t code) const;
  friend bool operator==(const RoleSet&, const RoleSet&) = default;
};

struct RoleSetError {
  enum class Kind : std::uint8_t { Empty, UnknownRole, UnsupportedRole, DuplicateRole, NotAllowed };
  Kind kind = Kind::Empty;
  std::string role;                // UnknownRole, UnsupportedRole, DuplicateRole
  std::vector<std::string> roles;  // NotAllowed: the parsed set's names in code order
  friend bool operator==(const RoleSetError&, const RoleSetError&) = default;
};

// Names are compared byte for byte; the first failing name decides. Allowed sets: [edge],
// [edge,gateway], [control,relay], [control,relay,edge], [control,relay,edge,gateway].
std::expected<RoleSet, RoleSetError> parse_role_set(std::span<const std::string> names);

// The names of the codes whose flag is set, in the order of `codes`.
std::vector<std::string> role_names_from_codes(std::span<const std::uint8_t> codes, const RoleSet& roles);

}  // namespace trovane::config
