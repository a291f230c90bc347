/*
 * Stops an instance. It cancels the core and mesh tokens, then joins the network producer, the
 * dispatcher and the service tasks in that order under one shared deadline, and finally stops the
 * mesh roles. A task that misses the deadline is aborted and then joined with no limit. The
 * host-settings restore runs alongside the instance shutdown, and its error or its count of
 * externally changed values is reported once both have finished.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdio>
#include <cstdlib>

#include "app/host_settings.hpp"
#include "app/log_targets.hpp"
#include "app/memory_pressure.hpp"
#include "app/instance.hpp"
#include "mesh/roles/start.hpp"
#include "runtime/log/log.hpp"
#include "runtime/runtime.hpp"

namespace trovane::app {

namespace log = runtime::log;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

void report_exit(const std::string& name, const runtime::TaskExit& exit) {
  // A task that finished normally is silent; every other exit kind is logged as a failure.
  if (exit.kind == runtime::TaskExit::Kind::Finished) return;
  log::error(kShutdownTarget, "Service task failed during shutdown", {{"service", name}, {"error", exit.error}});
}
}  // namespace

boost::asio::awaitable<void> join_service_task(Clock::time_point deadline, runtime::ServiceTaskHandle task) {
  if (!task.task.valid()) co_return;
  // A task that has already exited is reported without waiting.
  if (auto exit = task.task.try_exit()) {
    report_exit(task.name, *exit);
    co_return;
  }
  // An empty result is taken as a missed deadline and falls through to the abort below.
  if (auto exit = co_await task.task.join_until(deadline)) {
    report_exit(task.name, *exit);
    co_return;
  }
  log::warn(kShutdownTarget, "Shutdown timeout; aborting and joining service task", {{"service", task.name}});
  // After the abort the join has no deadline, so shutdown waits for the task to end however long
  // it takes.
  task.task.abort();
  (void)co_await task.task.join();
}

boost::asio::awaitable<void> shutdown_instance(Instance& s) {
  return shutdown_instance(s, Clock::now() + kShutdownJoinDeadline);
}

// Tokens are cancelled before any join so the tasks are already stopping while they are awaited;
// the raised generation ends the memory-pressure monitor.
boost::asio::awaitable<void> shutdown_instance(Instance& s, Clock::time_point deadline) {
  s.core_token.cancel();
  if (s.mesh) s.mesh->token.cancel();
  bump_memory_pressure_generation();

  // std::exchange empties each slot, so a second shutdown of the same instance skips tasks already
  // joined.
  if (auto producer = std::exchange(s.network_producer, std::nullopt)) {
    co_await join_service_task(deadline, std::move(*producer));
  }
  if (auto dispatcher = std::exchange(s.network_dispatcher, std::nullopt)) {
    co_await join_service_task(deadline, std::move(*dispatcher));
  }
  // All service tasks share one deadline, so later tasks get only the time that earlier joins
  // left.
  auto services = std::exchange(s.service_tasks, {});
  for (auto& task : services) co_await join_service_task(deadline, std::move(task));

  if (auto roles = std::exchange(s.mesh, std::nullopt)) co_await mesh::roles::stop_mesh_roles(*roles);
}

namespace {

// The restore beside the instance shutdown: nothing to do unless start applied host settings.
boost::asio::awaitable<std::expected<HostSettingsRestoreReport, std::string>> restore_host_settings(
    std::filesystem::path state_dir, bool applied) {
  // Nothing was changed on the host, so an empty report counts as a successful restore.
  if (!applied) co_return HostSettingsRestoreReport{};
  auto job = [state_dir = std::move(state_dir)]() mutable { return restore_host_settings_on_linux(std::move(state_dir)); };
  auto op = runtime::spawn_blocking(std::move(job));
  auto outcome = co_await std::move(op);
  // The outer error means the blocking worker itself failed; the inner one is the restore's own
  // error.
  if (!outcome) co_return std::unexpected("system network settings worker failed: " + outcome.error().message());
  if (!*outcome) co_return std::unexpected(outcome->error().message());
  co_return **outcome;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> shutdown_and_restore_host_settings(
    const std::filesystem::path& state_dir, Instance& instance, bool applied) {
  // Cancelling here lets services begin stopping while the restore is being set up;
  // shutdown_instance cancels again, which changes nothing further.
  instance.core_token.cancel();
  if (instance.mesh) instance.mesh->token.cancel();
  auto restored = restore_host_settings(state_dir, applied);
  auto stopped = shutdown_instance(instance);
  // Both operations run together and this waits for both; only the restore's result is inspected.
  auto restore = co_await (std::move(restored) && std::move(stopped));
  if (!restore) co_return "System network settings restore failed: " + restore.error();
  // Externally changed values are only warned about; the shutdown still counts as a success.
  if (restore->external_changes_preserved > 0) {
    log::warn(kCliTarget,
              "System network settings changed externally while Trovane was running; preserved those values",
              {{"external_changes_preserved", restore->external_changes_preserved}});
  }
  co_return std::nullopt;
}

}  // namespace trovane::app
