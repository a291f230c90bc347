#include "cli/system/system_command.hpp"

namespace trovane::cli::system {

CommandStatus run_system_command(const SystemCommand&, const GlobalArgs&) {
  return std::unexpected(not_available_yet("system"));
}

}  // namespace trovane::cli::system
