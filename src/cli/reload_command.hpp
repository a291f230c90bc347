#pragma once

#include "cli/commands.hpp"
#include "cli/run_outcome.hpp"

namespace trovane::cli {

// `reload`: signals a running instance. It finds the instance by itself; the dispatch has only
// checked that a state directory resolves.
CommandStatus run_reload_command();

}  // namespace trovane::cli
