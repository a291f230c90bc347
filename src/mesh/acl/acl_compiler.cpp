/*
 * Turns configured groups and ACL rules into an AclPolicy, or stops at the first failure with an
 * AclPolicyError. Groups are compiled first, and their sorted names feed the principal check of
 * each rule. Each rule is then compiled from its principals through its protocols and destinations
 * to via, and the compiled rules are sorted by their canonical bytes. Splitting a destination's
 * port and finding where a node is named are also exposed, and message turns each error kind into
 * operator text.
 */
#include "mesh/acl/acl_compiler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "mesh/wire/field_codec.hpp"

namespace trovane::mesh::acl {
namespace {

using Kind = AclPolicyError::Kind;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kGroupPrefix = "group:";

// Group-level failures take the default rule index 0; name and detail are copied so the error
// outlives the configuration texts.
std::unexpected<AclPolicyError> fail(Kind kind, std::size_t rule = 0, std::string_view name = {},
                                     std::string_view detail = {}) {
  return std::unexpected(AclPolicyError{kind, rule, std::string(name), std::string(detail)});
}

bool has_group_prefix(std::string_view text) {
  return text.size() >= kGroupPrefix.size() && text.starts_with(kGroupPrefix);
}

std::expected<AclGroup, AclPolicyError> compile_group(const std::string& name,
                                                      const std::vector<std::string>& members) {
  if (!is_dns_safe_label(name)) return fail(Kind::InvalidGroupName, 0, name);
  // A set of views into members makes the result unique and sorted in byte order, which the binary
  // search in find_acl_references relies on.
  std::set<std::string_view> seen;
  for (const std::string& member : members) {
    // Checks run duplicate, then group prefix, then label, so a repeated "group:x" member reports
    // the duplicate rather than the nesting.
    if (!seen.insert(member).second) return fail(Kind::DuplicateGroupMember, 0, name, member);
    if (has_group_prefix(member)) return fail(Kind::NestedGroupReference, 0, name);
    if (!is_dns_safe_label(member)) return fail(Kind::InvalidNodeName, 0, member);
  }
  return AclGroup{name, std::vector<std::string>(seen.begin(), seen.end())};
}

// The set of group names the rules may refer to, sorted.
using GroupNames = std::vector<std::string_view>;

std::expected<std::vector<AclPrincipal>, AclPolicyError> compile_principals(std::size_t i,
                                                                            const std::vector<std::string>& from,
                                                                            const GroupNames& groups) {
  std::vector<AclPrincipal> out;
  out.reserve(from.size());
  for (const std::string& text : from) {
    AclPrincipal principal;
    if (has_group_prefix(text)) {
      // Example: "group:ops" yields "ops", which must be a valid label and must appear in the
      // sorted groups list.
      const std::string_view group = std::string_view(text).substr(kGroupPrefix.size());
      if (!is_dns_safe_label(group)) return fail(Kind::InvalidPrincipal, i, text);
      // Binary search needs groups in ascending order, which compile_acl_policy takes from the
      // map's order.
      if (!std::binary_search(groups.begin(), groups.end(), group)) return fail(Kind::UndefinedGroup, i, group);
      principal = AclPrincipal{AclPrincipal::Kind::Group, std::string(group)};
    } else {
      if (!is_dns_safe_label(text)) return fail(Kind::InvalidPrincipal, i, text);
      principal = AclPrincipal{AclPrincipal::Kind::Node, text};
    }
    // Duplicates are compared after parsing, as principals, by a linear search; the error carries
    // the original text.
    if (std::find(out.begin(), out.end(), principal) != out.end()) return fail(Kind::DuplicatePrincipal, i, text);
    out.push_back(std::move(principal));
  }
  // Sorted so the compiled rule does not depend on the order its principals were written in.
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<AclProtocols, AclPolicyError> compile_protocols(std::size_t i, const std::vector<std::string>& texts) {
  bool tcp = false, udp = false, echo = false;
  for (const std::string& text : texts) {
    // Maps each text to its flag; any other spelling, including a differently cased one, is
    // UnknownProtocol.
    bool* seen = text == "tcp" ? &tcp : text == "udp" ? &udp : text == "icmp-echo" ? &echo : nullptr;
    if (seen == nullptr) return fail(Kind::UnknownProtocol, i, text);
    if (*seen) return fail(Kind::DuplicateProtocol, i, text);
    *seen = true;
  }
  // Example: ["udp","tcp"] gives TcpUdp with values Tcp then Udp, a fixed order whatever the
  // input; ["icmp-echo","tcp"] fails here; icmp-echo alone gives IcmpEcho with no values.
  if (echo && (tcp || udp)) return fail(Kind::IcmpEchoMixed, i);
  if (echo) return AclProtocols{AclProtocols::Kind::IcmpEcho, {}};
  AclProtocols out{AclProtocols::Kind::TcpUdp, {}};
  if (tcp) out.values.push_back(AclProtocol::Tcp);
  if (udp) out.values.push_back(AclProtocol::Udp);
  return out;
}

// The destination's sort key: its kind byte, then its canonical bytes.
Bytes destination_key(const AclDestination& d) {
  // The leading kind byte keeps a node key and a CIDR key distinct whatever their canonical bytes
  // are.
  Bytes key{static_cast<std::uint8_t>(d.kind)};
  append_acl_destination_canonical(key, d);
  return key;
}

struct CompiledDestinations {
  std::vector<AclDestination> to;
  AclToKind kind = AclToKind::Node;
};

std::expected<CompiledDestinations, AclPolicyError> compile_destinations(std::size_t i,
                                                                         const std::vector<std::string>& texts,
                                                                         const AclProtocols& protocols) {
  std::vector<std::pair<Bytes, AclDestination>> keyed;
  keyed.reserve(texts.size());
  std::optional<AclDestination::Kind> rule_kind;
  for (const std::string& text : texts) {
    auto parts = split_destination_port(i, text);
    if (!parts) return std::unexpected(parts.error());
    AclDestination d;
    d.port = parts->port;
    // A slash anywhere in the text selects CIDR parsing of the target; otherwise the target must
    // be a node label.
    if (text.find('/') != std::string::npos) {
      auto network = wire::decode_cidr(parts->target);
      if (!network) return fail(Kind::InvalidDestination, i, text);
      d.kind = AclDestination::Kind::Cidr;
      d.network = *network;
    } else {
      if (!is_dns_safe_label(parts->target)) return fail(Kind::InvalidDestination, i, text);
      d.kind = AclDestination::Kind::Node;
      d.name = std::string(parts->target);
    }
    if (!rule_kind) rule_kind = d.kind;
    if (*rule_kind != d.kind) return fail(Kind::MixedDestinationKinds, i);
    if (protocols.kind == AclProtocols::Kind::IcmpEcho && d.port) return fail(Kind::IcmpEchoWithPorts, i);
    if (d.kind == AclDestination::Kind::Cidr && d.network.prefix_len == 0) return fail(Kind::ExitNodeRejected, i);
    Bytes key = destination_key(d);
    // Duplicates are found by equal keys, not equal texts, with a linear scan over the
    // destinations kept so far.
    for (const auto& [other, unused] : keyed) {
      if (other == key) return fail(Kind::DuplicateDestination, i, text);
    }
    keyed.emplace_back(std::move(key), std::move(d));
  }
  // Sorting by key gives the destinations a fixed order, independent of how they were written.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  CompiledDestinations out;
  // rule_kind holds a value here because texts is non-empty, which compile_rule checks before
  // calling.
  out.kind = *rule_kind == AclDestination::Kind::Cidr ? AclToKind::Cidr : AclToKind::Node;
  out.to.reserve(keyed.size());
  for (auto& [key, d] : keyed) out.to.push_back(std::move(d));
  return out;
}

std::expected<AclRule, AclPolicyError> compile_rule(std::size_t i, const config::MeshAclRule& rule,
                                                    const GroupNames& groups) {
  // All three lists are checked for emptiness before any entry is parsed, so an empty list is
  // reported ahead of a bad entry in another list.
  if (rule.from.empty()) return fail(Kind::EmptyFrom, i);
  if (rule.to.empty()) return fail(Kind::EmptyTo, i);
  if (rule.protocol.empty()) return fail(Kind::EmptyProtocol, i);
  AclRule out;
  auto from = compile_principals(i, rule.from, groups);
  if (!from) return std::unexpected(from.error());
  out.from = std::move(*from);
  auto protocols = compile_protocols(i, rule.protocol);
  if (!protocols) return std::unexpected(protocols.error());
  out.protocols = std::move(*protocols);
  // Destinations need the compiled protocols to reject ports on an icmp-echo rule, so protocols
  // are compiled first.
  auto to = compile_destinations(i, rule.to, out.protocols);
  if (!to) return std::unexpected(to.error());
  out.to = std::move(to->to);
  out.to_kind = to->kind;
  // via is required exactly when the destinations are CIDR, and must then be a valid label; node
  // destinations must leave it unset.
  if (out.to_kind == AclToKind::Cidr) {
    if (!rule.via) return fail(Kind::CidrWithoutVia, i);
    if (!is_dns_safe_label(*rule.via)) return fail(Kind::InvalidVia, i, *rule.via);
    out.via = rule.via;
  } else if (rule.via) {
    return fail(Kind::NodeDestinationWithVia, i);
  }
  return out;
}

// A decimal u16 from 1 to 65535 with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Only one leading plus is stripped, so "++5" fails on its second plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value stays at most 65535*10+9 and cannot overflow; "65536"
    // fails on its last digit.
    if (value > 65535) return std::nullopt;
  }
  // Example: "+53" gives 53, while "0", "+" and "" give nullopt.
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<DestinationParts, AclPolicyError> split_destination_port(std::size_t rule, std::string_view text) {
  if (text.find_first_of("[]") != std::string_view::npos) return fail(Kind::InvalidDestination, rule, text);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return DestinationParts{text, std::nullopt};
  // Only one colon is allowed, so "a:b:c" is InvalidDestination, while "db:" reaches parse_port
  // with empty text and fails as PortOutOfRange with an empty name.
  if (text.find(':', colon + 1) != std::string_view::npos) return fail(Kind::InvalidDestination, rule, text);
  const std::string_view port_text = text.substr(colon + 1);
  auto port = parse_port(port_text);
  if (!port) return fail(Kind::PortOutOfRange, rule, port_text);
  // The returned views point into text, so the caller must keep it alive while using them.
  return DestinationParts{text.substr(0, colon), port};
}

std::expected<AclPolicy, AclPolicyError> compile_acl_policy(const config::MeshGroups& groups,
                                                            const std::vector<config::MeshAclRule>& rules) {
  AclPolicy policy;
  policy.groups.reserve(groups.size());
  // This order carries into policy.groups and into names, which compile_principals
  // binary-searches.
  for (const auto& [name, members] : groups) {  // the map is in ascending byte order of names
    auto group = compile_group(name, members);
    if (!group) return std::unexpected(group.error());
    policy.groups.push_back(std::move(*group));
  }
  GroupNames names;
  names.reserve(policy.groups.size());
  // names views the strings inside policy.groups, which is not resized after this point, so the
  // views stay valid through rule compilation.
  for (const AclGroup& g : policy.groups) names.push_back(g.name);

  std::vector<std::pair<Bytes, AclRule>> keyed;
  keyed.reserve(rules.size());
  // Rules are compiled in configuration order, and the index i is the rule number reported in
  // errors.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    auto rule = compile_rule(i, rules[i], names);
    if (!rule) return std::unexpected(rule.error());
    Bytes key = acl_rule_canonical_bytes(*rule);
    keyed.emplace_back(std::move(key), std::move(*rule));
  }
  // A stable sort keeps rules with equal canonical bytes in configuration order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  policy.rules.reserve(keyed.size());
  for (auto& [key, rule] : keyed) policy.rules.push_back(std::move(rule));
  return policy;
}

std::vector<std::string> find_acl_references(const AclPolicy& policy, std::string_view node_name) {
  std::set<std::string> found;
  for (const AclGroup& group : policy.groups) {
    // Binary search works because compile_group stores members sorted; std::less<> compares the
    // strings with the string_view directly.
    if (std::binary_search(group.members.begin(), group.members.end(), node_name, std::less<>{})) {
      found.insert(fmt::format("groups.{}.members", group.name));
    }
  }
  for (const AclRule& rule : policy.rules) {
    for (const AclPrincipal& p : rule.from) {
      // Group principals are skipped; a node's membership in a group is reported once, through the
      // groups entry above.
      if (p.kind == AclPrincipal::Kind::Node && p.name == node_name) found.insert("rules[].from");
    }
    for (const AclDestination& d : rule.to) {
      if (d.kind == AclDestination::Kind::Node && d.name == node_name) found.insert("rules[].to");
    }
    if (rule.via && *rule.via == node_name) found.insert("rules[].via");
  }
  // The set makes the paths unique and sorted, so a node named in many rules still yields one
  // "rules[].from".
  return {found.begin(), found.end()};
}

std::string AclPolicyError::message() const {
  constexpr std::string_view kLabelRule = "(must be DNS-safe label [a-z0-9-], 1..=63 chars, no leading/trailing '-')";
  // Each kind formats its own fields: most use name, only DuplicateGroupMember uses detail, and
  // the rule-level kinds use rule.
  switch (kind) {
    case Kind::InvalidNodeName: return fmt::format("invalid node_name `{}` {}", name, kLabelRule);
    case Kind::InvalidGroupName: return fmt::format("invalid group_name `{}` {}", name, kLabelRule);
    case Kind::NestedGroupReference:
      return fmt::format(
          "group `{}` references unknown group via `group:` syntax \u2014 v1 only supports one-layer groups; group "
          "cannot reference group",
          name);
    case Kind::DuplicateGroupMember:
      return fmt::format("group `{}` has duplicate member `{}` \u2014 explicit duplicates rejected (\u00a79.4)", name,
                         detail);
    case Kind::EmptyFrom: return fmt::format("rule[{}].from is empty", rule);
    case Kind::EmptyTo: return fmt::format("rule[{}].to is empty", rule);
    case Kind::EmptyProtocol: return fmt::format("rule[{}].protocol is empty", rule);
    case Kind::DuplicatePrincipal: return fmt::format("rule[{}].from has duplicate principal `{}`", rule, name);
    case Kind::DuplicateDestination: return fmt::format("rule[{}].to has duplicate destination `{}`", rule, name);
    case Kind::DuplicateProtocol: return fmt::format("rule[{}].protocol has duplicate protocol `{}`", rule, name);
    case Kind::InvalidPrincipal:
      return fmt::format("rule[{}] principal `{}` has invalid syntax (expected node_name or group:<name>)", rule,
                         name);
    case Kind::InvalidDestination: return fmt::format("rule[{}] destination `{}` has invalid syntax", rule, name);
    case Kind::PortOutOfRange:
      return fmt::format("rule[{}] destination port `{}` out of range (1..=65535)", rule, name);
    case Kind::MixedDestinationKinds:
      return fmt::format("rule[{}] mixes node and CIDR destinations \u2014 split into separate rules (\u00a79.3)", rule);
    case Kind::CidrWithoutVia:
      return fmt::format(
          "rule[{}] uses CIDR destination but `via` is missing \u2014 CIDR destination requires via=<gateway "
          "node_name> (\u00a79.3)",
          rule);
    case Kind::NodeDestinationWithVia:
      return fmt::format(
          "rule[{}] uses node destination but `via` is set \u2014 node destination must not configure via (\u00a79.3)",
          rule);
    case Kind::InvalidVia: return fmt::format("rule[{}] `via` value `{}` is not a valid node_name", rule, name);
    case Kind::ExitNodeRejected:
      return fmt::format(
          "rule[{}] destination `0.0.0.0/0` is rejected in v1 \u2014 exit-node capability is not implemented", rule);
    case Kind::IcmpEchoMixed:
      return fmt::format("rule[{}] `icmp-echo` cannot be combined with tcp/udp in the same rule (\u00a79.3)", rule);
    case Kind::IcmpEchoWithPorts:
      return fmt::format("rule[{}] `icmp-echo` rule must not carry destination ports (\u00a79.3)", rule);
    case Kind::UnknownProtocol:
      return fmt::format("rule[{}] unknown protocol `{}` (v1 only supports tcp / udp / icmp-echo)", rule, name);
    case Kind::UndefinedGroup:
      return fmt::format("group references in rule[{}].from: group `{}` is not defined in [mesh.groups]", rule, name);
  }
  // Reached only for a kind value outside the enumeration, which yields an empty message.
  return {};
}

}  // namespace trovane::mesh::acl
