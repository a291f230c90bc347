#include "cli/start_command.hpp"

namespace trovane::cli {

CommandResult run_start_command(const StartCommand&, const GlobalArgs&, commons::LocalUtcOffset) {
  return std::unexpected(not_available_yet("start"));
}

}  // namespace trovane::cli
