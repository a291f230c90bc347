#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdio>
#include <cstdlib>

#include "app/host_settings.hpp"
#include "app/memory_pressure.hpp"
#include "app/supervisor.hpp"
#include "runtime/log/log.hpp"
#include "runtime/runtime.hpp"

namespace trovane::app {

namespace log = runtime::log;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kShutdownTarget = "trovane_core::app::shutdown";
constexpr const char* kMeshShutdownTarget = "trovane_mesh::mesh::shutdown";

void report_exit(const std::string& name, const runtime::TaskExit& exit) {
  if (exit.kind == runtime::TaskExit::Kind::Finished) return;
  log::error(kShutdownTarget, "Service task failed during shutdown", {{"service", name}, {"error", exit.error}});
}
}  // namespace

boost::asio::awaitable<void> join_service_task(Clock::time_point deadline, runtime::ServiceTaskHandle task) {
  if (!task.task.valid()) co_return;
  if (auto exit = task.task.try_exit()) {
    report_exit(task.name, *exit);
    co_return;
  }
  if (auto exit = co_await task.task.join_until(deadline)) {
    report_exit(task.name, *exit);
    co_return;
  }
  log::warn(kShutdownTarget, "Shutdown timeout; aborting and joining service task", {{"service", task.name}});
  task.task.abort();
  (void)co_await task.task.join();
}

namespace {
[[noreturn]] void install_rule_broken(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}
}  // namespace

void ServerTaskSet::install_control_listener(std::vector<runtime::TaskHandle> listener) {
  if (control) install_rule_broken("control listener tasks already installed");
  control.emplace();
  control->listener = std::move(listener);
}

void ServerTaskSet::install_relay_server(std::vector<runtime::TaskHandle> tasks) {
  if (relay) install_rule_broken("relay server tasks already installed");
  relay = std::move(tasks);
}

void ServerTaskSet::install_control_direct_endpoint(std::vector<runtime::TaskHandle> tasks) {
  if (!control) install_rule_broken("control post-relay tasks require control listener tasks");
  if (direct_endpoint_installed_) install_rule_broken("control direct_endpoint tasks already installed");
  direct_endpoint_installed_ = true;
  control->direct_endpoint = std::move(tasks);
}

boost::asio::awaitable<void> run_shutdown_phase(ShutdownPhase phase) {
  const std::string& name = phase.name;
  log::debug(kMeshShutdownTarget, "mesh shutdown phase started",
             {{"phase", name}, {"task_count", phase.tasks.size()}});
  for (std::size_t index = 0; index < phase.tasks.size(); ++index) {
    runtime::TaskHandle task = std::move(phase.tasks[index]);
    auto exit = task.try_exit();
    if (!exit) exit = co_await task.join_until(phase.deadline);
    if (!exit) {
      log::warn(kMeshShutdownTarget, "mesh task did not stop; aborting and joining before cleanup",
                {{"event_kind", "mesh_shutdown_timeout"},
                 {"owner", "mesh_shutdown"},
                 {"operation", "join_task"},
                 {"failure_class", "timeout"},
                 {"phase", name},
                 {"task_index", index}});
      task.abort();
      (void)co_await task.join();
      continue;
    }
    if (exit->kind != runtime::TaskExit::Kind::Finished) {
      log::error(kMeshShutdownTarget, "mesh task failed during shutdown",
                 {{"event_kind", "mesh_shutdown_task_failure"},
                  {"owner", "mesh_shutdown"},
                  {"operation", "join_task"},
                  {"failure_class", "join_error"},
                  {"phase", name},
                  {"task_index", index},
                  {"error", exit->error}});
    }
  }
  log::debug(kMeshShutdownTarget, "mesh shutdown phase completed", {{"phase", name}});
}

boost::asio::awaitable<void> shutdown_server_tasks(ServerTaskSet& tasks, Clock::time_point deadline) {
  // Each phase is named before it is awaited: g++ 12 mishandles non-trivial temporaries in a
  // co_await's full-expression.
  if (auto relay = std::exchange(tasks.relay, std::nullopt)) {
    ShutdownPhase phase{"relay.server", std::move(*relay), deadline};
    co_await run_shutdown_phase(std::move(phase));
  }
  if (auto control = std::exchange(tasks.control, std::nullopt)) {
    ShutdownPhase direct{"control.direct_endpoint", std::move(control->direct_endpoint), deadline};
    co_await run_shutdown_phase(std::move(direct));
    ShutdownPhase listener{"control.listener", std::move(control->listener), deadline};
    co_await run_shutdown_phase(std::move(listener));
  }
}

boost::asio::awaitable<void> shutdown_supervisor(MeshSupervisor& s) {
  return shutdown_supervisor(s, Clock::now() + kShutdownJoinDeadline);
}

boost::asio::awaitable<void> shutdown_supervisor(MeshSupervisor& s, Clock::time_point deadline) {
  s.core_token.cancel();
  if (s.mesh_core) s.mesh_core->mesh_token.cancel();
  bump_memory_pressure_generation();

  if (auto producer = std::exchange(s.network_producer, std::nullopt)) {
    co_await join_service_task(deadline, std::move(*producer));
  }
  if (auto dispatcher = std::exchange(s.network_dispatcher, std::nullopt)) {
    co_await join_service_task(deadline, std::move(*dispatcher));
  }
  auto services = std::exchange(s.service_tasks, {});
  for (auto& task : services) co_await join_service_task(deadline, std::move(task));

  if (auto core = std::exchange(s.mesh_core, std::nullopt)) {
    core->mesh_token.cancel();
    auto tasks = std::exchange(core->server_tasks, std::nullopt);
    if (tasks) co_await shutdown_server_tasks(*tasks, Clock::now() + kShutdownJoinDeadline);
    // Also after a start that failed before its task set was kept.
    if (core->supervisor) mesh::roles::reset_mesh_readiness(*core->supervisor->readiness);
    if (tasks) log::info("trovane_mesh::mesh::roles::lifecycle", "mesh supervisor shutdown complete");
  }
}

namespace {

// The restore beside the supervisor shutdown: nothing to do unless start applied host settings.
boost::asio::awaitable<std::expected<HostSettingsRestoreReport, std::string>> restore_host_settings(
    std::filesystem::path state_dir, bool applied) {
  if (!applied) co_return HostSettingsRestoreReport{};
  auto job = [state_dir = std::move(state_dir)]() mutable { return restore_host_settings_on_linux(std::move(state_dir)); };
  auto op = runtime::spawn_blocking(std::move(job));
  auto outcome = co_await std::move(op);
  if (!outcome) co_return std::unexpected("system network settings worker failed: " + outcome.error().message());
  if (!*outcome) co_return std::unexpected(outcome->error().message());
  co_return **outcome;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> shutdown_and_restore_host_settings(
    const std::filesystem::path& state_dir, MeshSupervisor& supervisor, bool applied) {
  supervisor.core_token.cancel();
  if (supervisor.mesh_core) supervisor.mesh_core->mesh_token.cancel();
  auto restored = restore_host_settings(state_dir, applied);
  auto stopped = shutdown_supervisor(supervisor);
  auto restore = co_await (std::move(restored) && std::move(stopped));
  if (!restore) co_return "System network settings restore failed: " + restore.error();
  if (restore->external_changes_preserved > 0) {
    log::warn("trovane::cli",
              "System network settings changed externally while Trovane was running; preserved those values",
              {{"external_changes_preserved", restore->external_changes_preserved}});
  }
  co_return std::nullopt;
}

}  // namespace trovane::app
