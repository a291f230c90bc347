#pragma once

#include "cli/commands.hpp"
#include "cli/run_outcome.hpp"

namespace trovane::cli::system {

// Every `system` subcommand: takes `--config` and `--state-dir` unresolved.
CommandStatus run_system_command(const SystemCommand& command, const GlobalArgs& globals);

}  // namespace trovane::cli::system
