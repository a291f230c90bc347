/*
 * Starts the Admin API from the loaded configuration, then waits for its readiness signal before
 * handing its task to the instance's service list.
 */
#include "app/admin_api_step.hpp"

#include "runtime/runtime.hpp"

namespace trovane::app {

std::expected<std::optional<admin::server::AdminApiStarted>, std::string> bind_admin_api(
    Instance& s, std::optional<admin::server::MeshAdminContext> mesh) {
  auto config = s.config->load();
  // A configuration that does not load is treated like a disabled Admin API: the result is
  // nothing, not an error.
  if (!config || !config->listeners.admin.enabled) return std::nullopt;
  admin::server::AdminApiSettings settings;
  settings.bind_addr = config->listeners.admin.bind_addr;
  // 1000 ms when the configuration has no admin section.
  settings.live_metrics_interval_ms = config->admin ? config->admin->metrics_live.interval_ms : 1000;
  settings.published = s.admin_settings;
  settings.core_token = s.core_token;
  settings.mesh = std::move(mesh);
  auto started = admin::server::start_admin_api(runtime::Runtime::current().executor(), std::move(settings));
  if (!started) return std::unexpected(started.error());
  return std::move(*started);
}

boost::asio::awaitable<std::expected<void, std::string>> await_admin_ready(Instance& s,
                                                                          admin::server::AdminApiStarted started) {
  // An empty result means the channel closed before the server reported readiness.
  auto ready = co_await started.ready.recv();
  // On failure the task is released without an abort; the caller's failure path cancels the tokens.
  if (!ready) co_return std::unexpected(std::string("Admin service startup channel closed before readiness"));
  // The task joins the service list only after readiness.
  s.service_tasks.push_back(runtime::ServiceTaskHandle{"Admin", std::move(started.task)});
  co_return std::expected<void, std::string>{};
}

}  // namespace trovane::app
