/*
 * Drives the mesh subcommand parser end to end with argument vectors and checks the typed command
 * each one yields, as well as the refusals. parse_mesh prepends "mesh" and unwraps the MeshCommand
 * alternative, so each test can std::get the subcommand type it expects. parse_mesh_error instead
 * expects no parsed command and exit status 2. The tests cover option defaults, the admin port
 * rule, every init-server and issue-join option, and the nested token and node commands.
 */
#include <gtest/gtest.h>

#include "cli/command_line.hpp"
#include "cli/mesh_commands/mesh_command_tree.hpp"

namespace trovane::cli::mesh_commands {
namespace {

// Prepends "mesh" so each test lists only the words after it, then takes the subcommand out of the
// parsed top-level command variant.
MeshSubcommand parse_mesh(std::vector<std::string> args) {
  args.insert(args.begin(), "mesh");
  ParseOutcome outcome = parse_command_line(args);
  if (!outcome.cli || !outcome.cli->command) {
    ADD_FAILURE() << outcome.err;
    // The failure and the parser's message are already recorded, so this value only lets the
    // helper return.
    return MeshMigrateConfigCommand{};
  }
  // MeshCommand wraps the inner subcommand variant in its command member, so two unwrappings are
  // needed to reach it.
  return std::get<MeshCommand>(*outcome.cli->command).command;
}

ParseOutcome parse_mesh_error(std::vector<std::string> args) {
  args.insert(args.begin(), "mesh");
  ParseOutcome outcome = parse_command_line(args);
  EXPECT_FALSE(outcome.cli.has_value());
  // Every refusal checked through this helper must end with exit status 2, not just any nonzero
  // status.
  EXPECT_EQ(outcome.exit_status, 2);
  return outcome;
}

TEST(MeshCommandLine, AdminApiOptionsHaveDefaults) {
  auto status = std::get<MeshStatusCommand>(parse_mesh({"status"}));
  // With no options the shared admin API block has port 9898, no token, no token file and text
  // output.
  EXPECT_EQ(status.api.admin_port, 9898);
  EXPECT_FALSE(status.api.admin_token.has_value());
  EXPECT_FALSE(status.api.admin_token_file.has_value());
  EXPECT_FALSE(status.api.json);

  // These options fill every field of the shared admin API block, while the nodes-only full flag
  // stays off.
  auto nodes = std::get<MeshNodesCommand>(
      parse_mesh({"nodes", "--admin-port", "9000", "--admin-token", "t", "--admin-token-file", "f", "--json"}));
  EXPECT_EQ(nodes.api.admin_port, 9000);
  EXPECT_EQ(nodes.api.admin_token, std::optional<std::string>("t"));
  EXPECT_EQ(nodes.api.admin_token_file, std::optional<std::filesystem::path>("f"));
  EXPECT_TRUE(nodes.api.json);
  EXPECT_FALSE(nodes.full);
}

// The table calls parse_admin_port_arg directly, and nullopt marks input that must be refused.
TEST(MeshCommandLine, AdminPortAcceptsOnlyOneTo65535) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"1", 1},    {"65535", 65535}, {"+8080", 8080}, {"08080", 8080}, {"0", std::nullopt},
      {"65536", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt},
      {" 80", std::nullopt}, {"++80", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // One leading plus and leading zeros are accepted, so +8080 and 08080 both give 8080. Zero,
    // 65536, empty text, negatives, a leading space, two signs and a number too large for any
    // integer type are all refused with the same message.
    auto port = parse_admin_port_arg(c.text);
    if (c.port) {
      ASSERT_TRUE(port.has_value()) << port.error();
      EXPECT_EQ(*port, *c.port);
    } else {
      ASSERT_FALSE(port.has_value());
      EXPECT_EQ(port.error(), "admin port must be in 1..=65535");
    }
  }
  // Through the full parser, the helper's message is wrapped with the offending value and the
  // option's placeholder, and the subcommand's usage line follows it.
  ParseOutcome refused = parse_mesh_error({"status", "--admin-port", "0"});
  EXPECT_NE(refused.err.find("invalid value '0' for '--admin-port <ADMIN_PORT>': admin port must be in 1..=65535"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("Usage: trovane mesh status"), std::string::npos);
}

TEST(MeshCommandLine, InitServerReadsEveryOption) {
  // Only --public-endpoint is required. The defaults are port 9898, pin trust, "vps1" as both node
  // name and relay id, both flags off, and every optional path or string unset.
  auto init = std::get<MeshInitServerCommand>(parse_mesh({"init-server", "--public-endpoint", "vpn.example.net"}));
  EXPECT_EQ(init.public_endpoint, "vpn.example.net");
  EXPECT_EQ(init.admin_port, 9898);
  EXPECT_EQ(init.trust, TrustMode::Pin);
  EXPECT_EQ(init.node_name, "vps1");
  EXPECT_EQ(init.relay_id, "vps1");
  EXPECT_FALSE(init.force || init.print_fragment);
  EXPECT_FALSE(init.cert || init.key || init.address_pool || init.join_token || init.admin_token_file);

  // Sets each option except --key and --admin-token-file once, with a plain IP address as the
  // endpoint.
  init = std::get<MeshInitServerCommand>(parse_mesh(
      {"init-server", "--public-endpoint", "1.2.3.4", "--trust", "webpki", "--cert", "c.pem", "--node-name", "n1",
       "--relay-id", "r1", "--address-pool", "10.9.0.0/16", "--join-token", "jt", "--force", "--print-fragment"}));
  EXPECT_EQ(init.trust, TrustMode::Webpki);
  EXPECT_EQ(init.cert, std::optional<std::filesystem::path>("c.pem"));
  EXPECT_FALSE(init.key.has_value());  // the body refuses a certificate without a key
  EXPECT_EQ(init.node_name, "n1");
  EXPECT_EQ(init.relay_id, "r1");
  EXPECT_EQ(init.address_pool, std::optional<std::string>("10.9.0.0/16"));
  EXPECT_EQ(init.join_token, std::optional<std::string>("jt"));
  EXPECT_TRUE(init.force && init.print_fragment);
}

TEST(MeshCommandLine, RefusesBadValuesAndRepeats) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each case pairs arguments with a fragment the error must contain. Trust values match
  // case-sensitively, so WEBPKI is refused with the allowed values listed. Repeating a flag or a
  // single-valued option is refused. 4294967296 is one past the largest 32-bit unsigned value. A
  // missing required option or positional is named in the error.
  const Case cases[] = {
      {{"init-server", "--public-endpoint", "x", "--trust", "WEBPKI"}, "[possible values: pin, webpki]"},
      {{"init-server", "--public-endpoint", "x", "--trust", "none"}, "invalid value 'none' for '--trust <TRUST>'"},
      {{"init-server", "--public-endpoint", "x", "--force", "--force"}, "--force"},
      {{"init-server"}, "--public-endpoint"},
      {{"issue-join", "--max-uses", "4294967296"}, "invalid value '4294967296' for '--max-uses <MAX_USES>'"},
      {{"issue-join", "--expires-in-secs", "-1"}, "--expires-in-secs"},
      {{"issue-join", "--label", "a", "--label", "b"}, "--label"},
      {{"node", "rename", "abcd"}, "NODE_NAME"},
      {{"node", "disable"}, "NODE_ID"},
      {{"token", "revoke"}, "TOKEN_ID"},
  };
  for (const auto& c : cases) {
    // Joining the subcommand with the expected fragment tells the cases apart in a failure trace.
    SCOPED_TRACE(c.args.front() + " " + c.message);
    ParseOutcome outcome = parse_mesh_error(c.args);
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
  }
}

