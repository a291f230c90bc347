/*
 * Sends a parsed mesh command to its handler, together with the state directory and one standard
 * output setting. Three subcommands return a not-yet-available error instead of running. The token
 * and node groups hold their own variants and are visited a second time. The config text and the
 * UTC offset are accepted but not used by any branch.
 */
#include "cli/mesh/mesh_command.hpp"

#include "cli/mesh/admin_commands.hpp"

namespace trovane::cli::mesh {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

CommandStatus run_mesh_command(const MeshCommand& command, const std::filesystem::path& state_dir,
                               const std::optional<std::string>&, commons::LocalUtcOffset) {
  // One output setting is built here and shared by every handler.
  const MeshOutput output = MeshOutput::standard();
  return std::visit(
      Overloaded{
          [&](const MeshInitServerCommand&) -> CommandStatus { return std::unexpected(not_available_yet("mesh init-server")); },
          [&](const MeshStatusCommand& c) { return run_mesh_status(c, state_dir, output); },
          [&](const MeshNodesCommand& c) { return run_mesh_nodes(c, state_dir, output); },
          [&](const MeshTokensCommand& c) { return run_mesh_tokens(c, state_dir, output); },
          [&](const MeshIssueJoinCommand& c) { return run_mesh_issue_join(c, state_dir, output); },
          [&](const MeshMigrateConfigCommand&) -> CommandStatus {
            return std::unexpected(not_available_yet("mesh migrate-config"));
          },
          [&](const MeshDecodeJoinCommand&) -> CommandStatus {
            return std::unexpected(not_available_yet("mesh decode-join"));
          },
          [&](const MeshTokenCommand& c) {
            // The token variant is visited with a single lambda, which compiles only while revoke
            // is its sole alternative; a second alternative needs an Overloaded visitor as in the
            // node group.
            return std::visit([&](const MeshTokenRevokeCommand& r) { return run_mesh_token_revoke(r, state_dir, output); },
                              c.command);
          },
          [&](const MeshNodeCommand& c) {
            return std::visit(
                Overloaded{
                    [&](const MeshNodeDisableCommand& n) { return run_mesh_node_disable(n, state_dir, output); },
                    [&](const MeshNodeRemoveCommand& n) { return run_mesh_node_remove(n, state_dir, output); },
                    [&](const MeshNodeRenameCommand& n) { return run_mesh_node_rename(n, state_dir, output); },
                },
                c.command);
          },
      },
      command.command);
}

}  // namespace trovane::cli::mesh
