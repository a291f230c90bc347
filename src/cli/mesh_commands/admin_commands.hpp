#pragma once

// The `mesh` subcommands that administer a running instance over its loopback Admin API: each
// resolves its credentials once, sends its request (status sends two), and prints the raw answer
// (`--json`) or its text rendering. Request errors are wrapped per subcommand; every other error
// text ends the command unchanged.

#include <filesystem>
#include <functional>
#include <string_view>

#include "cli/mesh_commands/mesh_commands.hpp"
#include "cli/run_outcome.hpp"

namespace trovane::cli::mesh_commands {

// Where the commands print: reports to `out`, notes to `err`. The standard pair writes to the
// process's standard output and standard error at once.
struct MeshOutput {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  static MeshOutput standard();
};

// Each awaits its requests on the process's runtime (Runtime::current()).
CommandStatus run_mesh_status(const MeshStatusCommand& command, const std::filesystem::path& state_dir,
                              const MeshOutput& output);
CommandStatus run_mesh_nodes(const MeshNodesCommand& command, const std::filesystem::path& state_dir,
                             const MeshOutput& output);
CommandStatus run_mesh_tokens(const MeshTokensCommand& command, const std::filesystem::path& state_dir,
                              const MeshOutput& output);
CommandStatus run_mesh_issue_join(const MeshIssueJoinCommand& command, const std::filesystem::path& state_dir,
                                  const MeshOutput& output);
CommandStatus run_mesh_token_revoke(const MeshTokenRevokeCommand& command, const std::filesystem::path& state_dir,
                                    const MeshOutput& output);
CommandStatus run_mesh_node_disable(const MeshNodeDisableCommand& command, const std::filesystem::path& state_dir,
                                    const MeshOutput& output);
CommandStatus run_mesh_node_remove(const MeshNodeRemoveCommand& command, const std::filesystem::path& state_dir,
                                   const MeshOutput& output);
CommandStatus run_mesh_node_rename(const MeshNodeRenameCommand& command, const std::filesystem::path& state_dir,
                                   const MeshOutput& output);

}  // namespace trovane::cli::mesh_commands
