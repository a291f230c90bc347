/*
 * Sends a parsed `mesh` command to its runner by visiting the command variant; the token and node
 * groups hold nested variants that are visited the same way. The Admin API runners share one
 * standard MeshOutput, while init-server, migrate-config and decode-join receive the C standard
 * streams directly.
 */
#include "cli/mesh_commands/mesh_command.hpp"

#include <cstdio>

#include "cli/mesh_commands/admin_commands.hpp"
#include "cli/mesh_commands/client/decode_join.hpp"
#include "cli/mesh_commands/client/migrate_config.hpp"
#include "cli/mesh_commands/server/init_server.hpp"

namespace trovane::cli::mesh_commands {
namespace {

// Inherits each lambda's call operator, so one visitor object covers every alternative of a
// variant.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

CommandStatus run_mesh_command(const MeshCommand& command, const std::filesystem::path& state_dir,
                               const std::optional<std::string>& config, runtime::log::LocalUtcOffset) {
  // One output pair is shared by every Admin API runner reached through this call.
  const MeshOutput output = MeshOutput::standard();
  return std::visit(
      Overloaded{
          [&](const MeshInitServerCommand& c) {
            // Only init-server receives both the `--config` option and stderr.
            return server::run_mesh_init_server(c, config, state_dir, stdout, stderr);
          },
          [&](const MeshStatusCommand& c) { return run_mesh_status(c, state_dir, output); },
          [&](const MeshNodesCommand& c) { return run_mesh_nodes(c, state_dir, output); },
          [&](const MeshTokensCommand& c) { return run_mesh_tokens(c, state_dir, output); },
          [&](const MeshIssueJoinCommand& c) { return run_mesh_issue_join(c, state_dir, output); },
          [&](const MeshMigrateConfigCommand&) { return client::run_mesh_migrate_config(config, state_dir, stdout); },
          [&](const MeshDecodeJoinCommand& c) { return client::run_mesh_decode_join(c, stdin, stdout); },
          [&](const MeshTokenCommand& c) {
            // Revoke is the only token alternative, so a single lambda covers this visit.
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

}  // namespace trovane::cli::mesh_commands
