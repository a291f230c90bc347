#pragma once

// The launchd side of service management: an instance's property-list definition and the
// launchctl sequences that query, stop and restart a system-domain job. This build always
// manages systemd; these operations serve specs whose backend is launchd.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "system_service/command_runner.hpp"
#include "system_service/service_error.hpp"
#include "system_service/systemd_unit.hpp"
#include "system_service/wait_clock.hpp"

namespace trovane::system_service::macos {

inline constexpr std::string_view kLaunchctl = "/bin/launchctl";
inline constexpr int kLaunchctlNotLoaded = 113;

struct LaunchdServiceState {
  bool running = false;
  std::int32_t pid = 0;  // running only
  friend bool operator==(const LaunchdServiceState&, const LaunchdServiceState&) = default;
};

// Whether a process exists, by the null signal; the errno of any other failure.
std::expected<bool, int> probe_process(std::int32_t pid);

// What the launchd operations run against: launchctl, the clock of their waits and the
// existence probe of a process.
struct LaunchdHost {
  CommandRunner runner = system_command_runner();
  WaitClock clock;
  std::function<std::expected<bool, int>(std::int32_t pid)> process_exists = probe_process;
};

std::string launchd_label(std::string_view name);
std::string launchd_service_target(std::string_view name);
std::filesystem::path launchd_definition_path(std::string_view name);

std::expected<std::string, SystemServiceError> escape_plist_text(const std::filesystem::path& path,
                                                                 std::string_view field);
// The 34 lines of the property list.
std::expected<std::string, SystemServiceError> render_launchd_plist(const ServiceSpec& spec);

std::expected<LaunchdServiceState, std::string> parse_launchctl_print(std::string_view output,
                                                                      std::string_view target);
std::expected<LaunchdServiceState, std::string> query_launchd_service(std::string_view name, const LaunchdHost& host);
std::expected<void, SystemServiceError> unload_launchd_service(std::string_view print_output, std::string_view name,
                                                               const LaunchdHost& host);
std::expected<void, SystemServiceError> stop_launchd_service(std::string_view name, const LaunchdHost& host);

using TakeOver = std::function<std::expected<void, SystemServiceError>()>;
std::expected<void, SystemServiceError> restart_launchd_service(std::string_view name,
                                                                const std::filesystem::path& definition,
                                                                const TakeOver& take_over, const LaunchdHost& host);

}  // namespace trovane::system_service::macos
