/*
 * Maps the parsed `admin token generate` arguments and any global state directory onto the app
 * options and runs the command with output on stdout.
 */
#include "cli/admin_token_command.hpp"

#include <cstdio>

#include "app/admin_token_command.hpp"

namespace trovane::cli {

CommandStatus run_admin_token_generate(const AdminTokenGenerateCommand& command, const GlobalArgs& globals) {
  app::AdminTokenGenerateOptions options;
  if (globals.state_dir) options.state_dir = globals.state_dir->native();
  options.output_file = command.output_file;
  options.force = command.force;
  options.show_token = command.show_token;
  return app::run_admin_token_generate(options, stdout);
}

}  // namespace trovane::cli
