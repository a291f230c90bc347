#pragma once

#include "cli/commands.hpp"
#include "cli/run_outcome.hpp"

namespace trovane::cli {

// `config migrate`: takes `--config` and `--state-dir` unresolved.
CommandStatus run_config_migrate(const MigrateCommand& command, const GlobalArgs& globals);

}  // namespace trovane::cli
