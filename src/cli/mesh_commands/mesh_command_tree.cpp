/*
 * Declares the `mesh` subcommands on a CommandTree and reads the parsed matches back into
 * MeshCommand records. build_mesh_subcommands registers each subcommand and its arguments by id.
 * mesh_command_from_matches then picks the matched subcommand by name and hands a Matches view to
 * a reader that looks up the same ids again, so a renamed id or command must change on both sides.
 * Each reader returns the first ReaderError it meets. The token and node groups repeat the same
 * dispatch one level deeper.
 */
#include "cli/mesh_commands/mesh_command_tree.hpp"

#include <fmt/format.h>

#include <limits>

#include "commons/expected.hpp"

namespace trovane::cli::mesh_commands {
namespace {

// parse_admin_port_arg returns this one message for out-of-range and malformed text alike, so "0",
// "70000" and "abc" all read the same.
constexpr std::string_view kAdminPortError = "admin port must be in 1..=65535";

// The default "9898" means admin_port normally has text; its missing-value branch is reached only
// when the matches carry none.
void add_admin_port_arg(CommandTree& tree, CLI::App& command) {
  tree.add_arg(command, with_default(option_arg("admin_port", "Admin server port on 127.0.0.1"), "9898"));
}

// Parses a decimal unsigned number of at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // Only one '+' is dropped, so "++1" fails on the second and a lone "+" fails as empty text. No
  // minus sign is accepted, and leading zeros pass: "007" gives 7.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so value*10+digit never passes max or wraps. With max 65535,
    // value 6553 and digit 6 give (65535-6)/10 = 6552, and "65536" is refused. Digit 5 gives 6553,
    // so "65535" passes.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::string, ReaderError> required_text(const Matches& m, std::string_view id) {
  return m.required_text(id);
}

// Matches errors pass through unchanged. No text becomes a missing error, and bad text becomes an
// invalid-value error carrying parse_admin_port_arg's message.
std::expected<std::uint16_t, ReaderError> admin_port(const Matches& m) {
  auto raw = m.text("admin_port");
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::unexpected(m.missing("admin_port"));
  auto port = parse_admin_port_arg(**raw);
  if (!port) return std::unexpected(m.invalid_value("admin_port", **raw, port.error()));
  return *port;
}

// Handles any numeric option the way admin_port does. The invalid-value message names the bound,
// e.g. "expected a whole number from 0 to 4294967295" for max_uses.
std::expected<std::uint64_t, ReaderError> unsigned_value(const Matches& m, std::string_view id, std::uint64_t max) {
  auto raw = m.text(id);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::unexpected(m.missing(id));
  auto value = parse_unsigned(**raw, max);
  if (!value) {
    return std::unexpected(m.invalid_value(id, **raw, fmt::format("expected a whole number from 0 to {}", max)));
  }
  return *value;
}

// Fields are read in argument order, so when several inputs are bad the first one in this order is
// reported. public_endpoint, node_name and relay_id are required text; admin_token_file, cert and
// key stay empty optionals when absent.
std::expected<MeshInitServerCommand, ReaderError> read_init_server(const Matches& m) {
  MeshInitServerCommand c;
  TROVANE_TRY_ASSIGN(c.public_endpoint, required_text(m, "public_endpoint"));
  c.admin_token_file = m.path("admin_token_file");
  c.force = m.flag("force");
  c.print_fragment = m.flag("print_fragment");
  TROVANE_TRY_ASSIGN(c.address_pool, m.text("address_pool"));
  TROVANE_TRY_ASSIGN(c.admin_port, admin_port(m));
  {
    // trust is declared with default "pin" and possible values pin and webpki. Here the text is
    // still parsed into TrustMode, and an unknown word gets an error worded like a possible-values
    // message, attached to the matched command.
    std::optional<std::string> raw;
    TROVANE_TRY_ASSIGN(raw, m.text("trust"));
    if (!raw) return std::unexpected(m.missing("trust"));
    auto trust = parse_trust_mode(*raw);
    if (!trust) {
      return std::unexpected(ReaderError{
          fmt::format("invalid value '{}' for '--trust <TRUST>'\n  [possible values: pin, webpki]", *raw),
          &m.command()});
    }
    c.trust = *trust;
  }
  c.cert = m.path("cert");
  c.key = m.path("key");
  TROVANE_TRY_ASSIGN(c.node_name, required_text(m, "node_name"));
  TROVANE_TRY_ASSIGN(c.relay_id, required_text(m, "relay_id"));
  TROVANE_TRY_ASSIGN(c.join_token, m.text("join_token"));
  return c;
}

std::expected<MeshIssueJoinCommand, ReaderError> read_issue_join(const Matches& m) {
  MeshIssueJoinCommand c;
  TROVANE_TRY_ASSIGN(c.api, mesh_admin_api_args_from_matches(m));
  TROVANE_TRY_ASSIGN(c.label, m.text("label"));
  TROVANE_TRY_ASSIGN(c.roles, m.list("roles"));
  // expires_in_secs may take the whole u64 range.
  TROVANE_TRY_ASSIGN(c.expires_in_secs, unsigned_value(m, "expires_in_secs", std::numeric_limits<std::uint64_t>::max()));
  // max_uses is parsed as u64 but bounded by the u32 maximum, so the cast below cannot truncate:
  // "4294967296" is refused instead of wrapping to 0.
  std::uint64_t max_uses = 0;
  TROVANE_TRY_ASSIGN(max_uses, unsigned_value(m, "max_uses", std::numeric_limits<std::uint32_t>::max()));
  c.max_uses = static_cast<std::uint32_t>(max_uses);
  c.reusable = m.flag("reusable");
  // Kept as plain text, unlike init-server's trust, and not checked against pin or webpki here.
  TROVANE_TRY_ASSIGN(c.trust_mode, required_text(m, "trust_mode"));
  c.output_file = m.path("output_file");
  return c;
}

std::expected<MeshDecodeJoinCommand, ReaderError> read_decode_join(const Matches& m) {
  // The three sources are read independently; nothing here requires exactly one of them, so a
  // record may have none or several set.
  MeshDecodeJoinCommand c;
  TROVANE_TRY_ASSIGN(c.join_code, m.text("join_code"));
  c.join_code_file = m.path("join_code_file");
  c.join_code_stdin = m.flag("join_code_stdin");
  return c;
}

// The commands that name a node or token: the API options, the reference, and one more text.
template <typename Record>
std::expected<Record, ReaderError> read_reference(const Matches& m, std::string_view id, std::string_view extra) {
  Record c;
  TROVANE_TRY_ASSIGN(c.api, mesh_admin_api_args_from_matches(m));
  // The requires-expression picks the member by what Record declares: a token_id member takes the
  // text under `id`, otherwise node_id does. Either way the key read is `id`, so callers must pass
  // the matching key name.
  if constexpr (requires { c.token_id; }) {
    TROVANE_TRY_ASSIGN(c.token_id, required_text(m, id));
  } else {
    TROVANE_TRY_ASSIGN(c.node_id, required_text(m, id));
  }
  // A record with a reason member reads `extra` as optional text, with nullopt when absent.
  // Otherwise `extra` fills node_name and is required, as for rename.
  if constexpr (requires { c.reason; }) {
    TROVANE_TRY_ASSIGN(c.reason, m.text(extra));
  } else {
    TROVANE_TRY_ASSIGN(c.node_name, required_text(m, extra));
  }
  return c;
}

// Only "revoke" exists under token. No subcommand gives a missing-subcommand error, and any other
// name gives an unrecognized one. A second Matches is built over the subcommand so ids resolve
// against its own arguments.
std::expected<MeshTokenCommand, ReaderError> read_token(const CommandTree& tree, const CLI::App& token) {
  const CLI::App* sub = Matches(tree, token).subcommand();
  if (sub == nullptr) return std::unexpected(missing_subcommand_error(token));
  const Matches m(tree, *sub);
  if (CommandTree::command_name(*sub) == "revoke") {
    MeshTokenCommand c;
    TROVANE_TRY_ASSIGN(c.command, (read_reference<MeshTokenRevokeCommand>(m, "token_id", "reason")));
    return c;
  }
  return std::unexpected(unrecognized_subcommand_error(token, CommandTree::command_name(*sub)));
}

// The same dispatch as read_token, for disable, remove and rename. Disable and remove share the
// node_id-plus-reason shape and differ only in record type.
std::expected<MeshNodeCommand, ReaderError> read_node(const CommandTree& tree, const CLI::App& node) {
  const CLI::App* sub = Matches(tree, node).subcommand();
  if (sub == nullptr) return std::unexpected(missing_subcommand_error(node));
  const Matches m(tree, *sub);
  const std::string& name = CommandTree::command_name(*sub);
  MeshNodeCommand c;
  if (name == "disable") {
    TROVANE_TRY_ASSIGN(c.command, (read_reference<MeshNodeDisableCommand>(m, "node_id", "reason")));
  } else if (name == "remove") {
    TROVANE_TRY_ASSIGN(c.command, (read_reference<MeshNodeRemoveCommand>(m, "node_id", "reason")));
  } else if (name == "rename") {
    TROVANE_TRY_ASSIGN(c.command, (read_reference<MeshNodeRenameCommand>(m, "node_id", "node_name")));
  } else {
    return std::unexpected(unrecognized_subcommand_error(node, name));
  }
  return c;
}

}  // namespace

