#pragma once

#include "cli/commands.hpp"
#include "cli/run_outcome.hpp"

namespace trovane::cli {

// `test`: validates the configuration and prints the report.
CommandStatus run_test_command(const TestCommand& command, const GlobalArgs& globals);

}  // namespace trovane::cli
