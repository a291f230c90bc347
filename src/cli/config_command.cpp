#include "cli/config_command.hpp"

namespace trovane::cli {

CommandStatus run_config_migrate(const MigrateCommand&, const GlobalArgs&) {
  return std::unexpected(not_available_yet("config migrate"));
}

}  // namespace trovane::cli
