#pragma once

#include "cli/commands.hpp"
#include "cli/run_outcome.hpp"
#include "runtime/log/local_offset.hpp"

namespace trovane::cli {

// `start`, and the program run without a command.
CommandResult run_start_command(const StartCommand& command, const GlobalArgs& globals,
                                runtime::log::LocalUtcOffset offset);

}  // namespace trovane::cli
