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
#include "runtime/log/local_offset.hpp"

namespace trovane::app {

// Declared only: the `start` command needs no more than run_start, and app/supervisor.hpp brings in
// every role's headers.
struct MeshSupervisor;
struct ReloadOutcome;

enum class StartOutcome { Done, RestartRequested };

// Starts the services that the configuration enables and enters their tasks in the supervisor
// (the Admin API, with a clone of the control-request sender; the network monitor and recovery;
// the mesh roles). Whatever it started stays reachable from the supervisor when it fails.
using ServiceStarter =
    std::function<boost::asio::awaitable<std::expected<void, commons::storage::CoreError>>(MeshSupervisor&)>;
boost::asio::awaitable<std::expected<void, commons::storage::CoreError>> start_mesh_supervisor(
    MeshSupervisor& supervisor);

boost::asio::awaitable<std::expected<StartOutcome, std::string>> run_start(
    commons::storage::ConfigPathChoice config_path, std::filesystem::path state_dir, StartupRequestSlot& startup,
    runtime::log::LocalUtcOffset offset, ServiceStarter start_services = start_mesh_supervisor);

// Reads the instance's file again and swaps in what may change at run time; names the changed
// keys that need a restart instead of applying anything.
boost::asio::awaitable<std::expected<ReloadOutcome, config::ConfigError>> reload_running_config(
    MeshSupervisor& supervisor);

}  // namespace trovane::app