TEST(MeshCommandLine, IssueJoinKeepsRolesAndTrustModeAsGiven) {
  // With no options, roles stay unset rather than becoming an empty list. Expiry is 3600 seconds,
  // max uses is 1, trust mode is "pin" and the token is not reusable.
  auto plain = std::get<MeshIssueJoinCommand>(parse_mesh({"issue-join"}));
  EXPECT_FALSE(plain.roles.has_value());
  EXPECT_EQ(plain.expires_in_secs, 3600u);
  EXPECT_EQ(plain.max_uses, 1u);
  EXPECT_EQ(plain.trust_mode, "pin");
  EXPECT_FALSE(plain.reusable);

  // Repeated --roles values accumulate and each is split on commas, giving edge, gateway and relay
  // in order. --trust-mode keeps any string, and zero uses and zero expiry both pass the parser.
  auto full = std::get<MeshIssueJoinCommand>(parse_mesh({"issue-join", "--roles", "edge,gateway", "--roles", "relay",
                                                         "--trust-mode", "anything", "--max-uses", "0",
                                                         "--expires-in-secs", "0", "--reusable", "--output-file",
                                                         "code.txt", "--label", "laptop"}));
  EXPECT_EQ(full.roles, (std::optional<std::vector<std::string>>({"edge", "gateway", "relay"})));
  EXPECT_EQ(full.trust_mode, "anything");
  EXPECT_EQ(full.max_uses, 0u);
  EXPECT_EQ(full.expires_in_secs, 0u);
  EXPECT_TRUE(full.reusable);
  EXPECT_EQ(full.output_file, std::optional<std::filesystem::path>("code.txt"));
  EXPECT_EQ(full.label, std::optional<std::string>("laptop"));
}

