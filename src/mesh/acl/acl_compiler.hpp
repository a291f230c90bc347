#pragma once

// Compiles the configured groups and ACL rules into the `AclPolicy` the control plane signs and
// pushes: every name is checked, every rule held against the version-1 rule set, lists are made
// unique and put into a fixed order, and rules are sorted by their canonical bytes, so the
// compiled policy does not depend on the order the operator wrote things in.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/mesh_config.hpp"
#include "config/mesh_lists.hpp"
#include "mesh/acl/acl_policy.hpp"

namespace trovane::mesh::acl {

// The first failure of a compilation; `rule` is the rule's index in configuration order.
struct AclPolicyError {
  enum class Kind : std::uint8_t {
    InvalidNodeName,         // name
    InvalidGroupName,        // name
    NestedGroupReference,    // name: the group
    DuplicateGroupMember,    // name: the group, detail: the member
    EmptyFrom,               // rule
    EmptyTo,                 // rule
    EmptyProtocol,           // rule
    DuplicatePrincipal,      // rule, name: the principal text
    DuplicateDestination,    // rule, name: the destination text
    DuplicateProtocol,       // rule, name: the protocol text
    InvalidPrincipal,        // rule, name: the principal text
    InvalidDestination,      // rule, name: the destination text
    PortOutOfRange,          // rule, name: the port text
    MixedDestinationKinds,   // rule
    CidrWithoutVia,          // rule
    NodeDestinationWithVia,  // rule
    InvalidVia,              // rule, name: the via text
    ExitNodeRejected,        // rule
    IcmpEchoMixed,           // rule
    IcmpEchoWithPorts,       // rule
    UnknownProtocol,         // rule, name: the protocol text
    UndefinedGroup,          // rule, name: the group name without its prefix
  };
  Kind kind = Kind::EmptyFrom;
  std::size_t rule = 0;
  std::string name;
  std::string detail;

  std::string message() const;
  friend bool operator==(const AclPolicyError&, const AclPolicyError&) = default;
};

inline std::string display_acl_policy_error(const AclPolicyError& error) { return error.message(); }

// The whole policy or the first error, in the order groups (by name), then rules (in configuration
// order, each checked from its lists' emptiness through principals, protocols, destinations to
// `via`). Nothing partial is returned.
std::expected<AclPolicy, AclPolicyError> compile_acl_policy(const config::MeshGroups& groups,
                                                            const std::vector<config::MeshAclRule>& rules);

// A destination text split into its target and optional port ("db:443", "10.0.0.0/8:+53").
struct DestinationParts {
  std::string_view target;
  std::optional<std::uint16_t> port;
};
std::expected<DestinationParts, AclPolicyError> split_destination_port(std::size_t rule, std::string_view text);

// Where the policy names a node: "groups.{group}.members" per group holding it, "rules[].from",
// "rules[].to" and "rules[].via" for node principals, node destinations and gateways. Sorted,
// each at most once; empty when the name is not used.
std::vector<std::string> find_acl_references(const AclPolicy& policy, std::string_view node_name);

}  // namespace trovane::mesh::acl
