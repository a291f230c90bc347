#pragma once

#include "cli/commands.hpp"
#include "cli/run_outcome.hpp"
#include "commons/local_utc_offset.hpp"

namespace trovane::cli::mesh {

// Every `mesh` subcommand.
CommandStatus run_mesh_command(const MeshCommand& command, const GlobalArgs& globals,
                               commons::LocalUtcOffset offset);

}  // namespace trovane::cli::mesh
