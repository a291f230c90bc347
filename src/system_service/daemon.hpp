#pragma once

// The operations behind `system daemon`: install the unit and enable it, restart it with a
// verified start-up, stop it, and switch its automatic start at boot.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system_service/command_runner.hpp"
#include "system_service/service_error.hpp"
#include "system_service/systemd_unit.hpp"
#include "system_service/takeover/takeover.hpp"
#include "system_service/wait_clock.hpp"

namespace trovane::system_service {

struct InstallReport {
  std::filesystem::path path;
  bool written = false;
};

struct RestartReport {
  std::uint32_t pid = 0;
  std::string version;
  std::vector<long> stopped_pids;
};

// What a restart runs against: the service manager's programs and the clock of its waits.
struct DaemonHost {
  CommandRunner runner = system_command_runner();
  WaitClock clock;
};

std::expected<InstallReport, SystemServiceError> install_service_definition(const ServiceSpec& spec, bool force,
                                                                            const DaemonHost& host = {});
std::expected<void, SystemServiceError> enable_automatic_startup(std::string_view name,
                                                                 const std::filesystem::path& unit_path,
                                                                 const DaemonHost& host = {});
// Reload, stop, take over, start; the report slot is filled once the takeover succeeded.
std::expected<void, SystemServiceError> restart_systemd_unit(std::string_view name,
                                                             const takeover::TakeoverRequest& request,
                                                             std::optional<takeover::TakeoverReport>& slot,
                                                             const DaemonHost& host = {});
std::expected<RestartReport, SystemServiceError> restart_service(const ServiceSpec& spec, bool force,
                                                                 const DaemonHost& host = {});
std::expected<void, SystemServiceError> stop_service(std::string_view name, const DaemonHost& host = {});
std::expected<void, SystemServiceError> disable_service(std::string_view name, const DaemonHost& host = {});

}  // namespace trovane::system_service
