/*
 * Dispatches every `system` subcommand. install and restart go through prepare_spec, which builds
 * the service spec from the configuration and prints its warnings before anything is changed.
 * stop, enable and disable act by service name alone, so they refuse --config and --state-dir.
 * network apply reads the configuration and applies its [system.network] plan, while restore needs
 * only the state directory. Each daemon command checks the service name before any service
 * operation. Success lines go to stdout, and errors are returned as text.
 */
#include "cli/system/system_command.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "app/config_loading.hpp"
#include "app/host_settings.hpp"
#include "cli/system/service_spec.hpp"
#include "commons/os_error.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/text.hpp"
#include "config/host_settings_plan.hpp"
#include "commons/storage/storage_paths.hpp"
#include "system_service/daemon.hpp"

namespace trovane::cli::system {

namespace fs = std::filesystem;
namespace ss = system_service;
using commons::storage::display_path;

namespace {

// Merges several lambdas into one visitor so std::visit can pick the one that matches the active
// alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Flushes after every line so progress text is visible before a long wait, such as the restart
// below.
void line(std::string_view text) {
  fmt::print("{}\n", text);
  std::fflush(stdout);
}

CommandStatus as_status(const std::expected<void, ss::SystemServiceError>& result) {
  if (!result) return std::unexpected(result.error().message());
  return {};
}

// Passes nothing when --state-dir is absent, leaving the default to resolve_state_dir.
std::expected<fs::path, std::string> state_dir_of(const GlobalArgs& globals) {
  std::optional<std::string> option;
  if (globals.state_dir) option = globals.state_dir->string();
  return commons::storage::resolve_state_dir(option);
}

// The /proc/self/exe link names the running binary. This is the executable written into the
// service unit.
std::expected<fs::path, std::string> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("failed to determine the current Trovane executable: " + commons::io_error_text(ec));
  return exe;
}

// `stop`, `enable` and `disable` act on the installed unit alone: the global options would be
// silently ignored, so they are refused.
CommandStatus refuse_global_options(const GlobalArgs& globals, std::string_view command) {
  // --config is checked before --state-dir, so when both are given only --config is reported.
  if (globals.config) {
    return std::unexpected(fmt::format(
        "--config is only used by `trovane system network apply` and `trovane system daemon install|restart`, not "
        "`trovane system daemon {}`",
        command));
  }
  if (globals.state_dir) {
    return std::unexpected(fmt::format(
        "--state-dir is only used by `trovane system network apply|restore` and `trovane system daemon "
        "install|restart`, not `trovane system daemon {}`",
        command));
  }
  return {};
}

// The steps run in order: state directory, service name, executable, then the spec. Warnings print
// only when the spec built successfully.
std::expected<BuiltServiceSpec, std::string> prepare_spec(const std::string& name, const GlobalArgs& globals) {
  auto state_dir = state_dir_of(globals);
  if (!state_dir) return std::unexpected(state_dir.error());
  if (auto ok = ss::check_service_name(name); !ok) return std::unexpected(ok.error().message());
  auto exe = current_executable();
  if (!exe) return std::unexpected(exe.error());
  auto built = build_service_spec(globals.config, *state_dir, name, *exe);
  if (!built) return std::unexpected(built.error());
  print_config_warnings(built->warnings);
  return built;
}

CommandStatus run_install(const DaemonInstallCommand& c, const GlobalArgs& globals) {
  auto built = prepare_spec(c.name, globals);
  if (!built) return std::unexpected(built.error());
  // --print still passes through prepare_spec, so an invalid configuration fails here too. It
  // writes the rendered unit to stdout and returns without installing.
  if (c.print) {
    auto unit = ss::render_systemd_unit(built->spec);
    if (!unit) return std::unexpected(unit.error().message());
    fmt::print("{}", *unit);
    std::fflush(stdout);
    return {};
  }
  // --force is passed through to the install. A false `written` means the existing definition
  // already matched, and the message reports it as current.
  auto installed = ss::install_service_definition(built->spec, c.force);
  if (!installed) return std::unexpected(installed.error().message());
  const std::string path = display_path(installed->path);
  line(installed->written ? "Installed " + path : "Service definition is already current: " + path);
  line("Enabled Trovane automatic startup. The currently running process was not restarted; run `trovane system "
       "daemon restart` to apply and verify the definition.");
  return {};
}

CommandStatus run_restart(const DaemonRestartCommand& c, const GlobalArgs& globals) {
  auto built = prepare_spec(c.name, globals);
  if (!built) return std::unexpected(built.error());
  // This line is printed before restart_service, which waits for local startup to complete.
  line(fmt::format("Restarting Trovane daemon {}; waiting for local startup to complete...", commons::debug_quote(c.name)));
  auto restarted = ss::restart_service(built->spec, c.force);
  if (!restarted) return std::unexpected(restarted.error().message());
  // The conflicting processes are listed only when the restart actually stopped some.
  if (!restarted->stopped_pids.empty()) {
    line("Stopped conflicting Trovane processes: " + ss::pid_list_text(restarted->stopped_pids));
  }
  line(fmt::format("Restarted Trovane daemon: PID {}, version {}. Local service startup completed. Definition: {}",
                   restarted->pid, restarted->version, display_path(ss::systemd_unit_path(c.name))));
  return {};
}

CommandStatus run_stop(const DaemonStop& c, const GlobalArgs& globals) {
  // The global options are refused before any output or name check.
  if (auto refused = refuse_global_options(globals, "stop"); !refused) return refused;
  line("Stopping Trovane daemon; waiting for cleanup to finish...");
  if (auto ok = ss::check_service_name(c.selection.name); !ok) return std::unexpected(ok.error().message());
  if (auto stopped = as_status(ss::stop_service(c.selection.name)); !stopped) return stopped;
  line("Stopped Trovane daemon. Automatic startup is unchanged; use `trovane system daemon restart` to start it again.");
  return {};
}

CommandStatus run_enable(const DaemonEnable& c, const GlobalArgs& globals) {
  if (auto refused = refuse_global_options(globals, "enable"); !refused) return refused;
  const std::string& name = c.selection.name;
  if (auto ok = ss::check_service_name(name); !ok) return std::unexpected(ok.error().message());
  // The unit path is derived from the name alone, not from any configuration.
  if (auto enabled = as_status(ss::enable_automatic_startup(name, ss::systemd_unit_path(name))); !enabled) {
    return enabled;
  }
  line("Enabled Trovane automatic startup. The currently running process was not started or restarted.");
  return {};
}

CommandStatus run_disable(const DaemonDisable& c, const GlobalArgs& globals) {
  if (auto refused = refuse_global_options(globals, "disable"); !refused) return refused;
  const std::string& name = c.selection.name;
  if (auto ok = ss::check_service_name(name); !ok) return std::unexpected(ok.error().message());
  if (auto disabled = as_status(ss::disable_service(name)); !disabled) return disabled;
  line("Disabled Trovane automatic startup. A currently running process was not stopped.");
  return {};
}

// Resolves the configuration the same way `start` does, then parses and validates it before
// building the host settings plan.
CommandStatus run_network_apply(const GlobalArgs& globals) {
  auto state_dir = state_dir_of(globals);
  if (!state_dir) return std::unexpected(state_dir.error());
  auto choice = commons::storage::resolve_config_path(globals.config, *state_dir);
  auto paths = commons::storage::resolve_start_storage_paths(choice, *state_dir);
  if (!paths) return std::unexpected(paths.error().message());
  const fs::path& file = *paths->config_path;
  auto text = config::read_config_file(file);
  if (!text) return std::unexpected(fmt::format("Failed to read config file {}: {}", display_path(file), text.error().text()));
  auto loaded = config::parse_and_validate_config(*text);
  if (!loaded) return std::unexpected("Config validation failed: " + loaded.error().message());
  // The plan is an expected that holds an optional. An error means the [system.network] settings
  // are invalid, and an empty optional means neither dns_server nor mixed_proxy is set.
  auto plan = config::validate_system_settings_config(loaded->system.network);
  if (!plan) return std::unexpected("System network settings plan is invalid: " + plan.error().message());
  if (!*plan) return std::unexpected(std::string("Config [system.network] does not define dns_server or mixed_proxy"));
  // The state directory is passed along, since per the help text apply saves the prior host state
  // for a later restore.
  auto applied = app::apply_host_settings_on_linux(std::move(**plan), *state_dir);
  if (!applied) return std::unexpected("System network settings apply failed: " + applied.error().message());
  return {};
}

CommandStatus run_network_restore(const GlobalArgs& globals) {
  // restore refuses --config but accepts --state-dir, because it reads the snapshot from the state
  // directory.
  if (globals.config) {
    return std::unexpected(std::string(
        "--config is only used by `trovane system network apply`, not `trovane system network restore`"));
  }
  auto state_dir = state_dir_of(globals);
  if (!state_dir) return std::unexpected(state_dir.error());
  auto restored = app::restore_host_settings_on_linux(*state_dir);
  if (!restored) return std::unexpected("System network settings restore failed: " + restored.error().message());
  return {};
}

}  // namespace

// The outer visit picks daemon or network. The inner visit picks the subcommand. Every lambda
// returns CommandStatus, so all branches agree on one return type.
CommandStatus run_system_command(const SystemCommand& command, const GlobalArgs& globals) {
  return std::visit(
      Overloaded{
          [&](const DaemonCommand& daemon) {
            return std::visit(Overloaded{
                                  [&](const DaemonInstallCommand& c) { return run_install(c, globals); },
                                  [&](const DaemonRestartCommand& c) { return run_restart(c, globals); },
                                  [&](const DaemonStop& c) { return run_stop(c, globals); },
                                  [&](const DaemonEnable& c) { return run_enable(c, globals); },
                                  [&](const DaemonDisable& c) { return run_disable(c, globals); },
                              },
                              daemon.command);
          },
          [&](const NetworkCommand& network) {
            return std::visit(Overloaded{
                                  [&](const NetworkApply&) { return run_network_apply(globals); },
                                  [&](const NetworkRestore&) { return run_network_restore(globals); },
                              },
                              network.command);
          },
      },
      command.command);
}

}  // namespace trovane::cli::system