// "+08080" gives 8080 and "0" is refused. The 65535 bound passed to parse_unsigned makes the
// uint16 cast lossless.
std::expected<std::uint16_t, std::string> parse_admin_port_arg(std::string_view text) {
  auto value = parse_unsigned(text, 65535);
  if (!value || *value == 0) return std::unexpected(std::string(kAdminPortError));
  return static_cast<std::uint16_t>(*value);
}

// Exact, case-sensitive match: "Pin" or " pin" is refused.
std::expected<TrustMode, std::string> parse_trust_mode(std::string_view text) {
  if (text == "pin") return TrustMode::Pin;
  if (text == "webpki") return TrustMode::Webpki;
  return std::unexpected(fmt::format("invalid trust mode '{}'", text));
}

// These ids are the ones mesh_admin_api_args_from_matches reads back, and admin_port takes its
// "9898" default from add_admin_port_arg.
void add_mesh_admin_api_args(CommandTree& tree, CLI::App& command) {
  add_admin_port_arg(tree, command);
  tree.add_arg(command, option_arg("admin_token", "Admin bearer token"));
  tree.add_arg(command, option_arg("admin_token_file", "File containing the Admin bearer token", ArgKind::Path));
  tree.add_arg(command, flag_arg("json", "Print the stable JSON envelope returned by the Admin API"));
}

