#pragma once

// The Admin API step of the service start, in two halves around the network services: bind the
// listener from `listeners.admin.bind_addr` and spawn the server (a bad address stops the start
// before anything runs), then wait until it listens and enter its task as "Admin" so that
// shutdown joins it.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "admin/server/server.hpp"
#include "app/instance.hpp"

namespace trovane::app {

// Nothing when `listeners.admin.enabled` is false. The error is the operator's text.
std::expected<std::optional<admin::server::AdminApiStarted>, std::string> bind_admin_api(
    Instance& instance, std::optional<admin::server::MeshAdminContext> mesh);

boost::asio::awaitable<std::expected<void, std::string>> await_admin_ready(Instance& instance,
                                                                          admin::server::AdminApiStarted started);

}  // namespace trovane::app
