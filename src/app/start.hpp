#pragma once

// The `start` command's life cycle: configuration, limits and logging, the instance and its
// services, then the wait for signals and control requests, reload, and the ordered shutdown.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "app/startup_report.hpp"
#include "commons/storage/core_error.hpp"
#include "config/load_errors.hpp"
#include "commons/storage/storage_paths.hpp"
#include "mesh/roles/start_error.hpp"
#include "runtime/log/local_offset.hpp"

namespace trovane::app {

// Declared only: the `start` command needs no more than run_start, and app/instance.hpp brings in
// every role's headers.
struct Instance;
struct ReloadOutcome;

enum class StartOutcome { Done, RestartRequested };

// Starts the services that the configuration enables and enters their tasks in the instance
// (the Admin API, with a clone of the control-request sender; the network monitor and recovery;
// the mesh roles). Whatever it started stays reachable from the instance when it fails.
using ServiceStarter =
    std::function<boost::asio::awaitable<std::expected<void, commons::storage::CoreError>>(Instance&)>;
boost::asio::awaitable<std::expected<void, commons::storage::CoreError>> start_instance_services(Instance& instance);

// The services' last step: starts the instance's mesh roles, if it has any, and hands the
// certificates their listeners serve to the Admin API's join codes.
boost::asio::awaitable<std::expected<void, mesh::roles::SupervisorError>> start_instance_mesh_roles(Instance& instance);

boost::asio::awaitable<std::expected<StartOutcome, std::string>> run_start(
    commons::storage::ConfigPathChoice config_path, std::filesystem::path state_dir, StartupRequestSlot& startup,
    runtime::log::LocalUtcOffset offset, ServiceStarter start_services = start_instance_services);

// Reads the instance's file again and swaps in what may change at run time; names the changed
// keys that need a restart instead of applying anything.
boost::asio::awaitable<std::expected<ReloadOutcome, config::ConfigError>> reload_running_config(
    Instance& instance);

}  // namespace trovane::app
