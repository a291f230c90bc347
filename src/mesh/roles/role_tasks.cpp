/*
 * Records the task handles that the mesh roles start, and stops them in named phases. The install
 * methods fill a ServerTaskSet one part at a time. They abort the process on a repeated install,
 * or on a direct-endpoint install that comes before the control listener. shutdown_server_tasks
 * empties the set and hands each part's handles to run_shutdown_phase, which joins them one by one
 * against a shared deadline. A task that misses the deadline is aborted and still joined. A task
 * that ended in any way other than Finished is logged as an error, and the phase goes on.
 */
#include "mesh/roles/role_tasks.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "mesh/roles/log_targets.hpp"
#include "runtime/log/log.hpp"

namespace trovane::mesh::roles {

namespace log = runtime::log;
using Clock = std::chrono::steady_clock;

namespace {

// Prints the message to stderr and aborts without unwinding; callers use it only for install-order
// mistakes, which no caller can recover from.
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
  // A separate flag is kept because the direct-endpoint vector may be empty, and an empty vector
  // cannot tell an install of no tasks from no install.
  if (direct_endpoint_installed_) install_rule_broken("control direct_endpoint tasks already installed");
  direct_endpoint_installed_ = true;
  control->direct_endpoint = std::move(tasks);
}

boost::asio::awaitable<void> run_shutdown_phase(ShutdownPhase phase) {
  const std::string& name = phase.name;
  log::debug(kMeshShutdownTarget, "mesh shutdown phase started",
             {{"phase", name}, {"task_count", phase.tasks.size()}});
  for (std::size_t index = 0; index < phase.tasks.size(); ++index) {
    // The handle is moved out so the phase owns it; tasks are joined in list order under one
    // deadline, so a slow early task leaves less time for later ones.
    runtime::TaskHandle task = std::move(phase.tasks[index]);
    auto exit = task.try_exit();
    // try_exit checks without waiting; only a task that is still running is awaited, and only up
    // to the phase deadline.
    if (!exit) exit = co_await task.join_until(phase.deadline);
    if (!exit) {
      log::warn(kMeshShutdownTarget, "mesh task did not stop; aborting and joining before cleanup",
                {{"event_kind", "mesh_shutdown_timeout"},
                 {"owner", "mesh_shutdown"},
                 {"operation", "join_task"},
                 {"failure_class", "timeout"},
                 {"phase", name},
                 {"task_index", index}});
      // The aborted task is joined with no deadline before moving on, so nothing after the phase
      // overlaps it; its exit kind is not inspected and no failure is logged for it.
      task.abort();
      (void)co_await task.join();
      continue;
    }
    // Any exit kind other than Finished counts as a failure: it is logged with the exit's error
    // text and the loop continues with the next task.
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
    // The direct-endpoint tasks are joined before the listener list, which holds the accept loop
    // and then the hub event loop; std::exchange already emptied tasks.control, so a repeated call
    // skips this block.
    ShutdownPhase direct{"control.direct_endpoint", std::move(control->direct_endpoint), deadline};
    co_await run_shutdown_phase(std::move(direct));
    ShutdownPhase listener{"control.listener", std::move(control->listener), deadline};
    co_await run_shutdown_phase(std::move(listener));
  }
}

}  // namespace trovane::mesh::roles
