/*
 * Tests for the ACL policy compiler. `compile_acl_policy` turns configured groups and rules into a
 * policy, or into the first error found, and the test compares that error's display text exactly.
 * The cases also pin down the order of the checks, with groups before rules, rules in their listed
 * order, and within a rule principals, then protocols, then destinations. Other tests cover port
 * splitting, the fixed order of every list in a compiled policy, and canonical bytes and
 * fingerprints that ignore rule order. The last ones cover the encoding of an empty policy and the
 * lookup of every place that names a node.
 */
#include "mesh/acl/acl_compiler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/wire/field_codec.hpp"

namespace trovane::mesh::acl {
namespace {

using Strings = std::vector<std::string>;

// The braces fill the fields as from, to, via, protocol, so `via` comes before `protocol` here
// even though it is the last parameter; by default a rule allows only tcp and has no via.
config::MeshAclRule rule(Strings from, Strings to, Strings protocol = {"tcp"}, std::optional<std::string> via = {}) {
  return config::MeshAclRule{std::move(from), std::move(to), std::move(via), std::move(protocol)};
}

// One group, "ops", whose only member is "alice"; cases that need a defined group use it.
const config::MeshGroups kOps{{"ops", {"alice"}}};

// Each case must fail to compile, and the text shown must be exactly the first error; several
// cases break two rules at once so that the order of the checks decides which error appears.
TEST(AclCompiler, ReportsTheFirstErrorWithItsExactText) {
  struct Case {
    std::string_view what;
    config::MeshGroups groups;
    std::vector<config::MeshAclRule> rules;
    std::string error;
  };
  // Suffix shared by every group-name and node-name error.
  const std::string label = " (must be DNS-safe label [a-z0-9-], 1..=63 chars, no leading/trailing '-')";
  const Case cases[] = {
      {"group name", {{"Ops", {"a"}}}, {rule({"a"}, {"b"})}, "invalid group_name `Ops`" + label},
      {"duplicate member", {{"ops", {"a", "a"}}}, {rule({"a"}, {"b"})},
       "group `ops` has duplicate member `a` \u2014 explicit duplicates rejected (\u00a79.4)"},
      {"nested group even when it exists", {{"ops", {"group:x"}}, {"x", {}}}, {rule({"a"}, {"b"})},
       "group `ops` references unknown group via `group:` syntax \u2014 v1 only supports one-layer groups; group "
       "cannot reference group"},
      {"member name", {{"ops", {"a", "-a"}}}, {rule({"a"}, {"b"})}, "invalid node_name `-a`" + label},
      {"groups before rules", {{"ops", {"a_b"}}}, {rule({}, {"b"})}, "invalid node_name `a_b`" + label},
      {"empty from", {}, {rule({}, {}, {})}, "rule[0].from is empty"},
      {"empty to", {}, {rule({"a"}, {}, {})}, "rule[0].to is empty"},
      {"empty protocol", {}, {rule({"a"}, {"b"}, {})}, "rule[0].protocol is empty"},
      {"rules in order", {}, {rule({"a"}, {"b"}), rule({"a"}, {"b"}, {}), rule({}, {"b"})},
       "rule[1].protocol is empty"},
      {"duplicate principal", {}, {rule({"a", "b", "a"}, {"c"})}, "rule[0].from has duplicate principal `a`"},
      {"duplicate group principal", kOps, {rule({"group:ops", "ops", "group:ops"}, {"c"})},
       "rule[0].from has duplicate principal `group:ops`"},
      {"undefined group", kOps, {rule({"group:dev"}, {"c"})},
       "group references in rule[0].from: group `dev` is not defined in [mesh.groups]"},
      {"group name syntax", kOps, {rule({"group:Ops"}, {"c"})},
       "rule[0] principal `group:Ops` has invalid syntax (expected node_name or group:<name>)"},
      {"bare prefix", kOps, {rule({"group:"}, {"c"})},
       "rule[0] principal `group:` has invalid syntax (expected node_name or group:<name>)"},
      {"colon in node principal", {}, {rule({"a:b"}, {"c"})},
       "rule[0] principal `a:b` has invalid syntax (expected node_name or group:<name>)"},
      {"principals before protocols", {}, {rule({"A"}, {"c"}, {"x"})},
       "rule[0] principal `A` has invalid syntax (expected node_name or group:<name>)"},
      {"protocol case", {}, {rule({"a"}, {"c"}, {"TCP"})},
       "rule[0] unknown protocol `TCP` (v1 only supports tcp / udp / icmp-echo)"},
      {"duplicate protocol", {}, {rule({"a"}, {"c"}, {"udp", "tcp", "udp"})},
       "rule[0].protocol has duplicate protocol `udp`"},
      {"echo with tcp", {}, {rule({"a"}, {"c"}, {"icmp-echo", "tcp"})},
       "rule[0] `icmp-echo` cannot be combined with tcp/udp in the same rule (\u00a79.3)"},
      {"protocols before destinations", {}, {rule({"a"}, {"[c]"}, {"x"})},
       "rule[0] unknown protocol `x` (v1 only supports tcp / udp / icmp-echo)"},
      {"empty port", {}, {rule({"a"}, {"db:"})}, "rule[0] destination port `` out of range (1..=65535)"},
      {"port zero", {}, {rule({"a"}, {"db:0"})}, "rule[0] destination port `0` out of range (1..=65535)"},
      {"port too large", {}, {rule({"a"}, {"db:65536"})}, "rule[0] destination port `65536` out of range (1..=65535)"},
      {"lone plus", {}, {rule({"a"}, {"db:+"})}, "rule[0] destination port `+` out of range (1..=65535)"},
      {"negative port", {}, {rule({"a"}, {"db:-1"})}, "rule[0] destination port `-1` out of range (1..=65535)"},
      {"two colons", {}, {rule({"a"}, {"a:b:c"})}, "rule[0] destination `a:b:c` has invalid syntax"},
      {"brackets", {}, {rule({"a"}, {"[db]"})}, "rule[0] destination `[db]` has invalid syntax"},
      {"prefix too long", {}, {rule({"a"}, {"10.0.0.0/33"}, {"tcp"}, "gw")},
       "rule[0] destination `10.0.0.0/33` has invalid syntax"},
      {"IPv6 network", {}, {rule({"a"}, {"fd00::/8"}, {"tcp"}, "gw")},
       "rule[0] destination `fd00::/8` has invalid syntax"},
      {"node name syntax", {}, {rule({"a"}, {"Db:80"})}, "rule[0] destination `Db:80` has invalid syntax"},
      {"mixed kinds", {}, {rule({"a"}, {"db", "10.0.0.0/8"}, {"tcp"}, "gw")},
       "rule[0] mixes node and CIDR destinations \u2014 split into separate rules (\u00a79.3)"},
      {"echo with port", {}, {rule({"a"}, {"db", "web:80"}, {"icmp-echo"})},
       "rule[0] `icmp-echo` rule must not carry destination ports (\u00a79.3)"},
      {"exit node", {}, {rule({"a"}, {"1.2.3.4/0"}, {"tcp"}, "gw")},
       "rule[0] destination `0.0.0.0/0` is rejected in v1 \u2014 exit-node capability is not implemented"},
      {"host bits make a duplicate", {}, {rule({"a"}, {"10.1.2.3/8", "10.0.0.0/8"}, {"tcp"}, "gw")},
       "rule[0].to has duplicate destination `10.0.0.0/8`"},
      {"port spelling makes a duplicate", {}, {rule({"a"}, {"db:443", "db:+443"})},
       "rule[0].to has duplicate destination `db:+443`"},
      {"cidr without via", {}, {rule({"a"}, {"10.0.0.0/8"})},
       "rule[0] uses CIDR destination but `via` is missing \u2014 CIDR destination requires via=<gateway node_name> "
       "(\u00a79.3)"},
      {"via syntax", {}, {rule({"a"}, {"10.0.0.0/8"}, {"tcp"}, "Gw")},
       "rule[0] `via` value `Gw` is not a valid node_name"},
      {"node with via", {}, {rule({"a"}, {"db"}, {"tcp"}, "gw")},
       "rule[0] uses node destination but `via` is set \u2014 node destination must not configure via (\u00a79.3)"},
  };
  // The trace labels any failure with the case's `what`.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto compiled = compile_acl_policy(c.groups, c.rules);
    // ASSERT stops the case here, so `error()` is never read from a success.
    ASSERT_FALSE(compiled);
    EXPECT_EQ(display_acl_policy_error(compiled.error()), c.error);
  }
}

// The first argument is the rule index, carried into any error; an optional '+' before the port is
// accepted, and a destination without a colon has no port.
TEST(AclCompiler, SplitsPortsWithOptionalPlus) {
  auto plus = split_destination_port(0, "db:+443");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->target, "db");
  EXPECT_EQ(plus->port, 443);
  auto bare = split_destination_port(0, "db");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->port, std::nullopt);
  // The whole error is compared: its kind, rule index 3, the port text "0" and an empty last
  // field.
  EXPECT_EQ(split_destination_port(3, "db:0").error(), (AclPolicyError{AclPolicyError::Kind::PortOutOfRange, 3, "0", ""}));
}

