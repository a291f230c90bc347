#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/commands.hpp"
#include "cli/run_outcome.hpp"
#include "runtime/log/local_offset.hpp"

namespace trovane::cli::mesh_commands {

// Every `mesh` subcommand. The state directory is resolved by the dispatch; `--config` is
// passed as typed.
CommandStatus run_mesh_command(const MeshCommand& command, const std::filesystem::path& state_dir,
                               const std::optional<std::string>& config, runtime::log::LocalUtcOffset offset);

}  // namespace trovane::cli::mesh_commands
