/*
 * Tests mesh validation in two layers. parse_role_set and role_names_from_codes are tested on the
 * role list alone, and validate_mesh_config on a whole mesh section read from TOML; it returns
 * nothing when the section passes and otherwise the message of the first failing check. Expected
 * messages are exact, so a case that holds more than one fault also pins which check runs first.
 * Endpoint strings go through validate_host_port_endpoint, and a seeded random test builds
 * endpoint values holding userinfo, query tokens and fragments, then scans each resulting message
 * for them.
 */
#include "config/validate_mesh.hpp"

#include <gtest/gtest.h>

#include <random>

#include "config/config.hpp"
#include "config/role_set.hpp"
#include "config_text_support.hpp"

namespace trovane::config {
namespace {

// A control and relay node that passes every check; a case appends keys to its tables.
// `relay_keys` go into the relay table.
std::string server(std::string_view mesh_keys = "", std::string_view relay_keys = "") {
  // mesh_keys land in [mesh] before the first subtable header, and relay_keys land in [mesh.relay]
  // before [mesh.relay.tls], since in TOML a key belongs to the most recent table header above it.
  return std::string(R"([mesh]
enabled = true
node_name = "hub"
roles = ["control", "relay"]
)") + std::string(mesh_keys) +
         R"([mesh.control]
listen = "0.0.0.0:7443"
[mesh.control.tls]
cert_path = "c.pem"
key_path = "k.pem"
[mesh.relay]
listen = "0.0.0.0:7444"
public_endpoint = "relay.example.com:7444"
)" + std::string(relay_keys) + R"([mesh.relay.tls]
cert_path = "c.pem"
key_path = "k.pem"
)";
}

// An edge node with a single join URL and no roles; each case supplies the roles, and the keys it
// appends stay in [mesh] unless it opens a new table.
std::string edge(std::string_view mesh_keys) {
  return "[mesh]\nenabled = true\nnode_name = \"e1\"\njoin = [\"https://hub.example:7443\"]\n" + std::string(mesh_keys);
}

// Returns "unreadable" when the document does not read or has no mesh section, so such a case
// fails its comparison as well as the EXPECT_TRUE. Otherwise it returns the validator's result,
// where nothing means the section passed. Only the mesh section is validated; the rest of the
// document just has to read.
std::optional<std::string> check(const std::string& mesh_text) {
  auto config = visit_config_table(testing::parse(testing::doc(mesh_text)));
  EXPECT_TRUE(config) << (config ? "" : config.error().message);
  if (!config || !config->mesh) return "unreadable";
  return validate_mesh_config(*config->mesh);
}

TEST(RoleSet, ParsesAllowedCombinationsOnly) {
  using K = RoleSetError::Kind;
  struct Case {
    std::vector<std::string> names;
    std::optional<K> error;
    std::string role = {};
    std::vector<std::string> listed = {};
  };
  // Names match exactly, so "Edge" and "" are unknown. A refused combination lists its roles in a
  // fixed order, not as written: the input gateway, relay, control comes back as control, relay,
  // gateway. Unknown, duplicate and unsupported errors carry the offending name and leave the list
  // empty; NotAllowed leaves the name empty and fills the list.
  const Case cases[] = {
      {{"edge"}, std::nullopt},
      {{"gateway", "edge"}, std::nullopt},
      {{"relay", "control"}, std::nullopt},
      {{"control", "relay", "edge"}, std::nullopt},
      {{"control", "relay", "edge", "gateway"}, std::nullopt},
      {{}, K::Empty},
      {{"Edge"}, K::UnknownRole, "Edge"},
      {{"edge", ""}, K::UnknownRole, ""},
      {{"edge", "edge"}, K::DuplicateRole, "edge"},
      {{"exit_node"}, K::UnsupportedRole, "exit_node"},
      {{"edge", "exit"}, K::UnsupportedRole, "exit"},
      {{"gateway"}, K::NotAllowed, "", {"gateway"}},
      {{"gateway", "relay", "control"}, K::NotAllowed, "", {"control", "relay", "gateway"}},
      {{"control"}, K::NotAllowed, "", {"control"}},
      {{"edge", "relay"}, K::NotAllowed, "", {"edge", "relay"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    auto r = parse_role_set(c.names);
    if (!c.error) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    // For a refused case the kind, the offending role and the listed roles must all match, with
    // the Case defaults standing for an empty name and an empty list.
    EXPECT_EQ(r.error().kind, *c.error);
    EXPECT_EQ(r.error().role, c.role);
    EXPECT_EQ(r.error().roles, c.listed);
  }
  // With every role present, codes map as 0 control, 1 edge, 2 relay and 3 gateway. Names come
  // back in the order the codes are given, and the unknown code 7 adds no name.
  RoleSet all{true, true, true, true};
  const std::uint8_t reversed[] = {3, 2, 1, 0, 7};
  EXPECT_EQ(role_names_from_codes(reversed, all), (std::vector<std::string>{"gateway", "relay", "edge", "control"}));
}

TEST(MeshValidation, DisabledSectionIsNotChecked) {
  // With enabled = false the validator passes the section, although its roles and its node name
  // would both be refused.
  EXPECT_EQ(check("[mesh]\nenabled = false\nroles = [\"nonsense\"]\nnode_name = \"-\"\n"), std::nullopt);
}

TEST(MeshValidation, ChecksInOrder) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> error;
  };
  // Shared tail of each refused-combination message; the roles in front of it appear in the order
  // written, unlike the fixed order that parse_role_set reports.
  const std::string allowed =
      " is not a v1-allowed combination. Allowed: [edge] / [edge,gateway] / [control,relay] / [control,relay,edge] / "
      "[control,relay,edge,gateway]. Rejected combinations and reasons see mesh-design §6.6.2.";
  // Node name faults come before role faults: the hyphen, capital and empty-name cases set no
  // roles at all. A name may not start or end with a hyphen, must be lowercase letters, digits and
  // hyphens, and may be at most 63 characters long. Userinfo is cut from the echoed value, so
  // user:pw@hub shows as 'hub (redacted)', while a slash is shown as written. Join may list at
  // most one URL, must be empty on a control node and is required on an edge node.
  const std::vector<Case> cases = {
      {"valid server", server(), std::nullopt},
      {"valid edge", edge("roles = [\"edge\"]\n"), std::nullopt},
      {"node name hyphen", "[mesh]\nenabled = true\nnode_name = \"-a\"\n",
       "mesh.node_name '-a' must not start or end with '-'"},
      {"node name capital", "[mesh]\nenabled = true\nnode_name = \"A\"\n",
       "mesh.node_name 'A' must contain only [a-z0-9-] (DNS-safe label)"},
      {"node name empty", "[mesh]\nenabled = true\n", "mesh.node_name must not be empty"},
      {"node name long", "[mesh]\nenabled = true\nnode_name = \"" + std::string(64, 'a') + "\"\n",
       "mesh.node_name length 64 > 63"},
      // Labels and CIDRs are shown as written, "/" included; only a value that may carry
      // credentials is redacted.
      {"node name with path", "[mesh]\nenabled = true\nnode_name = \"hub/eu\"\n",
       "mesh.node_name 'hub/eu' must contain only [a-z0-9-] (DNS-safe label)"},
      {"node name with userinfo", "[mesh]\nenabled = true\nnode_name = \"user:pw@hub\"\n",
       "mesh.node_name 'hub (redacted)' must contain only [a-z0-9-] (DNS-safe label)"},
      {"domain blank", edge("roles = [\"edge\"]\ndomain = \" \"\n"),
       "mesh.domain must not be empty (default 'trovane.mesh')"},
      {"roles empty", edge("roles = []\n"), "mesh.roles must contain at least one role (mesh-design §11.5)"},
      {"roles renamed", edge("roles = [\"subnet_router\"]\n"),
       "mesh.roles 'subnet_router' was renamed to 'gateway'; update mesh.roles and join token bind_roles to use "
       "'gateway' (see docs/adr/mesh-gateway-role-rename.md)"},
      {"roles unknown", edge("roles = [\"Edge\"]\n"),
       "mesh.roles contains unknown role 'Edge'; allowed: edge / control / relay / gateway (mesh-design §6.6)"},
      {"roles unsupported", edge("roles = [\"exit_node\"]\n"),
       "mesh.roles 'exit_node' is not supported in v1 (exit-node capability is not implemented; mesh-design §6.6.2)"},
      {"roles duplicate", edge("roles = [\"edge\", \"edge\"]\n"),
       "mesh.roles contains duplicate role 'edge' (must be unique set)"},
      {"roles gateway alone", edge("roles = [\"gateway\"]\n"), "mesh.roles [\"gateway\"]" + allowed},
      {"roles control relay gateway", edge("roles = [\"control\", \"relay\", \"gateway\"]\n"),
       "mesh.roles [\"control\", \"relay\", \"gateway\"]" + allowed},
      {"join two", "[mesh]\nenabled = true\nnode_name = \"e\"\nroles = [\"edge\"]\njoin = [\"a\", \"b\"]\n",
       "mesh.join has 2 URLs, but v1 allows at most 1 (multi-control HA is a future ADR, mesh-design §6.6.1)"},
      {"join on control", server("join = [\"https://other:7443\"]\n"),
       "mesh.join must be empty when mesh.roles contains 'control' (control does not join other controls; mesh-design "
       "§6.6.2)"},
      {"join missing", "[mesh]\nenabled = true\nnode_name = \"e\"\nroles = [\"edge\"]\n",
       "mesh.join is required when mesh.roles is 'edge' or 'edge,gateway' (mesh-design §6.6.1 / §11.5)"},
      {"pool host bits", server("address_pool = \"100.64.0.1/10\"\n"),
       "mesh.address_pool '100.64.0.1/10' is not a canonical IPv4 CIDR (host bits are set); use '100.64.0.0/10'"},
      {"pool prefix 0 host bits", server("address_pool = \"1.2.3.4/0\"\n"),
       "mesh.address_pool '1.2.3.4/0' is not a canonical IPv4 CIDR (host bits are set); use '0.0.0.0/0'"},
      {"pool syntax", server("address_pool = \"100.64.0.0\"\n"),
       "mesh.address_pool '100.64.0.0' is not a valid IPv4 CIDR: invalid IP address syntax"},
      {"pool /31", server("address_pool = \"100.64.0.0/31\"\n"),
       "mesh.address_pool '100.64.0.0/31' prefix /31 too small (must be /30 or larger; /31 and /32 cannot hold network "
       "+ control reserved + edge slots, mesh-design §6.4)"},
      {"pool /30", server("address_pool = \"100.64.0.0/30\"\n"), std::nullopt},
      {"pool fake ip", server("address_pool = \"198.0.0.0/8\"\n"),
       "AddressPoolConflict: mesh.address_pool 198.0.0.0/8 overlaps Fake-IP reserved range 198.18.0.0/15. The Fake-IP "
       "range is globally reserved by Trovane DNS/TUN and cannot be used for mesh peer addresses."},
      {"pool inside fake ip", server("address_pool = \"198.19.0.0/24\"\n"),
       "AddressPoolConflict: mesh.address_pool 198.19.0.0/24 overlaps Fake-IP reserved range 198.18.0.0/15. The Fake-IP "
       "range is globally reserved by Trovane DNS/TUN and cannot be used for mesh peer addresses."},
      {"routes without gateway", edge("roles = [\"edge\"]\nadvertise_routes = [\"10.0.0.0/8\"]\n"),
       "mesh.advertise_routes is only allowed when mesh.roles contains 'gateway' (gateway is the explicit private subnet "
       "gateway role)"},
      {"gateway without routes", edge("roles = [\"edge\", \"gateway\"]\n"),
       "mesh.advertise_routes must be non-empty when roles contains 'gateway' (mesh-design §11.5)"},
      {"route syntax", edge("roles = [\"edge\", \"gateway\"]\nadvertise_routes = [\"10.0.0.0/33\"]\n"),
       "mesh.advertise_routes '10.0.0.0/33' is not a valid IPv4 CIDR: invalid IP address syntax"},
      {"route list in one entry", edge("roles = [\"edge\", \"gateway\"]\nadvertise_routes = [\"10.0.0.0/8,10.1.0.0/16\"]\n"),
       "mesh.advertise_routes '10.0.0.0/8,10.1.0.0/16' is not a valid IPv4 CIDR: invalid IP address syntax"},
      {"pool prefix word", server("address_pool = \"100.64.0.0/ten\"\n"),
       "mesh.address_pool '100.64.0.0/ten' is not a valid IPv4 CIDR: invalid IP address syntax"},
      {"route in pool", edge("roles = [\"edge\", \"gateway\"]\nadvertise_routes = [\"100.64.1.0/24\"]\n"),
       "mesh.advertise_routes contains 100.64.1.0/24 which overlaps mesh.address_pool 100.64.0.0/10 (mesh-design "
       "§6.4.1)"},
      {"routes overlap", edge("roles = [\"edge\", \"gateway\"]\nadvertise_routes = [\"10.0.0.0/8\", \"10.1.0.0/16\"]\n"),
       "mesh.advertise_routes contains overlapping CIDRs 10.0.0.0/8 and 10.1.0.0/16"},
      {"route twice", edge("roles = [\"edge\", \"gateway\"]\nadvertise_routes = [\"192.168.1.0/24\", \"192.168.1.0/24\"]\n"),
       "mesh.advertise_routes contains overlapping CIDRs 192.168.1.0/24 and 192.168.1.0/24"},
      {"exclude route", server("exclude_routes = [\"10.0.0.1/8\"]\n"),
       "mesh.exclude_routes '10.0.0.1/8' is not a canonical IPv4 CIDR (host bits are set); use '10.0.0.0/8'"},
      {"pin upper case", server("control_cert_sha256 = \"" + std::string(64, 'A') + "\"\n"), std::nullopt},
      {"pin short", server("control_cert_sha256 = \"" + std::string(63, 'a') + "\"\n"),
       "mesh.control_cert_sha256 length 63 != 64 hex chars (leaf cert DER SHA-256, see mesh-design §10.4.3)"},
      {"pin not hex", server("relay_cert_sha256 = \"" + std::string(63, 'a') + "g\"\n"),
       "mesh.relay_cert_sha256 contains non-hex character"},
      {"mtu 1421", server("wireguard = { mtu = 1421 }\n"),
       "mesh.wireguard.mtu = 1421 out of allowed range 1200..=1420 (mesh-design §7.5)"},
      {"mtu 1200", server("wireguard = { mtu = 1200 }\n"), std::nullopt},
      {"mtu 1420", server("wireguard = { mtu = 1420 }\n"), std::nullopt},
      {"tunnels 0", server("wireguard = { max_peer_tunnels = 0 }\n"), "mesh.wireguard.max_peer_tunnels must be > 0"},
      {"target too high", server("relay_udp_sidecar_pacing = { target_bps = 100000000001 }\n"),
       "mesh.relay_udp_sidecar_pacing.target_bps must be <= 100000000000"},
      {"burst low in unlimited", server("relay_udp_sidecar_pacing = { mode = \"unlimited\", burst_bytes = 2047 }\n"),
       "mesh.relay_udp_sidecar_pacing.burst_bytes must be in 2048..=16777216"},
      {"burst high", server("relay_udp_sidecar_pacing = { burst_bytes = 16777217 }\n"),
       "mesh.relay_udp_sidecar_pacing.burst_bytes must be in 2048..=16777216"},
      {"bandwidth zero", server("relay_udp_sidecar_pacing = { mode = \"bandwidth\" }\n"),
       "mesh.relay_udp_sidecar_pacing.target_bps must be > 0 when mode = 'bandwidth'"},
      {"unlimited zero", server("relay_udp_sidecar_pacing = { mode = \"unlimited\", target_bps = 0 }\n"), std::nullopt},
      {"stun listen", server("direct = { stun = { enabled = true, listen = \"stun.example:3478\" } }\n"),
       "mesh.direct.stun.listen 'stun.example:3478' is not a valid socket address: invalid socket address syntax"},
      {"stun port 0", server("direct = { stun = { enabled = true, listen = \"0.0.0.0:0\" } }\n"), std::nullopt},
      {"stun disabled", server("direct = { stun = { listen = \"junk\" } }\n"), std::nullopt},
      {"stun public", server("direct = { stun = { enabled = true, public_endpoint = \"stun.example\" } }\n"),
       "mesh.direct.stun.public_endpoint 'stun.example' must be in host:port form"},
      {"bridge port 0", server("bridge_relay_endpoint = \"relay.example:0\"\n"),
       "mesh.bridge_relay_endpoint 'relay.example:0' port must be in 1..=65535"},
      {"bridge ipv6", server("bridge_relay_endpoint = \"[::1]:443\"\n"), std::nullopt},
      {"bridge leading space", server("bridge_relay_endpoint = \" relay.example:443\"\n"),
       "mesh.bridge_relay_endpoint must not contain leading or trailing whitespace"},
      {"control without role", edge("roles = [\"edge\"]\n[mesh.control]\nlisten = \"0.0.0.0:1\"\n"),
       "[mesh.control] is configured but mesh.roles does not contain 'control'"},
      {"control missing", "[mesh]\nenabled = true\nnode_name = \"h\"\nroles = [\"control\", \"relay\"]\n",
       "mesh.roles contains 'control' but [mesh.control] section is missing"},
      {"relay on edge", edge("roles = [\"edge\"]\n[mesh.relay]\nlisten = \"0.0.0.0:1\"\npublic_endpoint = \"r:1\"\n"),
       "[mesh.relay] is configured but mesh.roles does not contain 'relay'"},
      {"queue 16384", server("", "data_queue_capacity = 16384\n"), std::nullopt},
      {"queue 16385", server("", "data_queue_capacity = 16385\n"), "mesh.relay.data_queue_capacity must be in 1..=16384"},
      {"queue 0", server("", "data_queue_capacity = 0\n"), "mesh.relay.data_queue_capacity must be in 1..=16384"},
      {"edge groups unchecked", edge("roles = [\"edge\"]\ngroups = { Bad = [] }\n"), std::nullopt},
      {"group name", server("groups = { ops = [\"a\"], Bad = [\"b\"] }\n"),
       "mesh.groups.Bad 'Bad' must contain only [a-z0-9-] (DNS-safe label)"},
      {"group empty", server("groups = { zz = [\"a\"], aa = [] }\n"), "mesh.groups.aa must have at least one member"},
      {"acl protocol", server("acl = [{ from = [\"a\"], to = [\"b\"], protocol = [] }]\n"),
       "mesh.acl[0].protocol must be non-empty"},
  };
  // Numeric limits: an mtu of 1200 or 1420 passes and 1421 fails. A pin needs exactly 64 hex
  // characters in either case. Burst is range-checked even in unlimited mode, where a zero target
  // passes, although bandwidth mode needs a target above zero. STUN addresses are checked only
  // while STUN is enabled, and they accept port 0, unlike bridge_relay_endpoint. A role table
  // without its role, or a role without its table, is refused. Relay queue capacity is 1 to 16384
  // inclusive. Group names go unchecked on an edge node but are checked on the server.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.text), c.error);
  }
}

