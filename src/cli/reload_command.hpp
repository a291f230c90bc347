#pragma once

#include "cli/commands.hpp"
#include "cli/run_outcome.hpp"

namespace trovane::cli {

// `reload`: signals a running instance.
CommandStatus run_reload_command(const ReloadCommand& command, const GlobalArgs& globals);

}  // namespace trovane::cli
