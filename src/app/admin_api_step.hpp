#pragma once

// The Admin API step of the service start: bind the listener from `listeners.admin.bind_addr`,
// register the live-metrics broadcaster, spawn the server and enter its task as "Admin" so that
// shutdown joins it.

#include <expected>
#include <string>

#include "app/supervisor.hpp"

namespace trovane::app {

// Does nothing when `listeners.admin.enabled` is false. The error is the operator's text.
std::expected<void, std::string> start_admin_api_step(MeshSupervisor& supervisor);

}  // namespace trovane::app
