#pragma once

// Actions on the service manager are child programs judged by their exit status: run in the C
// locale with no input, both outputs captured, a failure condensed into one text.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system_service/service_error.hpp"

namespace trovane::system_service {

inline constexpr std::string_view kSystemctl = "/usr/bin/systemctl";

struct CommandOutput {
  std::string out;
  std::string err;
};

struct CommandFailure {
  std::string message;
  bool exited = false;  // ended normally with a non-zero status
  int code = 0;         // that status
};

// One run of a program: its outputs, or why it failed.
using CommandRunner =
    std::function<std::expected<CommandOutput, CommandFailure>(std::string_view program, const std::vector<std::string>& args)>;

std::expected<CommandOutput, CommandFailure> run_service_command(std::string_view program,
                                                                 const std::vector<std::string>& args);
// The runner behind every service-manager action of this process.
CommandRunner system_command_runner();

// The failure text of a program that ended unsuccessfully: the status ("signal" when a signal
// ended it) and the condensed standard error, else standard output.
std::string command_failure_text(std::string_view program, std::optional<int> exit_code, std::string_view out,
                                 std::string_view err);

struct ServiceCommand {
  std::string program;
  std::vector<std::string> args;
  std::string action;  // "failed to {action}"
};

// Runs the commands in order; the first failure is CommandFailed with its action.
std::expected<void, SystemServiceError> run_service_commands(const std::vector<ServiceCommand>& commands,
                                                             const CommandRunner& runner = system_command_runner());

ServiceCommand systemd_reload_command();
ServiceCommand systemd_stop_command(std::string_view name);
ServiceCommand systemd_start_command(std::string_view name);
ServiceCommand systemd_enable_command(std::string_view name);
ServiceCommand systemd_disable_command(std::string_view name);

// The unit's main process: none for 0.
std::expected<std::optional<std::uint32_t>, std::string> query_main_pid(
    std::string_view name, const CommandRunner& runner = system_command_runner());
// The answer of the main-process query read as such.
std::expected<std::optional<std::uint32_t>, std::string> parse_main_pid(std::string_view output);

}  // namespace trovane::system_service
