/*
 * Routes a parsed command line to its command body and turns each body's plain status into a
 * command result. run_command picks the body by the variant's alternative, and an absent command
 * runs start. Mesh and reload resolve the state directory first, and its error ends them before
 * the body runs. For `ip calc`, an optional GeoIP file is read on the runtime's blocking pool
 * while the calling thread waits, and the report is then printed to standard output. Version is
 * answered by the entry before the runtime exists, so reaching it here is an invariant failure.
 */
#include "cli/dispatch.hpp"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "cli/admin_token_command.hpp"
#include "cli/config_command.hpp"
#include "cli/ip_commands.hpp"
#include "cli/mesh_commands/mesh_command.hpp"
#include "cli/reload_command.hpp"
#include "cli/start_command.hpp"
#include "cli/system/system_command.hpp"
#include "cli/test_command.hpp"
#include "commons/exit_status.hpp"
#include "commons/os_error.hpp"
#include "commons/storage/managed_file.hpp"
#include "commons/storage/storage_paths.hpp"
#include "runtime/runtime.hpp"

namespace trovane::cli {
namespace {

// Merges the lambdas into one visitor, so std::visit picks the lambda whose parameter type matches
// the held alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Lifts a plain status into a result: success becomes Done, and an error text is passed on
// unchanged.
CommandResult done(CommandStatus status) {
  if (!status) return std::unexpected(std::move(status.error()));
  return RunOutcome::Done;
}

// The file is opened without blocking and must be a regular file: a FIFO or device at the path
// would otherwise hold the command forever.
std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  auto data = commons::storage::read_regular_file_nonblocking(path);
  if (!data) {
    // An error value of 0 is taken to mean the path is not a regular file; any other value is an
    // OS error number and is turned into its text.
    if (data.error() == 0) return std::unexpected(std::string("not a regular file"));
    return std::unexpected(commons::os_error_text(data.error()));
  }
  return std::move(*data);
}

// File reads block, so they run on the runtime's blocking pool, never on a worker.
std::expected<std::string, std::string> read_on_blocking_pool(const std::string& path) {
  // The lambda keeps its own copy of the path, since the read runs away from this call; a failed
  // background task becomes one fixed text.
  auto read = [path] { return read_whole_file(path); };
  auto failed = [](std::string) { return std::string("background task failed"); };
  auto op = runtime::read_on_blocking_pool(std::move(read), std::move(failed));
  // block_on holds the calling thread until the read has finished and hands back its result or
  // error.
  return runtime::Runtime::current().block_on(std::move(op));
}

// The state directory of the commands that need one before their body runs; its error is the
// command's error.
std::expected<std::filesystem::path, std::string> resolve_state_dir(const GlobalArgs& globals) {
  // The typed path is passed on as text; with no `--state-dir` the option stays empty.
  std::optional<std::string> option;
  if (globals.state_dir) option = globals.state_dir->string();
  return commons::storage::resolve_state_dir(option);
}

// Each ip subcommand returns a plain status, so each one is wrapped by done.
CommandResult run_ip(const IpCommand& ip) {
  return std::visit(Overloaded{
                        [](const IpCalcArgs& args) { return done(run_ip_calc(args)); },
                        [](const IpContainsArgs& args) { return done(run_ip_contains(args)); },
                        [](const IpMergeArgs& args) { return done(run_ip_merge(args)); },
                    },
                    ip.command);
}

}  // namespace

// Naming a GeoIP file does not make the command succeed: calculate_ip_info refuses any GeoIP data.
// With a file, the result is a read error carrying the path, an invalid-address error, or the
// dataset error.
CommandStatus run_ip_calc(const IpCalcArgs& args) {
  std::optional<std::string> geoip_data;
  if (args.geoip_path) {
    auto data = read_on_blocking_pool(*args.geoip_path);
    if (!data) return std::unexpected(fmt::format("Failed to read GeoIP file '{}': {}", *args.geoip_path, data.error()));
    geoip_data = std::move(*data);
  }
  auto report = calculate_ip_info(args.address, geoip_data);
  if (!report) return std::unexpected(std::move(report.error()));
  const std::string text = format_ip_calc_report(*report);
  // A short write and a failed flush both count as failure, and errno supplies the reason.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return std::unexpected(fmt::format("failed to write to standard output: {}", commons::os_error_text(errno)));
  }
  return {};
}

CommandResult run_command(const Cli& cli, runtime::log::LocalUtcOffset offset) {
  const GlobalArgs globals = cli.globals();
  // No command behaves exactly like an explicit `start` with default arguments.
  if (!cli.command) return run_start_command(StartCommand{}, globals, offset);
  return std::visit(
      Overloaded{
          [&](const StartCommand& c) { return run_start_command(c, globals, offset); },
          [&](const TestCommand& c) { return done(run_test_command(c, globals)); },
          [&](const ConfigCommand& c) { return done(run_config_migrate(c.migrate, globals)); },
          [&](const AdminCommand& c) { return done(run_admin_token_generate(c.token.generate, globals)); },
          [&](const mesh_commands::MeshCommand& c) -> CommandResult {
            // Mesh needs the state directory, so its resolution error becomes the command's error
            // and mesh never runs.
            auto state_dir = resolve_state_dir(globals);
            if (!state_dir) return std::unexpected(std::move(state_dir.error()));
            return done(mesh_commands::run_mesh_command(c, *state_dir, globals.config, offset));
          },
          [&](const ReloadCommand&) -> CommandResult {
            // Resolved only to fail early: reload does not use it.
            if (auto state_dir = resolve_state_dir(globals); !state_dir) {
              return std::unexpected(std::move(state_dir.error()));
            }
            return done(run_reload_command());
          },
          [&](const SystemCommand& c) { return done(system::run_system_command(c, globals)); },
          [&](const IpCommand& c) { return run_ip(c); },
          [&](const VersionCommand&) -> CommandResult {
            commons::invariant_failure("entered unreachable code: handled before runtime startup");
          },
      },
      *cli.command);
}

}  // namespace trovane::cli
