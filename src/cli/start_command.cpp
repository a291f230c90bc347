/*
 * Runs the server for `start`. It resolves the state directory, then the configuration path
 * against it, and loads the pending startup request.
 */
#include "cli/start_command.hpp"

#include "app/start.hpp"
#include "commons/storage/storage_paths.hpp"
#include "runtime/runtime.hpp"

namespace trovane::cli {

CommandResult run_start_command(const StartCommand&, const GlobalArgs& globals, runtime::log::LocalUtcOffset offset) {
  std::optional<std::string> state_dir_text;
  if (globals.state_dir) state_dir_text = globals.state_dir->string();
  auto state_dir = commons::storage::resolve_state_dir(state_dir_text);
  if (!state_dir) return std::unexpected(state_dir.error());
  auto config_path = commons::storage::resolve_config_path(globals.config, *state_dir);
  auto startup = app::load_startup_request(*state_dir);
  if (!startup) return std::unexpected(std::move(startup.error()));
  // Blocks on the current runtime until run_start finishes. finish_startup_request combines that
  // result with the request, and only a RestartRequested outcome maps to
  // RunOutcome::RestartRequested.
  auto result = app::finish_startup_request(
      *startup, runtime::Runtime::current().block_on(app::run_start(config_path, *state_dir, *startup, offset)));
  if (!result) return std::unexpected(std::move(result.error()));
  return *result == app::StartOutcome::RestartRequested ? RunOutcome::RestartRequested : RunOutcome::Done;
}

}  // namespace trovane::cli