// Every list in the compiled policy comes out in a fixed order, whatever order the configuration
// uses.
TEST(AclCompiler, PutsEveryListIntoItsFixedOrder) {
  // Groups come out sorted by name (empty, ops, unused) with sorted members, and groups that no
  // rule uses, or that are empty, are kept.
  const config::MeshGroups groups{{"ops", {"bob", "alice"}}, {"empty", {}}, {"unused", {"carol"}}};
  auto compiled = compile_acl_policy(
      groups, {rule({"group:ops", "zed", "ops", "al"}, {"web", "db:5432", "db", "a-long-name", "db:+443"},
                    {"udp", "tcp"}),
               rule({"al"}, {"10.1.2.3/8:53", "192.168.0.0/16"}, {"udp"}, "gw")});
  // On failure the error message is printed, so the reason is visible.
  ASSERT_TRUE(compiled) << compiled.error().message();
  ASSERT_EQ(compiled->groups.size(), 3u);
  EXPECT_EQ(compiled->groups[0], (AclGroup{"empty", {}}));
  EXPECT_EQ(compiled->groups[1], (AclGroup{"ops", {"alice", "bob"}}));
  EXPECT_EQ(compiled->groups[2], (AclGroup{"unused", {"carol"}}));

  ASSERT_EQ(compiled->rules.size(), 2u);
  // Rules sort by canonical bytes: the node rule (to_kind 0) first.
  const AclRule& nodes = compiled->rules[0];
  using P = AclPrincipal;
  // Node principals come before group principals, so the node "ops" and "group:ops" are distinct
  // entries. Node names run "al", "ops", "zed", which fits ordering by length first.
  EXPECT_EQ(nodes.from, (std::vector<P>{{P::Kind::Node, "al"}, {P::Kind::Node, "ops"}, {P::Kind::Node, "zed"},
                                        {P::Kind::Group, "ops"}}));
  std::vector<std::string> to;
  // Each destination is rebuilt as name[:port] for comparison; "db:+443" therefore shows up as
  // "db:443".
  for (const AclDestination& d : nodes.to) to.push_back(d.name + (d.port ? ":" + std::to_string(*d.port) : ""));
  // "db" without a port comes first, then ports ascending within a name, and the short names come
  // before "a-long-name".
  EXPECT_EQ(to, (Strings{"db", "db:443", "db:5432", "web", "a-long-name"})) << "names sort by length first";
  // Given as udp, tcp, the protocols come out as tcp, udp.
  EXPECT_EQ(nodes.protocols.values, (std::vector<AclProtocol>{AclProtocol::Tcp, AclProtocol::Udp}));
  EXPECT_EQ(nodes.to_kind, AclToKind::Node);
  EXPECT_FALSE(nodes.via);

  const AclRule& cidrs = compiled->rules[1];
  EXPECT_EQ(cidrs.to_kind, AclToKind::Cidr);
  ASSERT_EQ(cidrs.to.size(), 2u);
  EXPECT_EQ(wire::cidr_text(cidrs.to[0].network), "10.0.0.0/8");
  EXPECT_EQ(cidrs.to[0].port, 53);
  EXPECT_EQ(wire::cidr_text(cidrs.to[1].network), "192.168.0.0/16");
  EXPECT_EQ(cidrs.via, "gw");
}

