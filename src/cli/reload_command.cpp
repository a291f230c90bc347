#include "cli/reload_command.hpp"

namespace trovane::cli {

CommandStatus run_reload_command() {
  return std::unexpected(not_available_yet("reload"));
}

}  // namespace trovane::cli
