#include "cli/test_command.hpp"

namespace trovane::cli {

CommandStatus run_test_command(const TestCommand&, const GlobalArgs&) {
  return std::unexpected(not_available_yet("test"));
}

}  // namespace trovane::cli
