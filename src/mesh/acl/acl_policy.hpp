#pragma once

// The compiled static ACL policy as the control plane holds it, and the canonical bytes of one
// rule: the form in which a rule is ordered, signed in ACL snapshots and fingerprinted by the
// control store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/crypto/bytes.hpp"
#include "mesh/wire/messages.hpp"

namespace trovane::mesh::acl {

using wire::AclProtocol;
using wire::AclToKind;
using wire::Ipv4Network;

struct AclPrincipal {
  enum class Kind : std::uint8_t { Node = 0, Group = 1 };
  Kind kind = Kind::Node;
  std::string name;
  friend auto operator<=>(const AclPrincipal&, const AclPrincipal&) = default;
};

struct AclDestination {
  enum class Kind : std::uint8_t { Node = 0, Cidr = 1 };
  Kind kind = Kind::Node;
  std::string name;     // Node
  Ipv4Network network;  // Cidr: host bits cleared
  std::optional<std::uint16_t> port;
  friend bool operator==(const AclDestination&, const AclDestination&) = default;
};

struct AclProtocols {
  enum class Kind : std::uint8_t { TcpUdp = 0, IcmpEcho = 1 };
  Kind kind = Kind::TcpUdp;
  std::vector<AclProtocol> values;  // TcpUdp only
  friend bool operator==(const AclProtocols&, const AclProtocols&) = default;
};

struct AclRule {
  std::vector<AclPrincipal> from;
  std::vector<AclDestination> to;
  std::optional<std::string> via;
  AclProtocols protocols;
  AclToKind to_kind = AclToKind::Node;
  friend bool operator==(const AclRule&, const AclRule&) = default;
};

struct AclGroup {
  std::string name;
  std::vector<std::string> members;
  friend bool operator==(const AclGroup&, const AclGroup&) = default;
};

struct AclPolicy {
  std::vector<AclGroup> groups;
  std::vector<AclRule> rules;
  friend bool operator==(const AclPolicy&, const AclPolicy&) = default;
};

// 1 to 63 bytes of a-z, 0-9 and "-", not starting or ending with "-": node and group names.
bool is_dns_safe_label(std::string_view name);

// The canonical bytes of one rule. Each destination is laid out by its own kind (network and
// prefix, or name); the bytes carry no per-entry kind byte because a compiled rule's destinations
// all share its `to_kind`. Laying them out by `to_kind` instead would drop the network of a CIDR
// destination in a rule that says "node", so two different rules would share bytes.
std::vector<std::uint8_t> acl_rule_canonical_bytes(const AclRule& rule);

// One destination's share of the canonical bytes (also the order of `to` within a rule).
void append_acl_destination_canonical(std::vector<std::uint8_t>& out, const AclDestination& d);

// The whole policy as the control store fingerprints it: the mesh domain, the groups with their
// members, and each rule's canonical bytes as a length-prefixed string, all in policy order.
std::vector<std::uint8_t> acl_policy_canonical_bytes(std::string_view mesh_domain, const AclPolicy& policy);

// BLAKE3 over the fingerprint label followed by the canonical policy bytes. The control store
// keeps it to tell whether the configured policy changed since the last start.
commons::crypto::Bytes32 acl_policy_fingerprint(std::string_view mesh_domain, const AclPolicy& policy);

}  // namespace trovane::mesh::acl
