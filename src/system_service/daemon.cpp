/*
 * Carries out the systemd daemon operations on top of the command runner and the definition-file
 * helpers. Install renders the unit, writes it atomically, then reloads systemd and enables the
 * unit. Stop, disable and enable first require the installed unit to pass the ownership check.
 * Restart requires the installed unit to equal a fresh rendering, then prepares private
 * directories and a restart lock and runs reload, stop, takeover and start. Finally it confirms
 * that the process that answered the start-up request is the one systemd names as main PID, and
 * any failure after the takeover ends with a systemctl stop.
 */
#include "system_service/daemon.hpp"

#include <fmt/format.h>

#include "system_service/definition_files.hpp"
#include "system_service/startup_record.hpp"

namespace trovane::system_service {

namespace {

// Shared action phrase, so every preparation failure gets the same "failed to" wording.
constexpr std::string_view kPrepare = "prepare startup verification";

SystemServiceError preparation_failed(std::string detail) {
  return SystemServiceError::command_failed(std::string(kPrepare), std::move(detail));
}

}  // namespace

std::expected<void, SystemServiceError> enable_automatic_startup(std::string_view name,
                                                                 const std::filesystem::path& unit_path,
                                                                 const DaemonHost& host) {
  // An ownership failure is returned unchanged, and no command runs.
  if (auto owned = check_definition_ownership(unit_path); !owned) return std::unexpected(owned.error());
  // The reload comes first so systemd reads the current file before enabling it.
  return run_service_commands({systemd_reload_command(), systemd_enable_command(name)}, host.runner);
}

std::expected<InstallReport, SystemServiceError> install_service_definition(const ServiceSpec& spec, bool force,
                                                                            const DaemonHost& host) {
  const auto path = systemd_unit_path(spec.name);
  auto unit = render_systemd_unit(spec);
  if (!unit) return std::unexpected(unit.error());
  // Mode 0644 applies only to a new file, and a differing existing unit is replaced only with
  // force. The result is true when the file already matched.
  auto unchanged = install_file_atomically(path, *unit, force, 0644);
  if (!unchanged) return std::unexpected(unchanged.error());
  if (auto enabled = enable_automatic_startup(spec.name, path, host); !enabled) {
    // By this point the file has been written even though enabling failed, so the path is part of
    // the error.
    return std::unexpected(SystemServiceError::enable_after_install_failed(path, enabled.error()));
  }
  // Because written is the negation of unchanged, an identical file counts as not written.
  return InstallReport{path, !*unchanged};
}

std::expected<void, SystemServiceError> restart_systemd_unit(std::string_view name,
                                                             const takeover::TakeoverRequest& request,
                                                             std::optional<takeover::TakeoverReport>& slot,
                                                             const DaemonHost& host) {
  // Each step is its own command list so its error returns at once. Start is reached only after
  // the takeover succeeded.
  if (auto r = run_service_commands({systemd_reload_command()}, host.runner); !r) return r;
  if (auto r = run_service_commands({systemd_stop_command(name)}, host.runner); !r) return r;
  if (auto r = takeover::take_over_instance(slot, request, host.clock); !r) return r;
  return run_service_commands({systemd_start_command(name)}, host.runner);
}

std::expected<RestartReport, SystemServiceError> restart_service(const ServiceSpec& spec, bool force,
                                                                 const DaemonHost& host) {
  const auto unit_path = systemd_unit_path(spec.name);
  auto installed = check_definition_ownership(unit_path);
  if (!installed) return std::unexpected(installed.error());
  auto rendered = render_systemd_unit(spec);
  if (!rendered) return std::unexpected(rendered.error());
  // Byte-for-byte comparison. Any difference, even in whitespace, is reported as outdated, and
  // nothing is stopped or started.
  if (*installed != *rendered) return std::unexpected(SystemServiceError::definition_outdated(unit_path));

  // Preparation: private directories, then the restart lock.
  if (auto name = check_service_name(spec.name); !name) return std::unexpected(preparation_failed(name.error().message()));
  if (auto dir = ensure_private_directory(spec.state_dir); !dir) return std::unexpected(preparation_failed(dir.error()));
  if (auto dir = ensure_private_directory(system_service_dir(spec.state_dir), false); !dir) {
    return std::unexpected(preparation_failed(dir.error()));
  }
  // The lock value lives to the end of the function, across both the restart and the verification
  // below.
  auto lock = acquire_restart_lock(restart_lock_path(spec.state_dir, spec.name));
  if (!lock) return std::unexpected(preparation_failed(lock.error()));

  const StartupRequest request{startup_record_path(spec.state_dir, spec.name), new_request_id()};
  // Destroyed on every return, so the start-up record is cleared whether the restart succeeds or
  // fails. Declared after the lock, it is destroyed before the lock.
  struct ClearRecord {
    const StartupRequest& request;
    ~ClearRecord() { clear_startup_record(request); }
  } clear{request};

  takeover::TakeoverRequest takeover_request{request, &spec, force};
  std::optional<takeover::TakeoverReport> slot;
  std::string failure;
  if (auto restarted = restart_systemd_unit(spec.name, takeover_request, slot, host); !restarted) {
    // Before the takeover completed nothing was started: the error stands as it is.
    if (!slot) return std::unexpected(restarted.error());
    // After the takeover the failure is only recorded, so the stop below still runs.
    failure = restarted.error().message();
  }
  // Empty when no takeover report was filled, so stopped_pids is then empty.
  const takeover::TakeoverReport report = slot.value_or(takeover::TakeoverReport{});

  if (failure.empty()) {
    auto reply = wait_for_startup_reply(request, host.clock);
    if (!reply) {
      failure = reply.error();
    } else {
      auto main = query_main_pid(spec.name, host.runner);
      if (!main) {
        failure = main.error();
      } else if (*main && **main == reply->pid) {
        return RestartReport{reply->pid, reply->version, report.stopped_pids};
      } else {
        failure = fmt::format("process {} reported ready but the service manager now reports PID {}", reply->pid,
                              *main ? fmt::format("Some({})", **main) : std::string("None"));
      }
    }
  }

  // The start failed: stop what systemd may still be running or retrying.
  if (!report.stopped_pids.empty()) {
    failure += fmt::format("; conflicting Trovane PIDs {} were already stopped", pid_list_text(report.stopped_pids));
  }
  // Runs after every failure that follows the takeover, including a reply timeout or a PID
  // mismatch. A failure here changes only the outcome text.
  auto stopped = run_service_commands({systemd_stop_command(spec.name)}, host.runner);
  std::string outcome = stopped ? std::string("stopped the failed service; automatic startup is unchanged")
                                : "failed to stop the service, which may still be running or retrying: " +
                                      stopped.error().message();
  return std::unexpected(SystemServiceError::startup_failed(spec.name, failure, outcome));
}

std::expected<void, SystemServiceError> stop_service(std::string_view name, const DaemonHost& host) {
  // Nothing is stopped or disabled unless the installed unit passes the ownership check.
  if (auto owned = check_definition_ownership(systemd_unit_path(name)); !owned) return std::unexpected(owned.error());
  return run_service_commands({systemd_stop_command(name)}, host.runner);
}

std::expected<void, SystemServiceError> disable_service(std::string_view name, const DaemonHost& host) {
  if (auto owned = check_definition_ownership(systemd_unit_path(name)); !owned) return std::unexpected(owned.error());
  return run_service_commands({systemd_disable_command(name)}, host.runner);
}

}  // namespace trovane::system_service