// The same two rules given in either order compile to equal policies, with equal canonical bytes
// and fingerprints under the same domain.
TEST(AclCompiler, RuleOrderInTheConfigurationDoesNotChangeThePolicy) {
  const auto a = rule({"alice"}, {"db:5432"});
  const auto b = rule({"group:ops"}, {"10.0.0.0/8"}, {"icmp-echo"}, "gw");
  auto forward = compile_acl_policy(kOps, {a, b});
  auto backward = compile_acl_policy(kOps, {b, a});
  ASSERT_TRUE(forward && backward);
  EXPECT_EQ(*forward, *backward);
  EXPECT_EQ(acl_policy_canonical_bytes("mesh.example", *forward), acl_policy_canonical_bytes("mesh.example", *backward));
  EXPECT_EQ(acl_policy_fingerprint("mesh.example", *forward), acl_policy_fingerprint("mesh.example", *backward));

  // A rule listed twice is not merged, so the count is 3 and the fingerprint differs from the
  // two-rule policy.
  auto twice = compile_acl_policy(kOps, {a, b, a});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->rules.size(), 3u) << "identical rules are both kept";
  EXPECT_NE(acl_policy_fingerprint("mesh.example", *twice), acl_policy_fingerprint("mesh.example", *forward));
}

// The canonical bytes of an empty policy are a 4-byte big-endian length of 1, the domain byte 'm',
// then two 4-byte counts of zero.
TEST(AclCompiler, EmptyPolicyEncodesAsTheDomainAndTwoZeroCounts) {
  auto empty = compile_acl_policy({}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, AclPolicy{});
  EXPECT_EQ(acl_policy_canonical_bytes("m", *empty),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 'm', 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Only group members and rule fields are reported. `db` appears in the `from` of two rules but
// "rules[].from" is listed once.
TEST(AclCompiler, FindsWhereThePolicyNamesANode) {
  const config::MeshGroups groups{{"a", {"db", "web"}}, {"b", {"db"}}, {"c", {"web"}}};
  auto policy = compile_acl_policy(groups, {rule({"db", "group:a"}, {"web"}), rule({"db"}, {"api"}),
                                            rule({"web"}, {"10.0.0.0/8"}, {"tcp"}, "db")});
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_EQ(find_acl_references(*policy, "db"), (Strings{"groups.a.members", "groups.b.members", "rules[].from",
                                                          "rules[].via"}));
  EXPECT_EQ(find_acl_references(*policy, "web"), (Strings{"groups.a.members", "groups.c.members", "rules[].from",
                                                           "rules[].to"}));
  // "a" is only a group name, and `group:a` in a `from` is not a reference to a node called "a".
  EXPECT_TRUE(find_acl_references(*policy, "a").empty()) << "group principals never match";
  EXPECT_TRUE(find_acl_references(*policy, "gw").empty());
}

}  // namespace
}  // namespace trovane::mesh::acl
