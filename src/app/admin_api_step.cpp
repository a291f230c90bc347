#include "app/admin_api_step.hpp"

#include "admin/server/server.hpp"
#include "runtime/runtime.hpp"

namespace trovane::app {

std::expected<void, std::string> start_admin_api_step(MeshSupervisor& s) {
  auto config = s.config->load();
  if (!config || !config->listeners.admin.enabled) return {};
  admin::server::AdminApiSettings settings;
  settings.bind_addr = config->listeners.admin.bind_addr;
  settings.live_metrics_interval_ms = config->admin ? config->admin->metrics_live.interval_ms : 1000;
  settings.published = s.admin_settings;
  settings.core_token = s.core_token;
  auto started = admin::server::start_admin_api(runtime::Runtime::current().executor(), std::move(settings));
  if (!started) return std::unexpected(started.error());
  s.service_tasks.push_back(runtime::ServiceTaskHandle{"Admin", std::move(started->task)});
  return {};
}

}  // namespace trovane::app