TEST(MeshValidation, RoleTablesInOrder) {
  // Sets roles control and relay but adds no tables, so each case supplies its own [mesh.control]
  // and adds relay_ok whenever the check under test comes before the relay table.
  auto control = [](std::string_view table) {
    return "[mesh]\nenabled = true\nnode_name = \"h\"\nroles = [\"control\", \"relay\"]\n" + std::string(table);
  };
  const std::string relay_ok =
      "[mesh.relay]\nlisten = \"0.0.0.0:7444\"\npublic_endpoint = \"r.example:7444\"\ntls = { cert_path = \"c\", key_path = \"k\" }\n";
  // Supplies a valid [mesh.control] and leaves [mesh.relay] open, so each case's keys belong to
  // the relay table.
  auto relay = [](std::string_view keys) {
    return "[mesh]\nenabled = true\nnode_name = \"h\"\nroles = [\"control\", \"relay\"]\n[mesh.control]\nlisten = "
           "\"0.0.0.0:1\"\ntls = { cert_path = \"c\", key_path = \"k\" }\n[mesh.relay]\n" +
           std::string(keys);
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // The control table is checked in full before the relay table is looked for. Listen addresses
  // must be literal socket addresses with a non-zero port, so a host name such as hub:7443 is
  // refused. Blank text counts as empty for listen, public_endpoint and the TLS paths. A missing
  // relay TLS table is reported only after the other relay keys pass.
  const Case cases[] = {
      {control("[mesh.control]\nlisten = \" \"\n" + relay_ok), "mesh.control.listen must be non-empty"},
      {control("[mesh.control]\nlisten = \"hub:7443\"\n" + relay_ok),
       "mesh.control.listen 'hub:7443' is not a valid socket address (expected 'host:port')"},
      {control("[mesh.control]\nlisten = \"0.0.0.0:0\"\n" + relay_ok), "mesh.control.listen '0.0.0.0:0' must use a non-zero port"},
      {control("[mesh.control]\nlisten = \"0.0.0.0:1\"\n" + relay_ok),
       "[mesh.control.tls] section is required when mesh.roles contains 'control'"},
      {control("[mesh.control]\nlisten = \"0.0.0.0:1\"\ntls = { cert_path = \" \", key_path = \"k\" }\n" + relay_ok),
       "mesh.control.tls.cert_path must be non-empty"},
      {control("[mesh.control]\nlisten = \"0.0.0.0:1\"\ntls = { cert_path = \"c\", key_path = \"\" }\n" + relay_ok),
       "mesh.control.tls.key_path must be non-empty"},
      {control("[mesh.control]\nlisten = \"0.0.0.0:1\"\ntls = { cert_path = \"c\", key_path = \"k\" }\n"),
       "mesh.roles contains 'relay' but [mesh.relay] section is missing"},
      {relay("listen = \"\"\npublic_endpoint = \"r:1\"\n"), "mesh.relay.listen must be non-empty"},
      {relay("listen = \"r:1\"\npublic_endpoint = \"r:1\"\n"), "mesh.relay.listen 'r:1' is not a valid socket address"},
      {relay("listen = \"[::]:0\"\npublic_endpoint = \"r:1\"\n"), "mesh.relay.listen '[::]:0' must use a non-zero port"},
      {relay("listen = \"[::]:1\"\npublic_endpoint = \" \"\n"), "mesh.relay.public_endpoint must be non-empty"},
      {relay("listen = \"[::]:1\"\npublic_endpoint = \"https://user:pw@r.example:443/x\"\n"),
       "mesh.relay.public_endpoint 'r.example:443 (redacted)' must not include URL scheme (expected host:port)"},
      {relay("listen = \"[::]:1\"\npublic_endpoint = \"r:1\"\nid = \"Relay\"\n"),
       "mesh.relay.id 'Relay' must contain only [a-z0-9-] (DNS-safe label)"},
      {relay("listen = \"[::]:1\"\npublic_endpoint = \"r:1\"\nmax_conns_per_node = 0\n"),
       "mesh.relay.max_conns_per_node must be > 0"},
      {relay("listen = \"[::]:1\"\npublic_endpoint = \"r:1\"\n"),
       "[mesh.relay.tls] section is required when mesh.roles contains 'relay'"},
      {relay("listen = \"[::]:1\"\npublic_endpoint = \"r:1\"\ntls = { cert_path = \"c\", key_path = \" \" }\n"),
       "mesh.relay.tls.key_path must be non-empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(check(c.text), c.error);
  }
}

TEST(HostPortEndpoint, FormsAndRedaction) {
  struct Case {
    std::string_view value;
    std::optional<std::string> error;
  };
  // Called with the label E, every message begins with it. The bracketed host need not be an
  // address, and the port may carry a plus sign. 4294967296 is reported as an invalid port, while
  // 65536 reads but is out of range. Once userinfo, a query or a fragment appears, the echoed
  // value drops that part and gains "(redacted)", and bracketed userinfo is shown as "(redacted)"
  // alone.
  const Case cases[] = {
      {"relay.example:443", std::nullopt},
      {"[::1]:443", std::nullopt},
      {"[relay]:443", std::nullopt},  // the bracketed host need not be an address
      {"relay.example:+443", std::nullopt},
      {"relay.example:443 ", "E must not contain leading or trailing whitespace"},
      {"[::1", "E '[::1' missing closing ']' for IPv6 literal"},
      {"[::1]443", "E '[::1]443' missing ':port' after IPv6 literal"},
      {"[::1]", "E '[::1]' missing ':port' after IPv6 literal"},
      {"relay.example", "E 'relay.example' must be in host:port form"},
      {":443", "E ':443' has empty host"},
      {"a b:443", "E 'a b:443' has invalid host"},
      {"relay.example:http", "E 'relay.example:http' has invalid port"},
      {"relay.example:4294967296", "E 'relay.example:4294967296' has invalid port"},
      {"relay.example:65536", "E 'relay.example:65536' port must be in 1..=65535"},
      // Values that carry credentials, tokens or fragments are shown redacted whatever the complaint.
      {"tls://user:pw@relay.example:443", "E 'relay.example:443 (redacted)' must not include URL scheme (expected host:port)"},
      {"[user:pw@::1]:443", "E '(redacted)' must not include userinfo"},
      {"user:pw@relay.example:443", "E 'relay.example:443 (redacted)' has invalid port"},
      {"relay.example#frag:443", "E 'relay.example (redacted)' has invalid host"},
      {"relay.example:443?token=abc", "E 'relay.example:443 (redacted)' has invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Nothing returned means the endpoint passed.
    EXPECT_EQ(validate_host_port_endpoint(c.value, "E"), c.error);
  }
}

// Whatever surrounds them, credentials, tokens and fragments never reach a mesh message.
TEST(MeshValidation, EndpointMessagesNeverCarrySecrets) {
  // A fixed seed gives the same 3000 values on every run, so a failure found here reproduces.
  std::mt19937 rng(6);
  const std::vector<std::string> pieces = {"user:pw@", "?token=s3cr3t", "#fragment", "https://", "relay.example",
                                           ":443",     "/path",         "[",         "]",        "::1",
                                           " ",        ":",             "@",         "0",        "tcp://"};
  const std::vector<std::string> keys = {"bridge_relay_endpoint", "direct.stun.public_endpoint", "direct.stun.listen",
                                         "control.listen", "relay.listen", "relay.public_endpoint", "node_name",
                                         "address_pool"};
  for (int i = 0; i < 3000; ++i) {
    std::string value;
    const int n = 1 + static_cast<int>(rng() % 5);
    for (int k = 0; k < n; ++k) value += pieces[rng() % pieces.size()];
    // A fresh control and relay config is built each round, so only the one chosen field carries
    // the generated value.
    MeshConfig mesh;
    mesh.enabled = true;
    mesh.node_name = "hub";
    mesh.roles = {"control", "relay"};
    mesh.control = MeshControlConfig{"0.0.0.0:1", std::nullopt, {}, MeshTlsConfig{"c", "k"}};
    mesh.relay = MeshRelayConfig{};
    mesh.relay->listen = "0.0.0.0:2";
    mesh.relay->public_endpoint = "r:1";
    mesh.relay->tls = MeshTlsConfig{"c", "k"};
    // STUN is switched on so that its listen and public_endpoint values are validated rather than
    // skipped, which the stun disabled case shows would otherwise happen.
    mesh.direct.stun.enabled = true;
    // node_name and address_pool are among the targets because their messages echo the value too.
    const std::string& key = keys[rng() % keys.size()];
    if (key == "bridge_relay_endpoint") mesh.bridge_relay_endpoint = value;
    if (key == "direct.stun.public_endpoint") mesh.direct.stun.public_endpoint = value;
    if (key == "direct.stun.listen") mesh.direct.stun.listen = value;
    if (key == "control.listen") mesh.control->listen = value;
    if (key == "relay.listen") mesh.relay->listen = value;
    if (key == "relay.public_endpoint") mesh.relay->public_endpoint = value;
    if (key == "node_name") mesh.node_name = value;
    if (key == "address_pool") mesh.address_pool = value;
    auto error = validate_mesh_config(mesh);
    // A value the validator accepts produces no message, so there is nothing to scan.
    if (!error) continue;
    SCOPED_TRACE(key + " = " + value);
    // Each secret-bearing piece has a token found in no other piece: "pw" comes only from the
    // userinfo, "s3cr3t" from the query and "fragment" from the fragment.
    EXPECT_EQ(error->find("pw"), std::string::npos) << *error;
    EXPECT_EQ(error->find("s3cr3t"), std::string::npos) << *error;
    EXPECT_EQ(error->find("fragment"), std::string::npos) << *error;
  }
}

}  // namespace
}  // namespace trovane::config
