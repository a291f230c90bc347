/*
 * Checks how the mesh section of a config document is read into MeshConfig. Each test builds TOML
 * text, wraps it with doc, parses it, and runs visit_config_table on the result. The tests cover
 * defaults for missing keys and empty tables, values kept without further checking, the positional
 * array form of each nested struct, and the exact error message and key path for each rejected
 * input. read_mesh is the shared entry point for the success cases. The positional test and the
 * error table call visit_config_table directly so they can inspect the whole result or its error.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config_text_support.hpp"

namespace trovane::config {
namespace {

using testing::doc;
using testing::ErrorCase;
using testing::expect_errors;
using testing::parse;

// Returns the mesh section alone, or the reader's error unchanged so callers can print its
// message. When the document reads but has no mesh section, it records a test failure and still
// returns a default MeshConfig. The calling test then goes on instead of dereferencing an empty
// optional.
ReadResult<MeshConfig> read_mesh(const std::string& mesh_text) {
  auto r = visit_config_table(parse(doc(mesh_text)));
  if (!r) return std::unexpected(r.error());
  EXPECT_TRUE(r->mesh) << "document has no mesh section";
  return r->mesh ? *r->mesh : MeshConfig{};
}

// Expected-key lists quoted in unknown-field errors. Messages are compared as whole strings, so
// the names, their order and the backtick quoting must match the reader exactly. The 22 mesh names
// match the 22 elements the positional mesh form is checked against, in the same order as the
// elements of the 17-element example below.
constexpr std::string_view kMeshKeys =
    "one of `enabled`, `node_name`, `roles`, `join`, `join_token`, `control_cert_sha256`, `relay_cert_sha256`, "
    "`identity_key_path`, `domain`, `address_pool`, `auto_route`, `advertise_routes`, `exclude_routes`, `acl`, "
    "`groups`, `control`, `relay`, `wireguard`, `bridge_relay_endpoint`, `relay_udp_sidecar_enabled`, "
    "`relay_udp_sidecar_pacing`, `direct`";
// The 8 relay names follow the order of the 8 positional relay elements, with listen first and tls
// last.
constexpr std::string_view kRelayKeys =
    "one of `listen`, `id`, `public_endpoint`, `max_conns_per_node`, `data_queue_capacity`, "
    "`data_queue_overflow_policy`, `idle_timeout_secs`, `tls`";
// The 5 join-token keys follow the order of the 5 positional MeshJoinToken elements, with token
// first.
constexpr std::string_view kJoinTokenKeys =
    "one of `token`, `reusable`, `max_uses`, `expires_at_unix_seconds`, `bind_roles`";

// A bare [mesh] header must yield every default: empty strings and lists, absent optionals,
// auto_route and the UDP sidecar switched on, and the fixed default domain and address pool.
TEST(MeshRead, EmptyTableTakesEveryDefault) {
  auto r = read_mesh("[mesh]\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->enabled);
  EXPECT_EQ(r->node_name, "");
  EXPECT_EQ(r->control_cert_sha256, "");
  EXPECT_EQ(r->relay_cert_sha256, "");
  EXPECT_TRUE(r->roles.empty() && r->join.empty() && r->advertise_routes.empty() && r->exclude_routes.empty());
  EXPECT_TRUE(r->acl.empty());
  EXPECT_TRUE(r->groups.empty());
  EXPECT_FALSE(r->join_token || r->identity_key_path || r->control || r->relay || r->bridge_relay_endpoint);
  EXPECT_EQ(r->domain, "trovane.mesh");
  EXPECT_EQ(r->address_pool, "100.64.0.0/10");
  EXPECT_TRUE(r->auto_route);
  EXPECT_TRUE(r->relay_udp_sidecar_enabled);
  // The two values are mtu then max_peer_tunnels, as the {1500, 0} read from mtu = 1500 and
  // max_peer_tunnels = 0 in the next test confirms.
  EXPECT_EQ(r->wireguard, (MeshWireGuardConfig{1280, 256}));
  // Default pacing is Legacy mode with target_bps 0 and burst_bytes 125000. Comparing against the
  // helper as well ties this literal to default_mesh_relay_udp_sidecar_pacing_config.
  EXPECT_EQ(r->relay_udp_sidecar_pacing,
            (MeshRelayUdpSidecarPacingConfig{RelayUdpSidecarPacingMode::Legacy, 0, 125000}));
  EXPECT_EQ(r->relay_udp_sidecar_pacing, default_mesh_relay_udp_sidecar_pacing_config());
  EXPECT_TRUE(r->direct.keep_discovery_warm);
  EXPECT_FALSE(r->direct.stun.enabled);
  EXPECT_EQ(r->direct.stun.listen, "0.0.0.0:3478");
  EXPECT_FALSE(r->direct.stun.public_endpoint);
  EXPECT_EQ(r->direct, default_mesh_direct_config());

  // Empty subtables and empty positional arrays for wireguard, pacing and direct must both fall
  // back to the defaults. Each read must therefore compare equal to the bare [mesh] result.
  auto empty_tables = read_mesh("[mesh]\n[mesh.wireguard]\n[mesh.relay_udp_sidecar_pacing]\n[mesh.direct]\n");
  ASSERT_TRUE(empty_tables) << empty_tables.error().message;
  EXPECT_EQ(*empty_tables, *r);
  auto empty_arrays = read_mesh("[mesh]\nwireguard = []\nrelay_udp_sidecar_pacing = []\ndirect = []\n");
  ASSERT_TRUE(empty_arrays) << empty_arrays.error().message;
  EXPECT_EQ(*empty_arrays, *r);
}

// Values of the right type are stored without further checks. A name with spaces, duplicate and
// unknown roles, an empty domain, a pool with host bits set and zero limits all survive as
// written.
TEST(MeshRead, KeepsGivenValuesAsWritten) {
  auto r = read_mesh(R"(
[mesh]
node_name = "Not DNS Safe"
roles = ["edge", "nonsense", "edge"]
domain = ""
address_pool = "100.64.0.1/10"
join_token = ""
[mesh.groups]
ops = ["a"]
dev = []
[mesh.wireguard]
mtu = 1500
max_peer_tunnels = 0
[mesh.relay_udp_sidecar_pacing]
mode = { bandwidth = {} }
burst_bytes = 0
[mesh.direct.stun]
enabled = true
public_endpoint = ""
[[mesh.acl]]
from = []
to = ["b"]
protocol = ["tcp"]
[[mesh.acl]]
from = ["a"]
to = ["10.0.0.0/8"]
via = "gw"
protocol = ["udp"]
)");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->node_name, "Not DNS Safe");
  EXPECT_EQ(r->roles, (std::vector<std::string>{"edge", "nonsense", "edge"}));
  EXPECT_EQ(r->domain, "");
  EXPECT_EQ(r->address_pool, "100.64.0.1/10");
  EXPECT_EQ(r->join_token, "");
  ASSERT_EQ(r->groups.size(), 2u);
  EXPECT_EQ(r->groups.begin()->first, "dev");  // sorted, not in document order
  EXPECT_EQ(r->wireguard, (MeshWireGuardConfig{1500, 0}));
  // The table form mode = { bandwidth = {} } selects Bandwidth. target_bps is never set, so it
  // stays at its default 0, while burst_bytes is 0 because it was written as 0.
  EXPECT_EQ(r->relay_udp_sidecar_pacing.mode, RelayUdpSidecarPacingMode::Bandwidth);
  EXPECT_EQ(r->relay_udp_sidecar_pacing.target_bps, 0u);
  EXPECT_EQ(r->relay_udp_sidecar_pacing.burst_bytes, 0u);
  // Setting only [mesh.direct.stun] leaves keep_discovery_warm and the stun listen address at
  // their defaults. The empty public_endpoint is present, not absent.
  EXPECT_TRUE(r->direct.keep_discovery_warm);
  EXPECT_TRUE(r->direct.stun.enabled);
  EXPECT_EQ(r->direct.stun.listen, "0.0.0.0:3478");
  EXPECT_EQ(r->direct.stun.public_endpoint, "");
  ASSERT_EQ(r->acl.size(), 2u);
  // A rule with from = [] and no via is accepted, because via is optional; only the second rule
  // carries it.
  EXPECT_TRUE(r->acl[0].from.empty());
  EXPECT_FALSE(r->acl[0].via);
  EXPECT_EQ(r->acl[1].via, "gw");
}

// The control and relay tables each read with their own defaults. Every join token entry is kept,
// including an empty token and a repeated one.
TEST(MeshRead, ReadsRoleTablesAndJoinTokens) {
  auto r = read_mesh(R"(
[mesh.control]
listen = "0.0.0.0:7443"
[[mesh.control.join_tokens]]
token = ""
[[mesh.control.join_tokens]]
token = "t"
reusable = false
max_uses = 1
expires_at_unix_seconds = 1767225600
bind_roles = ["edge"]
[[mesh.control.join_tokens]]
token = "t"
max_uses = 0
[mesh.relay]
listen = "0.0.0.0:7444"
public_endpoint = "relay.example:7444"
data_queue_overflow_policy = "drop_newest"
max_conns_per_node = 0
[mesh.relay.tls]
cert_path = "relay.pem"
key_path = "relay.key"
)");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->control);
  EXPECT_FALSE(r->control->state_path);
  EXPECT_FALSE(r->control->tls);
  ASSERT_EQ(r->control->join_tokens.size(), 3u);
  // A token with only token set gets reusable false, no max_uses, expiry 0 and no bind_roles. In
  // the third entry, max_uses = 0 is stored as 0, which is distinct from absent.
  EXPECT_EQ(r->control->join_tokens[0], (MeshJoinToken{"", false, std::nullopt, 0, {}}));
  EXPECT_EQ(r->control->join_tokens[1], (MeshJoinToken{"t", false, 1u, 1767225600u, {"edge"}}));
  EXPECT_EQ(r->control->join_tokens[2].token, "t");  // same token twice: both kept, in order
  EXPECT_EQ(r->control->join_tokens[2].max_uses, 0u);
  ASSERT_TRUE(r->relay);
  EXPECT_FALSE(r->relay->id);
  // max_conns_per_node = 0 is kept rather than replaced by its default of 16, shown below. Fields
  // left unset take data_queue_capacity 256 and idle_timeout_secs 600.
  EXPECT_EQ(r->relay->max_conns_per_node, 0u);
  EXPECT_EQ(r->relay->data_queue_capacity, 256u);
  EXPECT_EQ(r->relay->data_queue_overflow_policy, DataQueueOverflowPolicy::DropNewest);
  EXPECT_EQ(r->relay->idle_timeout_secs, 600u);
  ASSERT_TRUE(r->relay->tls);
  EXPECT_EQ(r->relay->tls->key_path, "relay.key");

  // With only the two required relay keys, the overflow policy defaults to DropOldest and the
  // per-node connection limit to 16.
  auto defaults = read_mesh("[mesh.relay]\nlisten = \"l\"\npublic_endpoint = \"p\"\n");
  ASSERT_TRUE(defaults) << defaults.error().message;
  EXPECT_EQ(defaults->relay->data_queue_overflow_policy, DataQueueOverflowPolicy::DropOldest);
  EXPECT_EQ(defaults->relay->max_conns_per_node, 16u);
}

// Positional arrays fill fields in key-list order and treat missing trailing optional elements as
// absent. They also accept more elements than the struct has.
TEST(MeshRead, PositionalFormsFillDefaultsAndNeedTheirRequiredElements) {
  // control and relay are required in the positional mesh form: 17 elements at least.
  std::string mesh17 = "mesh = [false, \"n\", [], [], \"jt\", \"\", \"\", \"k\", \"d\", \"p\", true, [], [], [], {}, ";
  // Element 16 is control as [listen, state_path, join_tokens, tls]. Element 17 is relay as
  // [listen, id, public_endpoint, max_conns_per_node, data_queue_capacity,
  // data_queue_overflow_policy, idle_timeout_secs, tls]. Each tls is a [cert_path, key_path] pair.
  mesh17 += "[\"c\", \"s\", [], [\"cert\", \"key\"]], ";
  mesh17 += "[\"l\", \"id\", \"pub\", 1, 2, \"drop_newest\", 3, [\"cert\", \"key\"]]]\n";
  auto r = visit_config_table(parse(doc(mesh17)));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->mesh);
  ASSERT_TRUE(r->mesh->control && r->mesh->relay);
  EXPECT_EQ(r->mesh->control->listen, "c");
  ASSERT_TRUE(r->mesh->control->tls);
  EXPECT_EQ(r->mesh->relay->idle_timeout_secs, 3u);
  // Elements after relay are left out, so wireguard, bridge_relay_endpoint, the sidecar switch and
  // direct take the same defaults as in the table form.
  EXPECT_EQ(r->mesh->wireguard, MeshWireGuardConfig{});
  EXPECT_FALSE(r->mesh->bridge_relay_endpoint);
  EXPECT_TRUE(r->mesh->relay_udp_sidecar_enabled);
  EXPECT_EQ(r->mesh->direct, default_mesh_direct_config());

  // wireguard = [1400, 1, 2] keeps only mtu 1400 and max_peer_tunnels 1, and the third value is
  // dropped; direct also ends with an extra 7. pacing = ["unlimited"] sets only mode, leaving
  // target_bps 0 and burst_bytes 125000.
  auto parts = read_mesh(R"(
[mesh]
wireguard = [1400, 1, 2]
relay_udp_sidecar_pacing = ["unlimited"]
direct = [true, [true, "stun.example:1"], 7]
acl = [[["a"], ["b"], "gw", ["tcp"]]]
)");
  ASSERT_TRUE(parts) << parts.error().message;
  EXPECT_EQ(parts->wireguard, (MeshWireGuardConfig{1400, 1}));
  EXPECT_EQ(parts->relay_udp_sidecar_pacing,
            (MeshRelayUdpSidecarPacingConfig{RelayUdpSidecarPacingMode::Unlimited, 0, 125000}));
  EXPECT_TRUE(parts->direct.stun.enabled);
  EXPECT_EQ(parts->direct.stun.listen, "stun.example:1");
  // The stun array supplies only enabled and listen, so public_endpoint stays absent.
  EXPECT_FALSE(parts->direct.stun.public_endpoint);
  ASSERT_EQ(parts->acl.size(), 1u);
  // Positional ACL order is from, to, via, protocol.
  EXPECT_EQ(parts->acl[0], (MeshAclRule{{"a"}, {"b"}, "gw", {"tcp"}}));

  // A one-element join token array needs only the token. The other fields default as in the table
  // form.
  auto tokens = read_mesh("[mesh.control]\nlisten = \"c\"\njoin_tokens = [[\"only\"]]\n");
  ASSERT_TRUE(tokens) << tokens.error().message;
  EXPECT_EQ(tokens->control->join_tokens.at(0), (MeshJoinToken{"only", false, std::nullopt, 0, {}}));
}

// Each case gives the document, the exact error message and the dotted key path of the value at
// fault; some cases add a fourth string. Paths into array-of-tables entries carry no index, as in
// mesh.control.join_tokens.max_uses. Integer range checks follow the field width: 70000 and -1
// exceed u16, and 4294967296, which is 2^32, is one past the u32 maximum.
TEST(MeshRead, RefusesWithTheFirstFaultAndItsKeyPath) {
  // In positional forms, the reported length is the index of the first required element that is
  // absent, not the array's real length. mesh = [true, "n", []] and mesh = [] both report 15, the
  // index of control, and a 16-element mesh reports 16, the index of relay. Likewise, control
  // reports 3 for tls, relay reports 2 for public_endpoint and 7 for tls, ACL rules report 1 for
  // to and 3 for protocol, and join tokens report 0 for token.
  std::vector<ErrorCase> cases = {
      // mesh
      {doc("mesh = \"x\"\n"), "invalid type: string \"x\", expected struct MeshConfig", "mesh"},
      {doc("[mesh]\nauto_routes = true\n"), std::string("unknown field `auto_routes`, expected ").append(kMeshKeys),
       "mesh", "auto_routes"},
      {doc("[mesh]\nroles = \"edge\"\n"), "invalid type: string \"edge\", expected a sequence", "mesh.roles",
       "\"edge\""},
      {doc("[mesh]\njoin = [1]\n"), "invalid type: integer `1`, expected a string", "mesh.join", "1"},
      {doc("[mesh]\nenabled = \"true\"\n"), "invalid type: string \"true\", expected a boolean", "mesh.enabled"},
      {doc("[mesh]\ngroups = 1\n"), "invalid type: integer `1`, expected a map", "mesh.groups"},
      {doc("[mesh.groups]\nops = \"a\"\n"), "invalid type: string \"a\", expected a sequence", "mesh.groups.ops"},
      {doc("[mesh.acl]\nfrom = []\n"), "invalid type: map, expected a sequence", "mesh.acl", "[mesh.acl]"},
      {doc("mesh = [true, \"n\", []]\n"), "invalid length 15, expected struct MeshConfig with 22 elements", "mesh"},
      {doc("mesh = []\n"), "invalid length 15, expected struct MeshConfig with 22 elements", "mesh"},
      {doc("mesh = [false, \"\", [], [], \"\", \"\", \"\", \"\", \"\", \"\", true, [], [], [], {}, [\"c\", \"s\", [], "
           "[\"a\", \"b\"]]]\n"),
       "invalid length 16, expected struct MeshConfig with 22 elements", "mesh"},
      // wireguard
      {doc("[mesh.wireguard]\nmtu = 70000\n"), "invalid value: integer `70000`, expected u16", "mesh.wireguard.mtu"},
      {doc("[mesh.wireguard]\nmtu = -1\n"), "invalid value: integer `-1`, expected u16", "mesh.wireguard.mtu"},
      {doc("[mesh.wireguard]\nmax_peer_tunnels = 4294967296\n"), "invalid value: integer `4294967296`, expected u32",
       "mesh.wireguard.max_peer_tunnels"},
      {doc("[mesh.wireguard]\nmtus = 1\n"), "unknown field `mtus`, expected `mtu` or `max_peer_tunnels`",
       "mesh.wireguard"},
      {doc("[mesh]\nwireguard = true\n"), "invalid type: boolean `true`, expected struct MeshWireGuardConfig",
       "mesh.wireguard"},
      // control, relay, tls
      {doc("[mesh.control]\nstate-path = \"x\"\n"),
       "unknown field `state-path`, expected one of `listen`, `state_path`, `join_tokens`, `tls`", "mesh.control"},
      {doc("[mesh.control]\nListen = \"x\"\n"),
       "unknown field `Listen`, expected one of `listen`, `state_path`, `join_tokens`, `tls`", "mesh.control"},
      {doc("[mesh.control]\nstate_path = \"x\"\n"), "missing field `listen`", "mesh.control", "[mesh.control]"},
      {doc("[mesh.control.join_tokens]\ntoken = \"t\"\n"), "invalid type: map, expected a sequence",
       "mesh.control.join_tokens"},
      {doc("[mesh]\ncontrol = [\"0.0.0.0:1\"]\n"),
       "invalid length 3, expected struct MeshControlConfig with 4 elements", "mesh.control"},
      {doc("[mesh]\ncontrol = []\n"), "invalid length 0, expected struct MeshControlConfig with 4 elements",
       "mesh.control"},
      {doc("[mesh]\ncontrol = 1\n"), "invalid type: integer `1`, expected struct MeshControlConfig", "mesh.control"},
      {doc("[mesh.relay]\nid = \"r\"\n"), "missing field `listen`", "mesh.relay"},
      {doc("[mesh.relay]\nlisten = \"l\"\n"), "missing field `public_endpoint`", "mesh.relay"},
      {doc("[mesh.relay]\nport = 1\n"), std::string("unknown field `port`, expected ").append(kRelayKeys),
       "mesh.relay"},
      {doc("[mesh]\nrelay = []\n"), "invalid length 0, expected struct MeshRelayConfig with 8 elements",
       "mesh.relay"},
      {doc("[mesh]\nrelay = [\"l\"]\n"), "invalid length 2, expected struct MeshRelayConfig with 8 elements",
       "mesh.relay"},
      {doc("[mesh]\nrelay = [\"l\", \"i\", \"p\"]\n"),
       "invalid length 7, expected struct MeshRelayConfig with 8 elements", "mesh.relay"},
      {doc("[mesh.relay]\nlisten = \"l\"\npublic_endpoint = \"p\"\nmax_conns_per_node = -1\n"),
       "invalid value: integer `-1`, expected u32", "mesh.relay.max_conns_per_node"},
      {doc("[mesh.relay]\nlisten = \"l\"\npublic_endpoint = \"p\"\nidle_timeout_secs = 4294967296\n"),
       "invalid value: integer `4294967296`, expected u32", "mesh.relay.idle_timeout_secs"},
      {doc("[mesh.relay]\nlisten = \"l\"\npublic_endpoint = \"p\"\ndata_queue_overflow_policy = \"Drop_Oldest\"\n"),
       "unknown variant `Drop_Oldest`, expected `drop_oldest` or `drop_newest`",
       "mesh.relay.data_queue_overflow_policy"},
      {doc("[mesh.relay]\nlisten = \"l\"\npublic_endpoint = \"p\"\ndata_queue_overflow_policy = \"drop-oldest\"\n"),
       "unknown variant `drop-oldest`, expected `drop_oldest` or `drop_newest`",
       "mesh.relay.data_queue_overflow_policy"},
      {doc("[mesh.relay]\nlisten = \"l\"\npublic_endpoint = \"p\"\ndata_queue_overflow_policy = 1\n"),
       "wanted string or table", "mesh.relay.data_queue_overflow_policy"},
      {doc("[mesh.relay]\nlisten = 1\n"), "invalid type: integer `1`, expected a string", "mesh.relay.listen"},
      {doc("[mesh.relay.tls]\n"), "missing field `cert_path`", "mesh.relay.tls"},
      {doc("[mesh.control]\nlisten = \"c\"\ntls = [\"cert\"]\n"),
       "invalid length 1, expected struct MeshTlsConfig with 2 elements", "mesh.control.tls"},
      {doc("[mesh.control.tls]\ncert_path = \"c\"\nkey = \"k\"\n"),
       "unknown field `key`, expected `cert_path` or `key_path`", "mesh.control.tls"},
      // join tokens
      {doc("[[mesh.control.join_tokens]]\ntoken = \"t\"\nmax_uses = -1\n"), "invalid value: integer `-1`, expected u32",
       "mesh.control.join_tokens.max_uses"},
      {doc("[[mesh.control.join_tokens]]\ntoken = \"t\"\nmax_uses = 4294967296\n"),
       "invalid value: integer `4294967296`, expected u32", "mesh.control.join_tokens.max_uses"},
      {doc("[[mesh.control.join_tokens]]\ntoken = \"t\"\nexpires_at_unix_seconds = -1\n"),
       "invalid value: integer `-1`, expected u64", "mesh.control.join_tokens.expires_at_unix_seconds"},
      {doc("[[mesh.control.join_tokens]]\ntoken = \"t\"\nbind_roles = \"edge\"\n"),
       "invalid type: string \"edge\", expected a sequence", "mesh.control.join_tokens.bind_roles"},
      {doc("[[mesh.control.join_tokens]]\ntoken = \"t\"\nroles = []\n"),
       std::string("unknown field `roles`, expected ").append(kJoinTokenKeys), "mesh.control.join_tokens"},
      {doc("[[mesh.control.join_tokens]]\nmax_use = 1\n"),
       std::string("unknown field `max_use`, expected ").append(kJoinTokenKeys), "mesh.control.join_tokens"},
      {doc("[[mesh.control.join_tokens]]\nreusable = true\n"), "missing field `token`", "mesh.control.join_tokens"},
      {doc("[[mesh.control.join_tokens]]\ntoken = 5\n"), "invalid type: integer `5`, expected a string",
       "mesh.control.join_tokens.token"},
      {doc("[mesh.control]\nlisten = \"c\"\njoin_tokens = [{ token = \"a\" }, \"b\"]\n"),
       "invalid type: string \"b\", expected struct MeshJoinToken", "mesh.control.join_tokens", "\"b\""},
      {doc("[mesh.control]\nlisten = \"c\"\njoin_tokens = [1979-05-27]\n"),
       std::string("unknown field `$__toml_private_datetime`, expected ").append(kJoinTokenKeys),
       "mesh.control.join_tokens"},
      {doc("[mesh.control]\nlisten = \"c\"\njoin_tokens = [[]]\n"),
       "invalid length 0, expected struct MeshJoinToken with 5 elements", "mesh.control.join_tokens"},
      // ACL rules
      {doc("[[mesh.acl]]\nfrom = [\"a\"]\n"), "missing field `to`", "mesh.acl"},
      {doc("[[mesh.acl]]\nvia = \"x\"\n"), "missing field `from`", "mesh.acl"},
      {doc("[[mesh.acl]]\nfrom = []\nto = []\nprotocol = \"tcp\"\n"), "invalid type: string \"tcp\", expected a sequence",
       "mesh.acl.protocol"},
      {doc("[[mesh.acl]]\nfrom = []\nsrc = []\n"), "unknown field `src`, expected one of `from`, `to`, `via`, `protocol`",
       "mesh.acl"},
      {doc("[mesh]\nacl = [[[\"a\"], [\"b\"]]]\n"), "invalid length 3, expected struct MeshAclRule with 4 elements",
       "mesh.acl"},
      {doc("[mesh]\nacl = [[[\"a\"]]]\n"), "invalid length 1, expected struct MeshAclRule with 4 elements",
       "mesh.acl"},
      {doc("[mesh]\nacl = [5]\n"), "invalid type: integer `5`, expected struct MeshAclRule", "mesh.acl"},
      // direct and STUN
      {doc("[mesh.direct]\nkeep_discovery_warm = \"yes\"\n"), "invalid type: string \"yes\", expected a boolean",
       "mesh.direct.keep_discovery_warm"},
      {doc("[mesh.direct]\nkeep-discovery-warm = true\n"),
       "unknown field `keep-discovery-warm`, expected `keep_discovery_warm` or `stun`", "mesh.direct"},
      {doc("[mesh.direct.stun]\nlisten = 3478\n"), "invalid type: integer `3478`, expected a string",
       "mesh.direct.stun.listen"},
      {doc("[mesh.direct.stun]\nport = 3478\n"),
       "unknown field `port`, expected one of `enabled`, `listen`, `public_endpoint`", "mesh.direct.stun"},
      {doc("[mesh.direct]\nstun = \"x\"\n"), "invalid type: string \"x\", expected struct MeshDirectStunConfig",
       "mesh.direct.stun"},
      {doc("[mesh]\ndirect = 1\n"), "invalid type: integer `1`, expected struct MeshDirectConfig", "mesh.direct"},
      // UDP sidecar pacing
      {doc("[mesh.relay_udp_sidecar_pacing]\ntarget_bps = -1\n"), "invalid value: integer `-1`, expected u64",
       "mesh.relay_udp_sidecar_pacing.target_bps"},
      {doc("[mesh.relay_udp_sidecar_pacing]\nmode = \"Bandwidth\"\n"),
       "unknown variant `Bandwidth`, expected one of `legacy`, `bandwidth`, `unlimited`",
       "mesh.relay_udp_sidecar_pacing.mode"},
      {doc("[mesh.relay_udp_sidecar_pacing]\nmode = 1\n"), "wanted string or table",
       "mesh.relay_udp_sidecar_pacing.mode"},
      {doc("[mesh.relay_udp_sidecar_pacing]\ntarget-bps = 1\n"),
       "unknown field `target-bps`, expected one of `mode`, `target_bps`, `burst_bytes`",
       "mesh.relay_udp_sidecar_pacing"},
      {doc("[mesh.relay_udp_sidecar_pacing]\ntarget_bps = 1.5\n"), "invalid type: floating point `1.5`, expected u64",
       "mesh.relay_udp_sidecar_pacing.target_bps"},
      {doc("[mesh]\nrelay_udp_sidecar_pacing = \"legacy\"\n"),
       "invalid type: string \"legacy\", expected struct MeshRelayUdpSidecarPacingConfig",
       "mesh.relay_udp_sidecar_pacing"},
  };
  // Every document is read through visit_config_table and its error is compared with the case. Key
  // names are case sensitive, and hyphenated spellings are not aliases. Enum variants must be
  // lower snake case, and a value that is neither string nor table where an enum goes fails with
  // "wanted string or table". A date inside join_tokens fails as an unknown private datetime field
  // rather than as a type error.
  expect_errors(cases, [](const formats::Value& top) { return visit_config_table(top); });
}

// The largest value a TOML integer can hold, 9223372036854775807 (2^63 − 1), must reach target_bps
// unchanged. This is checked for both the string mode and the table mode whose variant value is an
// empty array.
TEST(MeshRead, SidecarPacingAcceptsBothModeFormsAndLargeValues) {
  for (std::string_view form : {"mode = \"bandwidth\"", "mode = { bandwidth = [] }"}) {
    // Labels any failure with the mode form under test, since both iterations run the same
    // assertions.
    SCOPED_TRACE(form);
    auto r = read_mesh("[mesh.relay_udp_sidecar_pacing]\n" + std::string(form) +
                       "\ntarget_bps = 9223372036854775807\n");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->relay_udp_sidecar_pacing.mode, RelayUdpSidecarPacingMode::Bandwidth);
    EXPECT_EQ(r->relay_udp_sidecar_pacing.target_bps, 9223372036854775807u);
  }
}

}  // namespace
}  // namespace trovane::config
