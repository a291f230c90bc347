/*
 * Runs the `mesh` subcommands that talk to a running instance's Admin API. Each entry point
 * resolves credentials from its API arguments and the state directory, builds a request, and
 * blocks on the process runtime until the answer arrives. With `--json` it prints the raw body;
 * otherwise it unwraps the envelope and renders text. Node disable, remove and rename share
 * mutate_node for validation, the POST and unwrapping, while nodes and tokens share show_listing
 * for a single GET. Only request failures get the "Mesh <command> failed:" prefix.
 */
#include "cli/mesh_commands/admin_commands.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "admin/api/documents.hpp"
#include "admin/client/admin_client.hpp"
#include "cli/mesh_commands/operator_files.hpp"
#include "cli/mesh_commands/reports/json_text.hpp"
#include "cli/mesh_commands/reports/listings.hpp"
#include "cli/mesh_commands/reports/status_report.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/storage/storage_paths.hpp"
#include "runtime/runtime.hpp"

namespace trovane::cli::mesh_commands {
namespace {

namespace api = trovane::admin::client;
namespace fs = std::filesystem;
using api::AdminApiCredentials;
using api::AdminClientError;
namespace docs = admin::api;
namespace record = formats::record;
using reports::member;
using Answer = std::expected<std::string, AdminClientError>;

// Both streams of MeshOutput::standard go through here, and each piece is flushed at once, so
// notes on stderr and reports on stdout appear in the order they were produced.
void write_all(std::FILE* stream, std::string_view text) {
  // A closed or full output is not worth failing an administration command over: what the
  // server did has happened either way.
  (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fflush(stream);
}

// Blocks the calling thread until the request coroutine finishes on the runtime returned by
// Runtime::current().
Answer await_answer(boost::asio::awaitable<Answer> request) {
  return runtime::Runtime::current().block_on(std::move(request));
}

// Used only for request and strict-segment failures; for example, command "node remove" with the
// message "connection refused" gives "Mesh node remove failed: connection refused".
std::string wrapped(std::string_view command, const AdminClientError& error) {
  return fmt::format("Mesh {} failed: {}", command, error.message());
}

// Keeps credential resolution the same for every command; its error is already text and ends the
// command unchanged.
std::expected<AdminApiCredentials, std::string> credentials_for(const MeshAdminApiArgs& args,
                                                               const fs::path& state_dir) {
  return api::resolve_admin_api_credentials(args, state_dir);
}

// Appends the newline, so raw `--json` bodies and report lines each end with exactly one line
// break.
void print_line(const MeshOutput& output, std::string_view line) { output.out(std::string(line) + "\n"); }

// `trovane --state-dir 'STATE' mesh token revoke 'TOKEN' --admin-port PORT`. Both the directory and
// the token id come from outside this process, so both are quoted for the shell.
std::string revoke_command(const fs::path& state_dir, std::string_view token_id, std::uint16_t port) {
  // The port is printed as a plain number and needs no quoting.
  return fmt::format("trovane --state-dir {} mesh token revoke {} --admin-port {}",
                     shell_quote(commons::storage::display_path(state_dir)), shell_quote(token_id), port);
}

// The target of `--output-file` (or the default file under "codes"), checked before the request
// so that no token is issued for a code that could not be saved there.
std::expected<fs::path, std::string> join_code_target(const MeshIssueJoinCommand& command, const fs::path& state_dir) {
  // The state directory is resolved even when `--output-file` is given, so a state path that
  // cannot be resolved fails the command either way.
  auto state = resolve_cli_path(state_dir.native());
  if (!state) return std::unexpected(std::move(state.error()));
  fs::path target;
  if (command.output_file) {
    // An explicit `--output-file` is made absolute on its own and does not depend on the state
    // directory.
    auto resolved = commons::storage::resolve_absolute_path(command.output_file->native());
    if (!resolved) return std::unexpected(resolved.error().message());
    target = std::move(*resolved);
  } else {
    // Default name: a stem derived from the label (or "join") plus the current Unix seconds, e.g.
    // no label at 1700000000 gives codes/<stem>-1700000000.qmesh under the state directory.
    auto now = unix_now_secs();
    if (!now) return std::unexpected(std::move(now.error()));
    const std::string stem = reports::join_code_file_stem(command.label.value_or("join"));
    target = *state / "codes" / fmt::format("{}-{}.qmesh", stem, *now);
  }
  if (auto checked = preflight_managed_file(target, false); !checked) return std::unexpected(std::move(checked.error()));
  return target;
}

// Pairs the word used in error text with the route template into which the node id is substituted.
struct NodeMutation {
  std::string_view name;   // "disable", "remove", "rename"
  std::string_view route;  // with the "{node_ref}" placeholder
};

// The shared steps of the node commands up to the unwrapped answer; nothing when `--json` printed
// the body.
std::expected<std::optional<formats::Value>, std::string> mutate_node(const MeshAdminApiArgs& args,
                                                                      const std::string& node_id,
                                                                      const NodeMutation& mutation, std::string body,
                                                                      const fs::path& state_dir,
                                                                      const MeshOutput& output) {
  // Appears only in wrapped error text, for example "node rename".
  const std::string command = fmt::format("node {}", mutation.name);
  // The id is checked twice. This loose check runs before credentials are resolved, so a malformed
  // id fails without touching them, and its error is returned without the "Mesh … failed" prefix.
  if (auto loose = api::require_url_path_segment("node_id", node_id); !loose) {
    return std::unexpected(std::move(loose.error()));
  }
  auto credentials = credentials_for(args, state_dir);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  // The stricter node-ref check runs after credentials, and its error is wrapped like a request
  // failure.
  if (auto strict = api::check_node_ref_segment(node_id); !strict) {
    return std::unexpected(wrapped(command, strict.error()));
  }
  // Substitution happens only after both checks have passed.
  std::string path = api::replace_path_placeholder(mutation.route, "{node_ref}", node_id);
  auto answer = await_answer(api::admin_api_post_json(*credentials, std::move(path), std::move(body)));
  if (!answer) return std::unexpected(wrapped(command, answer.error()));
  // With `--json` the raw body is printed and an empty optional tells callers to print nothing
  // more; the envelope is not unwrapped, so a body the text path would reject still prints.
  if (credentials->json) {
    print_line(output, *answer);
    return std::optional<formats::Value>();
  }
  // In text mode the envelope's data is handed to the caller; an unwrap error ends the command
  // unchanged.
  auto data = api::unwrap_admin_envelope(*answer);
  if (!data) return std::unexpected(std::move(data.error()));
  return std::optional<formats::Value>(std::move(*data));
}

// Prints peer_map_epoch only when the answer actually carried it; shared by the disable, remove
// and rename answers.
template <class Answer>
void print_epoch(const MeshOutput& output, const record::Partial<Answer>& answer) {
  if (answer.template has<&Answer::peer_map_epoch>()) {
    print_line(output, fmt::format("peer_map_epoch: {}", answer.value.peer_map_epoch));
  }
}

// One request flow serves both commands: `remove` picks the route, the verb in messages, and the
// extra released-value lines.
CommandStatus disable_or_remove(const MeshAdminApiArgs& args, const std::string& node_id,
                                const std::optional<std::string>& reason, bool remove, const fs::path& state_dir,
                                const MeshOutput& output) {
  const NodeMutation mutation = remove ? NodeMutation{"remove", api::kMeshNodeRemoveRoute}
                                       : NodeMutation{"disable", api::kMeshNodeDisableRoute};
  auto data = mutate_node(args, node_id, mutation, api::serialize_reason_body(reason), state_dir, output);
  if (!data) return std::unexpected(std::move(data.error()));
  // `--json` has already printed the body.
  if (!*data) return {};
  const formats::Value& d = **data;
  // Falls back to the id as typed when the answer has no node_id_short.
  auto report = [&](const auto& answer) {
    using Answer = std::decay_t<decltype(answer.value)>;
    const std::string node = answer.template has<&Answer::node_id_short>() ? answer.value.node_id_short : node_id;
    print_line(output, fmt::format("{} node: {}", remove ? "Removed" : "Disabled", node));
  };
  if (remove) {
    const auto removed = record::read_partial(docs::kNodeRemoved.reader, d);
    report(removed);
    using R = docs::NodeRemoved;
    // Each released value prints only when present, so a partial answer prints fewer lines instead
    // of failing.
    if (removed.has<&R::released_node_name>()) {
      print_line(output, fmt::format("released_node_name: {}", removed.value.released_node_name));
    }
    if (removed.has<&R::released_mesh_ip>()) {
      print_line(output, fmt::format("released_mesh_ip: {}", removed.value.released_mesh_ip));
    }
    print_epoch(output, removed);
  } else {
    const auto disabled = record::read_partial(docs::kNodeDisabled.reader, d);
    report(disabled);
    print_epoch(output, disabled);
  }
  // Convergence is rendered from the whole data object after the per-command lines; a render error
  // still fails the command, even though the server has already acted.
  auto convergence = reports::render_convergence(d);
  if (!convergence) return std::unexpected(std::move(convergence.error()));
  output.out(*convergence);
  return {};
}

// One GET, then the raw answer (`--json`) or its rendering.
CommandStatus show_listing(const MeshAdminApiArgs& args, const fs::path& state_dir, std::string_view name,
                           std::string path, const MeshOutput& output,
                           const std::function<std::expected<std::string, std::string>(const std::string&)>& render) {
  // With `--json` the body is printed raw and render is never called; otherwise render parses it,
  // and its error text ends the command unchanged.
  auto credentials = credentials_for(args, state_dir);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  auto answer = await_answer(api::admin_api_get(*credentials, std::move(path)));
  if (!answer) return std::unexpected(wrapped(name, answer.error()));
  if (credentials->json) {
    print_line(output, *answer);
    return {};
  }
  auto text = render(*answer);
  if (!text) return std::unexpected(std::move(text.error()));
  output.out(*text);
  return {};
}

}  // namespace

// Both callbacks write through write_all, so a closed or full stream does not fail a command.
MeshOutput MeshOutput::standard() {
  return {[](std::string_view text) { write_all(stdout, text); }, [](std::string_view text) { write_all(stderr, text); }};
}

CommandStatus run_mesh_status(const MeshStatusCommand& command, const fs::path& state_dir, const MeshOutput& output) {
  auto credentials = credentials_for(command.api, state_dir);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  // First of two requests; its failure is the only one that fails status.
  auto status = await_answer(api::admin_api_get(*credentials, std::string(api::kMeshStatusRoute)));
  if (!status) return std::unexpected(wrapped("status", status.error()));
  if (credentials->json) {
    print_line(output, *status);
    return {};
  }
  auto report = reports::render_mesh_status(*status);
  if (!report) return std::unexpected(std::move(report.error()));
  output.out(*report);
  // The peer table is an extra: the report above already answered the question.
  auto nodes = await_answer(api::admin_api_get_nodes(*credentials, false));
  if (!nodes) {
    output.err(fmt::format("Note: failed to fetch peer list ({})\n", nodes.error().message()));
    return {};
  }
  // The table combines the status and node answers, using the current time for ages.
  auto table = reports::render_peer_table(*status, *nodes, reports::unix_now_for_ages());
  if (!table) {
    output.err(fmt::format("Note: failed to render peer table: {}\n", table.error()));
    return {};
  }
  output.out(*table);
  return {};
}

CommandStatus run_mesh_nodes(const MeshNodesCommand& command, const fs::path& state_dir, const MeshOutput& output) {
  // command.full selects the route variant; the current time is read at render time so ages are
  // relative to now.
  return show_listing(command.api, state_dir, "nodes", api::mesh_nodes_route(command.full), output,
                      [](const std::string& body) { return reports::render_mesh_nodes(body, reports::unix_now_for_ages()); });
}

CommandStatus run_mesh_tokens(const MeshTokensCommand& command, const fs::path& state_dir, const MeshOutput& output) {
  // The token listing renders without a clock.
  return show_listing(command.api, state_dir, "tokens", std::string(api::kMeshTokensRoute), output,
                      reports::render_join_tokens);
}

CommandStatus run_mesh_issue_join(const MeshIssueJoinCommand& command, const fs::path& state_dir,
                                  const MeshOutput& output) {
  auto credentials = credentials_for(command.api, state_dir);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  // "-" as `--output-file` means print the code to standard output instead of saving it.
  const bool to_stdout = command.output_file && command.output_file->native() == "-";
  std::optional<fs::path> target;
  // The save target is checked only when a file will be written. The stdout and `--json` paths
  // write none, so they skip the check.
  if (!to_stdout && !credentials->json) {
    auto checked = join_code_target(command, state_dir);
    if (!checked) return std::unexpected(std::move(checked.error()));
    target = std::move(*checked);
  }

  const docs::IssueJoinRequest body{command.roles,    command.label,    command.expires_in_secs,
                                    command.max_uses, command.reusable, command.trust_mode};
  auto answer = await_answer(api::admin_api_post_json(*credentials, std::string(api::kMeshJoinCodesRoute),
                                                         api::serialize_issue_join_body(body)));
  if (!answer) return std::unexpected(wrapped("issue-join", answer.error()));
  // `--json` prints the raw answer and writes no file, even when `--output-file` was given.
  if (credentials->json) {
    print_line(output, *answer);
    return {};
  }
  auto data = api::unwrap_admin_envelope(*answer);
  if (!data) return std::unexpected(std::move(data.error()));
  using Issued = docs::JoinCodeIssued;
  const auto issued = record::read_partial(docs::kJoinCodeIssued.reader, *data);
  // The join code is the only required member; the token id and roles have fallbacks.
  if (!issued.has<&Issued::join_code>()) return std::unexpected(std::string("Admin response missing data.join_code"));
  const std::string* join_code = &issued.value.join_code;
  // "<unknown>" keeps the printed lines and the revoke command complete when the answer lacks an
  // id.
  const std::string token_id = issued.has<&Issued::token_id>() ? issued.value.token_id : std::string("<unknown>");
  const std::uint64_t expires = issued.value.expires_at_unix_seconds;
  // Roles keep the tolerant rendering of the listings: a stray non-text entry is passed over.
  const std::string roles = reports::json_string_list_text(member(*data, "roles"));

  // Stdout mode prints the code itself with its metadata and saves nothing.
  if (to_stdout) {
    print_line(output, fmt::format("join_code: {}", *join_code));
    print_line(output, fmt::format("token_id: {}", token_id));
    print_line(output, fmt::format("expires_at_unix_seconds: {}", expires));
    print_line(output, fmt::format("roles: {}", roles));
    print_line(output, fmt::format("revoke: {}", revoke_command(state_dir, token_id, credentials->port)));
    return {};
  }

  // Written as a Secret file because its content is the join code itself.
  if (auto written = write_managed_text_file(*target, *join_code, false, commons::storage::FileSecrecy::Secret);
      !written) {
    // The token exists on the server from here on; without its id the operator could not revoke it.
    output.err(fmt::format("Note: join token {} was issued but its join-code was not saved; revoke it with: {}\n",
                           token_id, revoke_command(state_dir, token_id, credentials->port)));
    return std::unexpected(std::move(written.error()));
  }
  std::error_code ec;
  // The canonical path is preferred for the File line and the scp line; if it cannot be resolved,
  // the target as built is shown.
  fs::path shown = fs::canonical(*target, ec);
  if (ec) shown = *target;
  const std::string shown_text = commons::storage::display_path(shown);
  // Apart from the path, roles, expiry, token id and revoke command, these steps are fixed text:
  // the target host, user and /var/lib/trovane paths are not taken from this instance.
  const std::string lines[] = {
      "Generated join-code:",
      fmt::format("  File:      {}", shown_text),
      fmt::format("  Roles:     {}", roles),
      fmt::format("  Expires:   unix_seconds={}", expires),
      fmt::format("  Token ID:  {}", token_id),
      "",
      "Stage the join-code as the target login user:",
      "  ssh user@target 'install -d -m 700 ~/.trovane-import'",
      fmt::format("  scp {} user@target:~/.trovane-import/join-code.qmesh", shell_quote(shown_text)),
      "",
      "On the target, install it into root-owned managed state before using sudo:",
      "  sudo install -d -m 700 /var/lib/trovane/import",
      "  sudo install -m 600 \"$HOME/.trovane-import/join-code.qmesh\" /var/lib/trovane/import/join-code.qmesh",
      "  sudo trovane --state-dir /var/lib/trovane mesh up --join-code-file /var/lib/trovane/import/join-code.qmesh "
      "--node-name <name>",
      "",
      "Revoke if compromised (reuse the same Admin credential source):",
      "  " + revoke_command(state_dir, token_id, credentials->port),
  };
  for (const auto& line : lines) print_line(output, line);
  return {};
}

CommandStatus run_mesh_token_revoke(const MeshTokenRevokeCommand& command, const fs::path& state_dir,
                                    const MeshOutput& output) {
  // Same two-step check as the node commands: a loose check before credentials and a strict check
  // after, with only the strict error wrapped.
  if (auto loose = api::require_url_path_segment("token_id", command.token_id); !loose) {
    return std::unexpected(std::move(loose.error()));
  }
  auto credentials = credentials_for(command.api, state_dir);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  if (auto strict = api::check_token_id_segment(command.token_id); !strict) {
    return std::unexpected(wrapped("token revoke", strict.error()));
  }
  std::string path = api::replace_path_placeholder(api::kMeshTokenRevokeRoute, "{token_id}", command.token_id);
  auto answer =
      await_answer(api::admin_api_post_json(*credentials, std::move(path), api::serialize_reason_body(command.reason)));
  if (!answer) return std::unexpected(wrapped("token revoke", answer.error()));
  if (credentials->json) {
    print_line(output, *answer);
    return {};
  }
  auto data = api::unwrap_admin_envelope(*answer);
  if (!data) return std::unexpected(std::move(data.error()));
  const auto revoked = record::read_partial(docs::kTokenRevoked.reader, *data);
  // Falls back to the id as typed when the answer omits token_id.
  print_line(output, fmt::format("Revoked token: {}", revoked.has<&docs::TokenRevoked::token_id>()
                                                          ? revoked.value.token_id
                                                          : command.token_id));
  // revoked_reason is optional in the record and is printed only when set.
  if (revoked.value.revoked_reason) print_line(output, fmt::format("reason: {}", *revoked.value.revoked_reason));
  return {};
}

CommandStatus run_mesh_node_disable(const MeshNodeDisableCommand& command, const fs::path& state_dir,
                                    const MeshOutput& output) {
  // false selects the disable route, the "Disabled" verb and no released-value lines.
  return disable_or_remove(command.api, command.node_id, command.reason, false, state_dir, output);
}

CommandStatus run_mesh_node_remove(const MeshNodeRemoveCommand& command, const fs::path& state_dir,
                                   const MeshOutput& output) {
  // true selects the remove route, the "Removed" verb and the released name and mesh IP lines.
  return disable_or_remove(command.api, command.node_id, command.reason, true, state_dir, output);
}

CommandStatus run_mesh_node_rename(const MeshNodeRenameCommand& command, const fs::path& state_dir,
                                   const MeshOutput& output) {
  auto data = mutate_node(command.api, command.node_id, {"rename", api::kMeshNodeRenameRoute},
                          api::serialize_rename_node_body(command.node_name), state_dir, output);
  if (!data) return std::unexpected(std::move(data.error()));
  if (!*data) return {};
  using R = docs::NodeRenamed;
  const auto renamed = record::read_partial(docs::kNodeRenamed.reader, **data);
  const std::string node = renamed.has<&R::node_id_short>() ? renamed.value.node_id_short : command.node_id;
  // Only an explicit changed=false reports no change; a missing changed member is treated as a
  // rename.
  if (renamed.has<&R::changed>() && !renamed.value.changed) {
    print_line(output, fmt::format("Node {} already uses that name; nothing changed", node));
  } else {
    // A missing old name prints "?", and a missing new name falls back to the requested name.
    print_line(output, fmt::format("Renamed node {}: {} -> {}", node,
                                   renamed.has<&R::old_node_name>() ? renamed.value.old_node_name : std::string("?"),
                                   renamed.has<&R::node_name>() ? renamed.value.node_name : command.node_name));
  }
  print_epoch(output, renamed);
  // Printed after every successful text-mode rename, including one that changed nothing.
  print_line(output,
             "Clients still holding the old name in [mesh].node_name keep working; run `trovane mesh sync-node-name` "
             "on them to update the config.");
  return {};
}

}  // namespace trovane::cli::mesh_commands