void build_mesh_subcommands(CommandTree& tree, CLI::App& mesh) {
  // init-server declares admin_token_file itself rather than through add_mesh_admin_api_args,
  // because here it names where the generated token is written. init-server has no admin_token or
  // json option.
  CLI::App& init = tree.add_command(mesh, "init-server",
                                    "Initialize a control+relay server config and static bootstrap join-code");
  {
    ArgSpec endpoint = option_arg("public_endpoint", "Public host or IP address reachable by edge nodes");
    // public_endpoint is marked required at definition, and read_init_server also reads it with
    // required_text.
    endpoint.required = true;
    tree.add_arg(init, std::move(endpoint));
    ArgSpec token_file = option_arg("admin_token_file", "Optional file to write the generated Admin bearer token to",
                                ArgKind::Path);
    token_file.long_help =
        "Optional file to write the generated Admin bearer token to.\n\n"
        "缺省 `<state_dir>/admin.token`(0600)。后续 `trovane mesh status` 等运维命令 "
        "自动从该路径读取,零路径参数即可工作；显式相对路径以命令 CWD 为基准。";
    tree.add_arg(init, std::move(token_file));
    tree.add_arg(init, flag_arg("force", "Overwrite an existing config or token file"));
    tree.add_arg(init, flag_arg("print_fragment", "Print the generated config fragment instead of writing the config file"));
    tree.add_arg(init, option_arg("address_pool", "Address pool for the new mesh; generator default is 172.31.240.0/20"));
    add_admin_port_arg(tree, init);
    // The possible values listed here must stay the words parse_trust_mode accepts.
    ArgSpec trust = with_default(option_arg("trust", "Trust model for generated join-code"), "pin");
    trust.possible_values = {"pin", "webpki"};
    tree.add_arg(init, std::move(trust));
    tree.add_arg(init, option_arg("cert", "Existing certificate path to use for both control and relay TLS", ArgKind::Path));
    tree.add_arg(init, option_arg("key", "Existing private key path to use for both control and relay TLS", ArgKind::Path));
    // node_name and relay_id both default to "vps1", so required_text on them succeeds when the
    // operator gives neither.
    tree.add_arg(init, with_default(option_arg("node_name", "Node name for the generated control+relay server"), "vps1"));
    tree.add_arg(init,
                 with_default(option_arg("relay_id", "Stable relay id advertised by the generated relay server"), "vps1"));
    tree.add_arg(init, option_arg("join_token", "Explicit static bootstrap join token; otherwise a random token is generated"));
  }

  add_mesh_admin_api_args(tree, tree.add_command(mesh, "status", "Show mesh status via Admin API"));

  CLI::App& nodes = tree.add_command(mesh, "nodes", "List mesh nodes via Admin API");
  add_mesh_admin_api_args(tree, nodes);
  tree.add_arg(nodes, flag_arg("full", "Include full 32-byte node_id in output"));

  add_mesh_admin_api_args(tree, tree.add_command(mesh, "tokens", "List dynamic join tokens via Admin API"));

  CLI::App& issue = tree.add_command(mesh, "issue-join", "Issue an online dynamic join-code via Admin API");
  add_mesh_admin_api_args(tree, issue);
  tree.add_arg(issue, option_arg("label", "Human label for the issued token"));
  ArgSpec roles = option_arg("roles", "Roles bound to the join-code", ArgKind::List);
  roles.split_commas = true;
  tree.add_arg(issue, std::move(roles));
  // These defaults, "3600" and "1", equal the starting values of MeshIssueJoinCommand's fields.
  tree.add_arg(issue, with_default(option_arg("expires_in_secs", "Token TTL in seconds"), "3600"));
  tree.add_arg(issue, with_default(option_arg("max_uses", "Maximum uses for the dynamic token"), "1"));
  tree.add_arg(issue, flag_arg("reusable", "Mark the dynamic token reusable"));
  tree.add_arg(issue, with_default(option_arg("trust_mode", "Trust model for generated join-code"), "pin"));
  tree.add_arg(issue,
               option_arg("output_file", "Write the join-code to a 0600 file instead of printing the secret", ArgKind::Path));

  // migrate-config registers no arguments, and its reader builds an empty record.
  tree.add_command(mesh, "migrate-config",
                   "Remove a legacy raw mesh.join_token from config, preserving it in managed state when first-join "
                   "still needs it");

  CLI::App& decode = tree.add_command(mesh, "decode-join", "Decode a join-code without revealing its raw token");
  // Declared with false, where the required positionals below use true. With the file and stdin
  // options, all three sources may be absent.
  tree.add_arg(decode, positional_arg("join_code", false, "Join-code positional form, intended only for local testing"));
  tree.add_arg(decode, option_arg("join_code_file", "File containing the join-code", ArgKind::Path));
  tree.add_arg(decode, flag_arg("join_code_stdin", "Read the join-code from stdin"));

  CLI::App& token = tree.add_command(mesh, "token", "Dynamic token administration");
  CLI::App& revoke = tree.add_command(token, "revoke", "Revoke a dynamic join token");
  add_mesh_admin_api_args(tree, revoke);
  tree.add_arg(revoke, positional_arg("token_id", true, ""));
  tree.add_arg(revoke, option_arg("reason", ""));
  tree.make_group(token);

  CLI::App& node = tree.add_command(mesh, "node", "Mesh node administration");
  CLI::App& disable = tree.add_command(node, "disable", "Disable a joined node");
  add_mesh_admin_api_args(tree, disable);
  tree.add_arg(disable, positional_arg("node_id", true, ""));
  tree.add_arg(disable, option_arg("reason", ""));
  CLI::App& remove = tree.add_command(node, "remove", "Permanently remove a node and release its name and mesh IP");
  add_mesh_admin_api_args(tree, remove);
  tree.add_arg(remove, positional_arg("node_id", true, ""));
  tree.add_arg(remove, option_arg("reason", "Operator reason recorded in the Admin mutation audit"));
  CLI::App& rename = tree.add_command(
      node, "rename",
      "Rename a joined node (control is authoritative; the new name is pushed to every online client)");
  add_mesh_admin_api_args(tree, rename);
  tree.add_arg(rename, positional_arg("node_id", true, ""));
  // The DNS-label rule in this help is not checked while parsing; read_reference copies the text
  // as given.
  tree.add_arg(rename, positional_arg("node_name", true,
                                  "New DNS-safe label: 1..=63 chars of [a-z0-9-], not starting or ending with '-'"));
  tree.make_group(node);
}

