/*
 * Checks the text renderers that turn admin API JSON answers into the mesh status report, the node
 * and peer tables, join token lines and convergence lines, along with their small formatting
 * helpers. Each renderer takes the raw envelope text and refuses a body that is not JSON or whose
 * ok is not true. The data member is read leniently: a missing or mistyped field prints a
 * placeholder or drops its line instead of failing. Listings take the current Unix time as a
 * parameter, so kNow fixes every age. Golden strings pin the exact spacing and line order.
 */
#include <gtest/gtest.h>

#include "cli/mesh_commands/reports/json_text.hpp"
#include "cli/mesh_commands/reports/listings.hpp"
#include "cli/mesh_commands/reports/status_report.hpp"
#include "formats/json/parser.hpp"

namespace trovane::cli::mesh_commands::reports {
namespace {

// Wraps a data JSON fragment in a successful envelope, the form every renderer expects.
std::string envelope(std::string_view data) { return std::string(R"({"ok":true,"data":)") + std::string(data) + "}"; }

std::string status_text(std::string_view data) {
  // On a rendering failure this records the error and returns an empty string, so the caller's
  // later substring checks also fail.
  auto text = render_mesh_status(envelope(data));
  EXPECT_TRUE(text.has_value()) << text.error();
  return text.value_or("");
}

// Splits newline-terminated text into lines without their '\n'. The final newline adds no empty
// element, so the eight-line report gives exactly eight.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// What a control-and-relay server answers today, with one warning of each kind.
constexpr std::string_view kServerStatus =
    R"({"status_schema_version":1,"enabled":true,"roles":["control","relay"],"role_mode":"control_relay",)"
    R"("node_name":"hub","configured_node_name":"old-hub","node_id_short":"aaaa1111","mesh_ip":"10.0.0.1",)"
    R"("domain":"mesh.test","peer_count":2,"ready":false,"ready_reason":["control_store_not_open"],)"
    R"("warnings":[{"code":"mesh.security.acl_default_allow","severity":"info","message":"i"},)"
    R"({"code":"mesh.control.store_not_open","severity":"error","message":"store closed","suggested_action":"restart"},)"
    R"({"code":"w","severity":"warn","message":"m","suggested_action":""}],)"
    R"("component_readiness":{"control_store_open":false,"control_hub_available":true,"relay_hub_available":true},)"
    R"("control":{"store_open":false,"hub_available":true,"node_count":5,"enabled_node_count":3,"session_count":1,)"
    R"("peer_map_epoch":2,"acl_policy_epoch":1,"snapshot_batch_id":2},)"
    R"("relay":{"hub_available":true,"session_count":4},)"
    R"("security":{"disabled_node_count":0,"acl_group_count":1,"acl_rule_count":2,"acl":{"mode":"default_allow",)"
    R"("applied":true},"trust":{"control_trust_mode":"pin","control_cert_pin_configured":true,)"
    R"("relay_cert_pin_configured":false}}})";

// The info-level warning is not shown, so the count reads 2, and a warning with an empty suggested
// action gets no Action line. nodes=3/5 is enabled nodes over all nodes. Because the configured
// name differs from the node name, it is flagged as stale with a hint.
TEST(MeshStatusReport, GoldenServerReport) {
  EXPECT_EQ(status_text(kServerStatus),
            "Overview\n"
            "  State: enabled\n"
            "  Node: hub (aaaa1111)\n"
            "  Configured name: old-hub (stale; run `trovane mesh sync-node-name`, then restart)\n"
            "  Roles: control,relay\n"
            "  Role mode: control_relay\n"
            "  Domain: mesh.test\n"
            "  Mesh IP: 10.0.0.1\n"
            "  Peers: 2\n"
            "  Ready: false\n"
            "  Ready reason: control_store_not_open\n"
            "\n"
            "Readiness\n"
            "  Server: control-store=false control-hub=true relay-hub=true\n"
            "\n"
            "Control\n"
            "  Server: store=false hub=true sessions=1 nodes=3/5\n"
            "  Server epochs: peer-map=2 acl=1 batch=2\n"
            "\n"
            "Relay\n"
            "  Hub: sessions=4\n"
            "\n"
            "Security\n"
            "  ACL: mode=default_allow applied=true groups=1 rules=2\n"
            "  Trust: mode=pin control-pin=true relay-pin=false\n"
            "  Disabled nodes: 0\n"
            "\n"
            "Warnings (2)\n"
            "  [error] mesh.control.store_not_open: store closed\n"
            "    Action: restart\n"
            "  [warn] w: m\n");
}

// No overview fields are given, so the overview falls back to its defaults. Null or missing
// booleans print unknown and missing numbers print "-", but in the control Server line a missing
// hub reads false. A relay client given as a string is read as if empty. Only nonzero fallback
// counts appear, in name order, and other is not shown despite its 9. routes-accepted counts
// objects whose accepted is true over all entries, non-objects included, giving 1/3. The client
// error prints raw, newline and all.
TEST(MeshStatusReport, ClientAndDataPlaneSectionsOfOtherBuilds) {
  EXPECT_EQ(status_text(R"({"component_readiness":{"control_connected":null},)"
                        R"("control":{"store_open":true,"client":{"state":"connected","last_error":"x\ny"}},)"
                        R"("relay":{"client":"gone"},)"
                        R"("direct_path":{"enabled":true,"peers_by_state":{"probing":2},)"
                        R"("fallback_counts":{"route_conflict":2,"probe_timeout":1,"recv_timeout":0,"other":9},)"
                        R"("bypass":{},"stun":null},)"
                        R"("packet_plane":{"flow_table_entries":1,"flow_table_capacity":8},)"
                        R"("gateway":{"enabled":true,"routes_accepted_by_control":[{"accepted":true},{"accepted":false},"x"]}})"),
            "Overview\n  State: disabled\n  Node: <unknown> (<unknown>)\n  Roles: -\n  Role mode: unknown\n"
            "  Domain: <unknown>\n  Peers: 0\n  Ready: false\n"
            "\nReadiness\n"
            "  Server: control-store=unknown control-hub=unknown relay-hub=unknown\n"
            "  Edge control: connected=unknown peer-map=unknown acl=unknown relay=unknown\n"
            "  Edge data plane: packet-plane=unknown tun-writer=unknown routes=unknown\n"
            "  Edge direct: manager=unknown socket=unknown\n"
            "\nControl\n"
            "  Server: store=true hub=false sessions=- nodes=-\n"
            "  Server epochs: peer-map=- acl=- batch=-\n"
            "  Client: state=connected endpoint=-\n"
            "  Client epochs: peer-map=- acl=- retry-ms=-\n"
            "  Error: x\ny\n"
            "\nRelay\n"
            "  Client: state=- relay=- endpoint=-\n"
            "  Protocol: envelope=- retry-ms=-\n"
            "\nDirect\n"
            "  Path: enabled=true manager=unknown socket=unknown\n"
            "  Peers: verified=0 probing=2 suspect=0 relay-only=0\n"
            "  Fallbacks: probe_timeout=1 route_conflict=2\n"
            "  Bypass: status=- required=unknown configured=unknown full-vpn=unknown protect=unknown\n"
            "  STUN: configured=unknown observer=unknown reason=-\n"
            "\nData plane\n"
            "  Packet plane: running=unknown tun-writer=unknown peers=- flows=1/8\n"
            "  Packet drops: total=- last=-\n"
            "  Gateway: auto-route=unknown nat-expected=unknown routes-accepted=1/3\n");
}

// Data that is empty, absent, null or an array is read as an empty object. With no mesh_ip the
// Mesh IP line is left out, which leaves eight lines.
TEST(MeshStatusReport, EmptyOrMistypedDataGivesTheEightOverviewLines) {
  const std::string eight =
      "Overview\n  State: disabled\n  Node: <unknown> (<unknown>)\n  Roles: -\n  Role mode: unknown\n"
      "  Domain: <unknown>\n  Peers: 0\n  Ready: false\n";
  for (std::string_view body : {R"({"ok":true,"data":{}})", R"({"ok":true})", R"({"ok":true,"data":null})",
                                R"({"ok":true,"data":[1]})"}) {
    SCOPED_TRACE(std::string(body));
    auto text = render_mesh_status(body);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, eight);
    EXPECT_EQ(lines_of(*text).size(), 8u);
  }
}

// Sections appear only when they have something to show. Control with just a client has no Server
// line. A lone node_count prints nodes=5, but a lone enabled count gives "-". Relay with only hub
// false, and a gateway that is not enabled, drop their sections. A string direct_path still prints
// zeroed peers, and all-zero fallbacks drop that line. Warnings with no lowercase warn or error
// severity drop the Warnings section. An error with no code or message still prints.
TEST(MeshStatusReport, LenientValuesPerLine) {
  struct Case {
    std::string_view data;
    std::string_view line;  // expected line ("" with absent set: the line must be missing)
    std::string_view absent = {};
  };
  // Only the boolean true enables, so the string "true" reads as disabled. A configured name equal
  // to the node name, or equal to <unknown>, shows no line. Non-string roles are skipped, and when
  // none remain the line is empty rather than "-". Peers must be a non-negative integer that fits
  // in 64 bits: -3, 2.5, "7" and 2^64 all give 0, while 2^64-1 prints as given. A ready reason of
  // just "-" drops the line.
  const Case cases[] = {
      {R"({"enabled":"true"})", "  State: disabled"},
      {R"({"node_name":"n","configured_node_name":"n"})", "", "  Configured name:"},
      {R"({"configured_node_name":"n1"})", "  Configured name: n1 (stale; run `trovane mesh sync-node-name`, then restart)"},
      {R"({"configured_node_name":"<unknown>"})", "", "  Configured name:"},
      {R"({"roles":["edge",5,"relay"]})", "  Roles: edge,relay"},
      {R"({"roles":[1,2]})", "  Roles: "},
      {R"({"peer_count":-3})", "  Peers: 0"},
      {R"({"peer_count":2.5})", "  Peers: 0"},
      {R"({"peer_count":"7"})", "  Peers: 0"},
      {R"({"peer_count":18446744073709551615})", "  Peers: 18446744073709551615"},
      {R"({"peer_count":18446744073709551616})", "  Peers: 0"},
      {R"({"ready_reason":["-"]})", "", "  Ready reason"},
      {R"({"ready_reason":["a","b"]})", "  Ready reason: a,b"},
      {R"({"control":{"client":{}}})", "  Client: state=- endpoint=-", "  Server:"},
      {R"({"control":{"node_count":5}})", "  Server: store=false hub=false sessions=- nodes=5"},
      {R"({"control":{"enabled_node_count":3}})", "  Server: store=false hub=false sessions=- nodes=-"},
      {R"({"relay":{"hub_available":false}})", "", "Relay"},
      {R"({"direct_path":"x"})", "  Peers: verified=0 probing=0 suspect=0 relay-only=0", "  Fallbacks"},
      {R"({"direct_path":{"fallback_counts":{"probe_timeout":0}}})", "", "  Fallbacks"},
      {R"({"gateway":{"enabled":false}})", "", "Data plane"},
      {R"({"gateway":{"enabled":true}})", "  Gateway: auto-route=unknown nat-expected=unknown routes-accepted=-"},
      {R"({"gateway":{"enabled":true,"routes_accepted_by_control":[]}})",
       "  Gateway: auto-route=unknown nat-expected=unknown routes-accepted=0/0"},
      {R"({"warnings":[{"severity":"WARN"},{"severity":"info"},"error"]})", "", "Warnings"},
      {R"({"warnings":[{"severity":"error"}]})", "  [error] : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.data));
    const std::string text = status_text(c.data);
    if (!c.line.empty()) {
      // Wrapping the expected line in newlines forces a whole-line match, so no expected line here
      // can be the first one, Overview.
      EXPECT_NE(text.find("\n" + std::string(c.line) + "\n"), std::string::npos) << text;
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
    }
  }
}

// ok set to false gives a fixed message, while unparsable text gives this prefix followed by the
// parser's own message.
TEST(MeshStatusReport, EnvelopeErrorsAreReturnedUnchanged) {
  EXPECT_EQ(render_mesh_status(R"({"ok":false})").error(), "Admin response was not successful");
  EXPECT_TRUE(render_mesh_status("nope").error().starts_with("Admin response is not valid JSON: "));
}

// A fixed current time in Unix seconds makes every age exact; a last seen of 1699999990, for
// example, is 10 seconds ago.
constexpr std::uint64_t kNow = 1'700'000'000;

TEST(MeshListings, NodeTableSortsMeshIpsNumericallyAndKeepsAnswerOrderForTies) {
  auto text = render_mesh_nodes(envelope(
                                    R"({"nodes":[)"
                                    R"({"mesh_ip":"10.0.0.10","node_id_short":"a","node_name":"n10","roles":["edge","gateway"],"capabilities":[],"last_seen_unix":1699999990,"online":true},)"
                                    R"({"mesh_ip":"10.0.0.9","node_id_short":"b","node_id":"bbbb","node_name":"n9","roles":[" gateway "],"last_seen_unix":1700000100,"online":false},)"
                                    R"({"node_id_short":"c","node_name":"none","roles":[],"capabilities":["x",1],"disabled":true},)"
                                    R"({"mesh_ip":"010.0.0.1","roles":[1],"capabilities":["a","b"],"last_seen_unix":0},)"
                                    R"({"mesh_ip":"2.0.0.1","node_name":"first","last_seen_unix":1699913600},)"
                                    R"({"mesh_ip":"10.0.0.9","node_id_short":"b2","node_name":"n9-again","last_seen_unix":-5},)"
                                    R"(7]})"),
                                kNow);
  ASSERT_TRUE(text.has_value()) << text.error();
  // Each column is padded to its widest cell plus two spaces, and the last is not padded. The full
  // node_id wins over the short one. Gateway shows as subnet even with surrounding spaces.
  // Non-string roles print blank, but an empty or missing list prints "-". 1699913600 is 86400
  // seconds back, giving 1d; a future time gives 0s; zero, negative or missing times give "-".
  // Disabled overrides online, and a missing online reads unknown. A non-string capability makes
  // the column <unknown>, while an empty list gives "-".
  EXPECT_EQ(*text,
            "MESH-IP    NODE-ID    NODE-NAME  ROLES        LAST-SEEN  STATE     CAPABILITIES\n"
            "2.0.0.1    <unknown>  first      -            1d         unknown   <unknown>\n"
            "10.0.0.9   bbbb       n9         subnet       0s         offline   <unknown>\n"
            "10.0.0.9   b2         n9-again   -            -          unknown   <unknown>\n"
            "10.0.0.10  a          n10        edge,subnet  10s        online    -\n"
            "-          c          none       -            -          disabled  <unknown>\n"
            "-          <unknown>  <unknown>  -            -          unknown   <unknown>\n"
            "010.0.0.1  <unknown>  <unknown>               -          unknown   a,b\n");
}

TEST(MeshListings, NodeListErrorsAndEmptyList) {
  // Only an empty array gives the message; an object in its place, or null data, is refused.
  EXPECT_EQ(render_mesh_nodes(envelope(R"({"nodes":[]})"), kNow), "No mesh nodes.\n");
  EXPECT_EQ(render_mesh_nodes(envelope(R"({"nodes":{}})"), kNow).error(), "Admin response missing data.nodes");
  EXPECT_EQ(render_mesh_nodes(envelope("null"), kNow).error(), "Admin response missing data.nodes");
  // Before the epoch every age is 0.
  auto text = render_mesh_nodes(envelope(R"({"nodes":[{"mesh_ip":"1.1.1.1","last_seen_unix":5}]})"), std::nullopt);
  EXPECT_NE(text->find(" 0s "), std::string::npos) << *text;
}

// The status answer picks the own node by node_id_short and puts its row first, with state this
// and "-" for last seen even though the list gives one. The remaining rows sort by mesh IP. In
// this table a missing online reads active rather than unknown, and a missing node id is blank
// rather than <unknown>. 1700000000 minus 1699999880 is 120 seconds, which prints as 2m.
TEST(MeshListings, GoldenPeerTableWithThisNodeFirstAndAdvertisedRoutes) {
  const std::string status = envelope(R"({"node_id_short":"hub1","node_name":"hub","mesh_ip":"10.0.0.99"})");
  auto text = render_peer_table(status,
                                envelope(R"({"nodes":[)"
                                         R"({"mesh_ip":"10.0.0.2","node_id_short":"e2","node_name":"gw","roles":["edge","gateway"],"capabilities":["relay"],"last_seen_unix":1699999880,"advertised_routes":["192.168.1.0/24",3,"10.9.0.0/16"]},)"
                                         R"({"mesh_ip":"10.0.0.99","node_id_short":"hub1","node_name":"hub","roles":["control"],"last_seen_unix":1699999999,"online":true},)"
                                         R"({"mesh_ip":"10.0.0.1","node_name":"old","online":false,"advertised_routes":[]}]})"),
                                kNow);
  ASSERT_TRUE(text.has_value()) << text.error();
  // Each string route gets its own line under its node's name; non-strings and empty lists add
  // nothing.
  EXPECT_EQ(*text,
            "\nPeers\n"
            "MESH-IP    NODE-ID  NODE-NAME  ROLES        LAST-SEEN  STATE    CAPABILITIES\n"
            "10.0.0.99  hub1     hub        control      -          this     <unknown>\n"
            "10.0.0.1            old        -            -          offline  <unknown>\n"
            "10.0.0.2   e2       gw         edge,subnet  2m         active   relay\n"
            "\nAdvertised subnet routes:\n"
            "  gw: 192.168.1.0/24\n"
            "  gw: 10.9.0.0/16\n");
}

TEST(MeshListings, PeerTableOwnRowCases) {
  struct Case {
    std::string_view status;
    std::string_view nodes;
    std::string expected;
  };
  // An own node absent from the list gets a row built from the status answer alone, roles
  // included. An empty node_id_short means no own row, and an empty list then prints (none). With
  // no id and no usable entry, a non-object entry still prints a placeholder row marked active.
  const Case cases[] = {
      {R"({"node_id_short":"me","node_name":"hub","roles":["relay"]})", R"([])",
       "\nPeers\nMESH-IP  NODE-ID  NODE-NAME  ROLES  LAST-SEEN  STATE  CAPABILITIES\n"
       "-        me       hub        relay  -          this   <unknown>\n"},
      {R"({"node_id_short":""})", R"([])", "\nPeers\n  (none)\n"},
      {R"({})", R"([7])",
       "\nPeers\nMESH-IP  NODE-ID  NODE-NAME  ROLES  LAST-SEEN  STATE   CAPABILITIES\n"
       "-                 -          -      -          active  <unknown>\n"},
      // A disabled own node keeps its place by mesh IP and gets no extra row.
      {R"({"node_id_short":"me"})",
       R"([{"mesh_ip":"10.0.0.9","node_id_short":"me","disabled":true},{"mesh_ip":"10.0.0.1","node_id_short":"x"}])",
       "\nPeers\nMESH-IP   NODE-ID  NODE-NAME  ROLES  LAST-SEEN  STATE     CAPABILITIES\n"
       "10.0.0.1  x        -          -      -          active    <unknown>\n"
       "10.0.0.9  me       -          -      -          disabled  <unknown>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + std::string(c.nodes));
    auto text = render_peer_table(envelope(c.status), envelope(R"({"nodes":)" + std::string(c.nodes) + "}"), kNow);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.expected);
  }
  // Missing nodes is refused even when the status answer is fine. With both bodies broken the
  // error reports invalid JSON, and 34 is the length of that prefix.
  EXPECT_EQ(render_peer_table(envelope("{}"), envelope("{}"), kNow).error(), "Admin response missing data.nodes");
  EXPECT_EQ(render_peer_table("x", R"({"ok":true})", kNow).error().substr(0, 34), "Admin response is not valid JSON: ");
}

TEST(MeshListings, TokenLines) {
  // Only an empty array gives the message; null tokens is refused.
  EXPECT_EQ(render_join_tokens(envelope(R"({"tokens":[]})")), "No dynamic join tokens.\n");
  EXPECT_EQ(render_join_tokens(envelope(R"({"tokens":null})")).error(), "Admin response missing data.tokens");
  // revoked is true when the revocation time is a number and false when it is null, and a null
  // max_uses prints unlimited. Roles keep gateway here, unlike in the tables. A non-object entry
  // prints the same defaults as an entry whose fields are all null.
  EXPECT_EQ(render_join_tokens(envelope(
                R"({"tokens":[{"token_id":"jc_a","label":"office","roles":["edge","gateway"],"use_count":1,"max_uses":3,)"
                R"("revoked_at_unix_seconds":1700000000},{"label":null,"max_uses":null,"revoked_at_unix_seconds":null},3]})")),
            "jc_a  label=office  roles=edge,gateway  uses=1/3  revoked=true\n"
            "<unknown>  label=-  roles=-  uses=0/unlimited  revoked=false\n"
            "<unknown>  label=-  roles=-  uses=0/unlimited  revoked=false\n");
}

// render_convergence takes parsed data, not envelope text. control_converged must be a real
// boolean and relay_convergence a string; otherwise the first member that fails, control first, is
// named.
TEST(MeshListings, ConvergenceNeedsBothMembers) {
  struct Case {
    std::string_view data;
    std::string_view result;
    bool ok;
  };
  const Case cases[] = {
      {R"({"control_converged":false,"relay_convergence":"bounded_delay"})",
       "control_converged: false\nrelay_convergence: bounded_delay\n", true},
      {R"({"control_converged":"true"})", "Admin response missing data.control_converged", false},
      {R"({"control_converged":true,"relay_convergence":1})", "Admin response missing data.relay_convergence", false},
  };
  for (const auto& c : cases) {
    auto value = formats::json::parse(c.data);
    ASSERT_TRUE(value.has_value());
    auto text = render_convergence(*value);
    EXPECT_EQ(text.has_value(), c.ok);
    EXPECT_EQ(text.has_value() ? *text : text.error(), c.result);
  }
}

TEST(MeshListings, AgesStemsAndRoleTexts) {
  // Ages truncate to the largest whole unit, so 59 stays 59s, 3599 gives 59m, 86399 gives 23h and
  // 172800 gives 2d.
  const std::pair<std::uint64_t, std::string_view> ages[] = {{0, "0s"},     {59, "59s"},  {60, "1m"},
                                                             {3599, "59m"}, {3600, "1h"}, {86399, "23h"},
                                                             {86400, "1d"}, {172800, "2d"}};
  for (const auto& [seconds, text] : ages) EXPECT_EQ(format_age(seconds), text) << seconds;
  // A space or # inside the label each become one underscore, so "VPN #2" yields VPN__2. Unwanted
  // characters at the ends are dropped, and if nothing is left the stem is join.
  const std::pair<std::string_view, std::string_view> stems[] = {
      {"Office VPN #2", "Office_VPN__2"}, {"--x--", "x"}, {"é-x", "x"}, {"!!!", "join"}, {"", "join"}, {"a\xFF", "a"}};
  for (const auto& [label, stem] : stems) EXPECT_EQ(join_code_file_stem(label), stem) << label;
  // Entries are trimmed, gateway becomes subnet and empty entries stay, so the comma count is
  // kept; empty text stays empty.
  EXPECT_EQ(roles_display_text("edge, gateway ,,"), "edge,subnet,,");
  EXPECT_EQ(roles_display_text(""), "");
  EXPECT_TRUE(mesh_ip_less("255.255.255.255", "-"));
  EXPECT_FALSE(mesh_ip_less("1.2.3.4 ", "1.2.3.5"));
}

}  // namespace
}  // namespace trovane::cli::mesh_commands::reports
