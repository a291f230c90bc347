#pragma once

#include <string>

#include "cli/run_outcome.hpp"

namespace trovane::cli {

// How the process ends after a command: what it prints, its status, and whether it ends at once
// (without shutting the runtime down) rather than returning from run_main.
struct CommandEnding {
  int status = 0;
  std::string out;
  std::string err;
  bool at_once = false;
};
CommandEnding command_ending(const CommandResult& result);

// Runs the command line and returns the process exit status.
int run_main(int argc, char** argv);

}  // namespace trovane::cli
