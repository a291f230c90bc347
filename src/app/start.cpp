/*
 * Starts an instance and keeps it running until a signal or a control request ends it. Start reads
 * the configuration file on the blocking pool, checks it, prepares storage, raises the descriptor
 * limit, starts logging, builds the instance, assembles the mesh roles, starts the services,
 * applies host network settings, reports readiness and enters the wait loop. Most failures after
 * the instance is built shut it down before returning. A reload re-reads and re-checks the file,
 * then either names the keys that need a restart or swaps the new settings in.
 */
#include "app/start.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new in these
// two functions and warns; the frame is allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "app/admin_api_step.hpp"
#include "app/bypass.hpp"
#include "app/config_loading.hpp"
#include "app/fd_limit.hpp"
#include "app/host_settings.hpp"
#include "app/log_targets.hpp"
#include "app/logging_setup.hpp"
#include "app/memory_pressure.hpp"
#include "app/mesh_admin_context.hpp"
#include "app/network_recovery.hpp"
#include "app/restart_keys.hpp"
#include "app/start_config_check.hpp"
#include "app/storage_preflight.hpp"
#include "app/instance.hpp"
#include "app/wait_loop.hpp"
#include "commons/storage/core_error.hpp"
#include "config/load_section_checks.hpp"
#include "commons/storage/managed_file.hpp"
#include "commons/storage/path_text.hpp"
#include "runtime/heap_trim.hpp"
#include "runtime/log/log.hpp"
#include "runtime/runtime.hpp"
#include "commons/text.hpp"
#include "mesh/roles/assembly.hpp"
#include "mesh/roles/start.hpp"
#include "version.hpp"

