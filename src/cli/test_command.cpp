/*
 * Copies `test`'s --full flag and the global options into ConfigTestOptions and runs the
 * configuration check, writing its report to stdout.
 */
#include "cli/test_command.hpp"

#include <cstdio>

#include "app/config_test_command.hpp"

namespace trovane::cli {

CommandStatus run_test_command(const TestCommand& command, const GlobalArgs& globals) {
  app::ConfigTestOptions options;
  options.config = globals.config;
  // The state directory stays unset when the option is absent, leaving resolution to the config
  // test.
  if (globals.state_dir) options.state_dir = globals.state_dir->native();
  options.full = command.full;
  return app::run_config_test(options, stdout);
}

}  // namespace trovane::cli
