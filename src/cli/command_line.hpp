#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/commands.hpp"

namespace trovane::cli {

// What parsing the process arguments led to: either a command line to run, or an exit status with
// what the parser had to say (help and version on standard output, errors on standard error).
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_status = 0;
  std::string out;
  std::string err;
};

// Parses the arguments that follow the program name against the whole command tree.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace trovane::cli
