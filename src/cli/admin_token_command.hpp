#pragma once

#include "cli/commands.hpp"
#include "cli/run_outcome.hpp"

namespace trovane::cli {

// `admin token generate`.
CommandStatus run_admin_token_generate(const AdminTokenGenerateCommand& command, const GlobalArgs& globals);

}  // namespace trovane::cli