// admin_token and admin_token_file are both optional and may both be set; nothing here chooses
// between them.
std::expected<MeshAdminApiArgs, ReaderError> mesh_admin_api_args_from_matches(const Matches& m) {
  MeshAdminApiArgs api;
  TROVANE_TRY_ASSIGN(api.admin_port, admin_port(m));
  TROVANE_TRY_ASSIGN(api.admin_token, m.text("admin_token"));
  api.admin_token_file = m.path("admin_token_file");
  api.json = m.flag("json");
  return api;
}

// Each name tested here must equal an add_command name in build_mesh_subcommands. A name
// registered there but not listed here falls into the unrecognized-subcommand error.
std::expected<MeshCommand, ReaderError> mesh_command_from_matches(const CommandTree& tree, const CLI::App& mesh) {
  const CLI::App* sub = Matches(tree, mesh).subcommand();
  if (sub == nullptr) return std::unexpected(missing_subcommand_error(mesh));
  const Matches m(tree, *sub);
  const std::string& name = CommandTree::command_name(*sub);
  MeshCommand c;
  if (name == "init-server") {
    TROVANE_TRY_ASSIGN(c.command, read_init_server(m));
  } else if (name == "status") {
    MeshStatusCommand status;
    TROVANE_TRY_ASSIGN(status.api, mesh_admin_api_args_from_matches(m));
    c.command = std::move(status);
  } else if (name == "nodes") {
    MeshNodesCommand nodes;
    TROVANE_TRY_ASSIGN(nodes.api, mesh_admin_api_args_from_matches(m));
    nodes.full = m.flag("full");
    c.command = std::move(nodes);
  } else if (name == "tokens") {
    MeshTokensCommand tokens;
    TROVANE_TRY_ASSIGN(tokens.api, mesh_admin_api_args_from_matches(m));
    c.command = std::move(tokens);
  } else if (name == "issue-join") {
    TROVANE_TRY_ASSIGN(c.command, read_issue_join(m));
  } else if (name == "migrate-config") {
    c.command = MeshMigrateConfigCommand{};
  } else if (name == "decode-join") {
    TROVANE_TRY_ASSIGN(c.command, read_decode_join(m));
  } else if (name == "token") {
    // token and node get the tree and the sub App rather than m, because their readers resolve one
    // more subcommand level.
    TROVANE_TRY_ASSIGN(c.command, read_token(tree, *sub));
  } else if (name == "node") {
    TROVANE_TRY_ASSIGN(c.command, read_node(tree, *sub));
  } else {
    return std::unexpected(unrecognized_subcommand_error(mesh, name));
  }
  return c;
}

}  // namespace trovane::cli::mesh_commands
