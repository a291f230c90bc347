#include "cli/admin_token_command.hpp"

namespace trovane::cli {

CommandStatus run_admin_token_generate(const AdminTokenGenerateCommand&, const GlobalArgs&) {
  return std::unexpected(not_available_yet("admin token generate"));
}

}  // namespace trovane::cli