TEST(MeshCommandLine, ReadsOfflineAndNodeCommands) {
  // migrate-config takes no options and yields an empty alternative.
  EXPECT_TRUE(std::holds_alternative<MeshMigrateConfigCommand>(parse_mesh({"migrate-config"})));

  auto decode = std::get<MeshDecodeJoinCommand>(parse_mesh({"decode-join"}));
  // All three join-code sources are optional at parse time, and giving all three at once is not
  // refused here.
  EXPECT_FALSE(decode.join_code || decode.join_code_file || decode.join_code_stdin);
  decode = std::get<MeshDecodeJoinCommand>(
      parse_mesh({"decode-join", "qmesh1_x", "--join-code-file", "f", "--join-code-stdin"}));
  EXPECT_EQ(decode.join_code, std::optional<std::string>("qmesh1_x"));
  EXPECT_TRUE(decode.join_code_file && decode.join_code_stdin);

  // Token commands nest one more variant level, and their shared admin API block keeps its
  // defaults.
  auto revoke = std::get<MeshTokenRevokeCommand>(
      std::get<MeshTokenCommand>(parse_mesh({"token", "revoke", "tok1", "--reason", "lost"})).command);
  EXPECT_EQ(revoke.token_id, "tok1");
  EXPECT_EQ(revoke.reason, std::optional<std::string>("lost"));
  EXPECT_EQ(revoke.api.admin_port, 9898);

  auto rename = std::get<MeshNodeRenameCommand>(
      std::get<MeshNodeCommand>(parse_mesh({"node", "rename", "ab12", "New_Name"})).command);
  EXPECT_EQ(rename.node_id, "ab12");
  EXPECT_EQ(rename.node_name, "New_Name");  // the label rule is the body's to check

  // "+1" reaches the lowest accepted port through the full parser, and reason stays unset when it
  // is not given.
  auto remove = std::get<MeshNodeRemoveCommand>(
      std::get<MeshNodeCommand>(parse_mesh({"node", "remove", "ab12", "--admin-port", "+1"})).command);
  EXPECT_EQ(remove.api.admin_port, 1);
  EXPECT_FALSE(remove.reason.has_value());
  auto disable =
      std::get<MeshNodeDisableCommand>(std::get<MeshNodeCommand>(parse_mesh({"node", "disable", "ab12"})).command);
  EXPECT_EQ(disable.node_id, "ab12");
}

}  // namespace
}  // namespace trovane::cli::mesh_commands
