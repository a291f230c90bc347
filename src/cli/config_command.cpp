#include "cli/config_command.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "app/config_migration/migrate_command.hpp"
#include "commons/os_error.hpp"

namespace trovane::cli {

// The global `--config` and `--state-dir` have no say here: the command names its files itself.
CommandStatus run_config_migrate(const MigrateCommand& command, const GlobalArgs&) {
  auto report = app::config_migration::run_config_migrate({command.input, command.output, command.force});
  if (!report) return std::unexpected(std::move(report.error()));
  if (std::fwrite(report->data(), 1, report->size(), stdout) != report->size() || std::fflush(stdout) != 0) {
    return std::unexpected(fmt::format("failed to write to standard output: {}", commons::os_error_text(errno)));
  }
  return {};
}

}  // namespace trovane::cli