namespace trovane::app {

namespace log = runtime::log;
using commons::storage::CoreError;
using commons::storage::display_path;

namespace {

using StartResult = std::expected<StartOutcome, std::string>;

// The file read runs as blocking work; a read error becomes its text, and a failed background task
// becomes a fixed message.
boost::asio::awaitable<std::expected<std::string, std::string>> read_on_blocking_pool(std::filesystem::path path) {
  auto read = [path]() -> std::expected<std::string, std::string> {
    auto text = config::read_config_file(path);
    if (!text) return std::unexpected(text.error().text());
    return std::move(*text);
  };
  auto failed = [](std::string) { return std::string("background task failed"); };
  auto op = runtime::read_on_blocking_pool(std::move(read), std::move(failed));
  co_return co_await std::move(op);
}

MemoryPressureSettings memory_settings(const config::Config& c) {
  return {c.memory_pressure.warning_bytes, c.memory_pressure.critical_bytes, c.memory_pressure.emergency_bytes,
          c.memory_pressure.check_interval_ms};
}

// Assembles the instance from the loaded configuration; nothing is started yet.
std::expected<void, CoreError> build_instance(Instance& s, const config::Config& loaded,
                                                     const commons::storage::StoragePaths& paths,
                                                     const config::CapabilityOptions& options) {
  // Everything below uses the checked copy in effective rather than loaded.
  auto effective = config::check_build_capabilities(loaded, options);
  if (!effective) return std::unexpected(CoreError(CoreError::Kind::ConfigValidation, effective.error()));
  config::Config& config = effective->config;
  if (auto e = config::validate_sniff_and_hijack(config)) {
    return std::unexpected(CoreError(CoreError::Kind::ConfigValidation, std::move(*e)));
  }
  // Storage is checked before anything is stored in the instance, so a failure here leaves it
  // untouched.
  if (auto preflight = preflight_managed_state(config, paths); !preflight) return std::unexpected(preflight.error());
  warn_legacy_join_token(config, paths);
  // The state directory is created only when the mesh is enabled.
  if (config.mesh && config.mesh->enabled) {
    if (auto made = commons::storage::ensure_managed_dir(paths.state_dir); !made) {
      return std::unexpected(CoreError(CoreError::Kind::ServiceStart, made.error().message()));
    }
  }
  log_config_warnings(effective->warnings);
  s.paths = paths;
  s.capability_options = options;
  s.config->store(config);
  s.admin_settings = build_admin_runtime_settings(config.listeners.admin.enabled, config.admin);
  publish_runtime_config_snapshot(*s.admin_settings, config, effective->warnings);
  s.bypass = build_initial_bypass_config(config);
  s.network_events.emplace(platform::network::kNetworkEventCapacity);
  auto [tx, rx] = runtime::make_channel<ControlRequest>(kControlQueueCapacity);
  s.control_tx = std::move(tx);
  s.control_rx = std::move(rx);
  // A fresh core token for each build; the monitor and the heap-trim loop hold its children, so
  // cancelling it at shutdown reaches them.
  s.core_token = runtime::ShutdownToken();
  auto memory = memory_settings(config);
  // When no threshold is set, no monitor starts, but the generation is still raised.
  if (memory.any_threshold()) {
    // Nobody waits for the monitor; the generation raised at shutdown ends it.
    (void)start_memory_pressure_monitor(runtime::Runtime::current().executor(), memory, s.core_token.child());
  } else {
    bump_memory_pressure_generation();
  }
  // Freed burst memory goes back to the system; the loop ends with the core.
  boost::asio::co_spawn(runtime::Runtime::current().executor(), runtime::heap_trim_loop(s.core_token.child()),
                        boost::asio::detached);
  return {};
}

// The host-settings worker's outcome as start logs it: nothing after a successful apply.
boost::asio::awaitable<std::optional<std::string>> apply_host_settings(SystemSettingsPlan plan,
                                                                       std::filesystem::path state_dir) {
  // The plan and state directory move into the job, so the worker owns them while it runs on the
  // blocking pool.
  auto job = [plan = std::move(plan), state_dir = std::move(state_dir)]() mutable {
    return apply_host_settings_on_linux(std::move(plan), std::move(state_dir));
  };
  auto op = runtime::spawn_blocking(std::move(job));
  auto outcome = co_await std::move(op);
  // The first case is a failure of the worker itself; the second is the error the apply returned.
  if (!outcome) co_return "system network settings worker failed: " + outcome.error().message();
  if (!*outcome) co_return outcome->error().message();
  co_return std::nullopt;
}

// The mesh roles; the control store is opened on the blocking pool, where store writes belong.
boost::asio::awaitable<std::expected<void, CoreError>> assemble_mesh_roles_on_blocking_pool(Instance& s) {
  // The job captures the loaded configuration and a copy of the paths, so it reads nothing from
  // the instance while it runs on the pool.
  auto job = [config = s.config->load(), paths = s.paths] { return mesh::roles::assemble_mesh_roles(*config, paths); };
  auto op = runtime::spawn_blocking(std::move(job));
  auto mesh = co_await std::move(op);
  if (!mesh) co_return std::unexpected(CoreError(CoreError::Kind::ServiceStart, "background task failed"));
  if (!*mesh) co_return std::unexpected(mesh->error());
  // The instance gets its mesh roles only on success; on failure s.mesh keeps its earlier value.
  s.mesh = std::move(**mesh);
  co_return std::expected<void, CoreError>{};
}

boost::asio::awaitable<std::optional<std::string>> shutdown_all(Instance& s, bool applied) {
  co_return co_await shutdown_and_restore_host_settings(s.paths.state_dir, s, applied);
}

}  // namespace

boost::asio::awaitable<std::expected<void, mesh::roles::SupervisorError>> start_instance_mesh_roles(
    Instance& instance) {
  // Without mesh roles there is nothing to start, which counts as success.
  if (!instance.mesh) co_return std::expected<void, mesh::roles::SupervisorError>{};
  if (auto started = co_await mesh::roles::start_mesh_roles(*instance.mesh); !started) {
    co_return std::unexpected(started.error());
  }
  // Served certificates are published only after every role has started.
  instance.served_certificates->set(instance.mesh->served.control, instance.mesh->served.relay);
  co_return std::expected<void, mesh::roles::SupervisorError>{};
}

// The Admin API, the network monitor and recovery (mesh or not), then the mesh roles; every task
// is entered in the instance as it starts, so the caller's failure path stops what ran.
boost::asio::awaitable<std::expected<void, CoreError>> start_instance_services(Instance& instance) {
  // An empty value means no Admin API was bound, and the readiness wait below is skipped.
  auto admin = bind_admin_api(instance, build_mesh_admin_context(instance));
  if (!admin) co_return std::unexpected(CoreError(CoreError::Kind::ServiceStart, admin.error()));
  // The network monitor is spawned before the Admin API readiness wait, so it runs even when that
  // wait later fails.
  spawn_network_monitor(instance);
  if (*admin) {
    auto started = std::move(**admin);
    if (auto ready = co_await await_admin_ready(instance, std::move(started)); !ready) {
      co_return std::unexpected(CoreError(CoreError::Kind::ServiceStart, ready.error()));
    }
  }
  if (auto roles = co_await start_instance_mesh_roles(instance); !roles) {
    co_return std::unexpected(
        CoreError(CoreError::Kind::ServiceStart, "mesh supervisor start failed: " + roles.error().message()));
  }
  co_return std::expected<void, CoreError>{};
}

boost::asio::awaitable<std::expected<ReloadOutcome, config::ConfigError>> reload_running_config(Instance& s) {
  using config::ConfigError;
  // Every check below returns before anything is swapped, so a failed reload leaves the running
  // settings as they were.
  if (!s.paths.config_path) co_return std::unexpected(ConfigError(ConfigError::Kind::PathNotSet, {}));
  auto text = co_await read_on_blocking_pool(*s.paths.config_path);
  if (!text) co_return std::unexpected(ConfigError(ConfigError::Kind::Read, text.error()));
  auto loaded = config::parse_and_validate_config(*text);
  if (!loaded) co_return std::unexpected(ConfigError::from(loaded.error()));
  auto effective = config::check_build_capabilities(std::move(loaded->config), s.capability_options);
  if (!effective) co_return std::unexpected(ConfigError(ConfigError::Kind::Validation, effective.error()));
  config::Config& next = effective->config;
  if (auto e = config::validate_sniff_and_hijack(next)) {
    co_return std::unexpected(ConfigError(ConfigError::Kind::Validation, std::move(*e)));
  }
  // Paths are resolved again against the stored configuration directory, so log-file and mesh TLS
  // checks see the paths the new file would use.
  auto paths = commons::storage::resolve_reload_paths(s.paths, s.paths.config_dir);
  if (!paths) co_return std::unexpected(ConfigError(ConfigError::Kind::Validation, paths.error().message()));
  if (auto conflict = check_log_file_conflicts(next, *paths); !conflict) {
    co_return std::unexpected(ConfigError(ConfigError::Kind::Validation, conflict.error()));
  }
  if (auto tls = check_mesh_tls_input_files(next, *paths); !tls) {
    co_return std::unexpected(ConfigError(ConfigError::Kind::Validation, tls.error()));
  }

  auto running = s.config->load();
  ReloadOutcome outcome;
  // The new configuration is compared with the stored snapshot, not with the file that was last
  // read.
  outcome.restart_required_keys = diff_restart_required_keys(*running, next);
  // Warnings are logged even when the reload ends up needing a restart.
  log_config_warnings(effective->warnings);
  // Any restart-requiring key turns the whole reload into a report: the keys are returned and no
  // setting changes.
  if (!outcome.restart_required_keys.empty()) {
    outcome.restart_required = true;
    co_return outcome;
  }
  // Swapped one after another in this order; the configuration snapshot goes last so a reader
  // never sees a new configuration with the old settings derived from it.
  platform::bypass::update_bypass_config(*s.bypass, next.underlay);
  reload_admin_runtime_settings(*s.admin_settings, next.listeners.admin.enabled, next.admin);
  publish_runtime_config_snapshot(*s.admin_settings, next, effective->warnings);
  apply_hot_settings(next);
  // The configuration is moved into the holder last, so next is not used after this line.
  s.config->store(std::move(next));
  co_return outcome;
}

boost::asio::awaitable<StartResult> run_start(commons::storage::ConfigPathChoice config_path, std::filesystem::path state_dir,
                                              StartupRequestSlot& startup, runtime::log::LocalUtcOffset offset,
                                              ServiceStarter start_services) {
  // The storage paths are resolved first; the configuration path in them is the file read below.
  auto paths = commons::storage::resolve_start_storage_paths(config_path, state_dir);
  if (!paths) co_return std::unexpected(paths.error().message());
  const std::filesystem::path file = *paths->config_path;

  auto text = co_await read_on_blocking_pool(file);
  if (!text) {
    co_return std::unexpected(fmt::format("Failed to read config file (path: {}): {}", display_path(file), text.error()));
  }
  // The gate's warnings are logged once logging exists, by the same pass during core
  // construction.
  const config::CapabilityOptions options{};
  auto checked = check_start_config(*text, options);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const config::LoadedConfig& loaded = checked->loaded;
  const config::Config& cfg = checked->effective.config;
  std::optional<SystemSettingsPlan>& plan = checked->plan;

  // This check runs before logging starts, so its failure reaches the caller only as returned
  // text.
  if (auto preflight = preflight_managed_state(cfg, *paths); !preflight) {
    co_return std::unexpected("Startup storage preflight failed: " + preflight.error().message());
  }

  FdLimits limits = raise_fd_limit();

  // When no log file is set, the fixed name trovane.log is used.
  auto guard = init_logging(cfg.general.log_level, cfg.general.log_file.value_or(std::string("trovane.log")),
                            paths->state_dir, offset);
  if (!guard) co_return std::unexpected("Logger initialization failed: " + guard.error().message());

  // The descriptor limits were raised earlier but can be logged only now that logging exists.
  log::info(kCliTarget, "File descriptor limits", {{"soft", limits.soft}, {"hard", limits.hard}});
  log::info(kCliTarget, "Configuration loaded, initializing core",
            {{"config_path", display_path(file)}, {"state_dir", display_path(state_dir)}});
  if (plan) log_apply_on_start_exceptions(loaded.system.network, *plan);

  Instance instance;
  // The instance is built from loaded.config, so build_instance runs the capability check on it
  // again.
  if (auto built = build_instance(instance, loaded.config, *paths, options); !built) {
    co_return std::unexpected("Core initialization failed: " + built.error().message());
  }
  // build_instance has already started the heap-trim loop and possibly the memory monitor, so a
  // mesh failure still shuts the instance down.
  if (auto mesh = co_await assemble_mesh_roles_on_blocking_pool(instance); !mesh) {
    co_await shutdown_instance(instance);
    co_return std::unexpected("Core initialization failed: " + mesh.error().message());
  }

  // Hot settings are applied once here, before services start, exactly as after a successful
  // reload.
  apply_hot_settings(*instance.config->load());
  if (auto started = co_await start_services(instance); !started) {
    co_await shutdown_instance(instance);
    co_return std::unexpected("Service startup failed: " + started.error().message());
  }

  auto signals = register_shutdown_signals();
  if (!signals) co_return std::unexpected(signals.error());

  // applied reflects whether the host settings were changed, and a restore is run at shutdown only
  // when it is true.
  bool applied = false;
  if (plan) {
    auto failure = co_await apply_host_settings(std::move(*plan), paths->state_dir);
    applied = log_host_settings_apply_failure(failure);
  }

  // A signal caught during the apply ends start right away, and start returns Done after the
  // shutdown and restore.
  if (auto name = signal_name(*signals)) {
    log::info(kCliTarget, "Received shutdown signal during system network settings apply", {{"signal", *name}});
    auto failed = co_await shutdown_all(instance, applied);
    if (failed) co_return std::unexpected(*failed);
    co_return StartOutcome::Done;
  }

  // Failure to report readiness still shuts down; the cleanup result is written as Err(quoted
  // text) or Ok(()) in the returned message.
  if (auto reported = report_startup_ready(startup, kVersionText); !reported) {
    auto cleanup = co_await shutdown_all(instance, applied);
    std::string cleanup_text = cleanup ? "Err(" + commons::debug_quote(*cleanup) + ")" : std::string("Ok(())");
    co_return std::unexpected(
        fmt::format("failed to report completed startup: {}; cleanup: {}", reported.error(), cleanup_text));
  }

  // The receiver moves out of the instance and its slot is reset, so only the wait loop holds it.
  auto requests = std::move(*instance.control_rx);
  instance.control_rx.reset();
  // The reload captures the instance by reference; this works because the wait loop finishes
  // before the instance goes out of scope.
  const ReloadFn reload = [&instance] { return reload_running_config(instance); };
  bool restart = co_await run_wait_loop(*signals, requests, reload);
  auto failed = co_await shutdown_all(instance, applied);
  // On restart, a failed restore is logged rather than returned, so the restart still goes ahead.
  if (restart) {
    if (failed) {
      log::error(kCliTarget,
                 "System network settings restore failed while restarting; the lease was kept, run `trovane system "
                 "network restore` before applying a different plan",
                 {{"error", *failed}});
    }
    co_return StartOutcome::RestartRequested;
  }
  // Without a restart, a failed restore becomes start's error.
  if (failed) co_return std::unexpected(*failed);
  co_return StartOutcome::Done;
}

}  // namespace trovane::app
