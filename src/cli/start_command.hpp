#pragma once

#include "cli/commands.hpp"
#include "cli/run_outcome.hpp"
#include "commons/local_utc_offset.hpp"

namespace trovane::cli {

// `start`, and the program run without a command.
CommandResult run_start_command(const StartCommand& command, const GlobalArgs& globals,
                                commons::LocalUtcOffset offset);

}  // namespace trovane::cli
