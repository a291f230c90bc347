/*
 * Checks a configuration file with the same stages that `start` uses, and writes nothing. It
 * resolves the state directory and the config path, reads the file on the blocking pool, loads it,
 * and runs the capability pass. It then runs the TUN and log-file checks and, with `full`, the
 * input-file check. After each stage passes it prints a line on `out`. The first stage that fails
 * returns its error text, so later stages never run. The summary is built separately from the
 * effective configuration and the capability warnings.
 */
#include "app/config_test_command.hpp"

#include <fmt/format.h>

#include "app/storage_preflight.hpp"
#include "commons/exit_status.hpp"
#include "commons/storage/path_text.hpp"
#include "config/load.hpp"
#include "config/load_section_checks.hpp"
#include "commons/storage/storage_paths.hpp"
#include "runtime/runtime.hpp"

namespace trovane::app {

namespace {

using ReadResult = std::expected<std::string, config::ConfigFileError>;

// A file read is blocking work and goes to the blocking pool, as it does for `start`.
ReadResult read_config_text(const std::filesystem::path& path) {
  // The lambda captures the path by value, so the pool task holds its own copy rather than a
  // reference to the caller's argument.
  auto read = [path] { return config::read_config_file(path); };
  // Wraps a failure text from the pool in a Read-kind ConfigFileError, so a failed pool read has
  // the same error type as a failed `read_config_file`.
  auto failed = [](std::string text) { return config::ConfigFileError(config::ConfigFileError::Kind::Read, std::move(text)); };
  auto op = runtime::read_on_blocking_pool(std::move(read), std::move(failed));
  // Blocks the calling thread until the pool result arrives, using the runtime that is current on
  // this thread.
  return runtime::Runtime::current().block_on(std::move(op));
}

}  // namespace

std::string config_test_summary(const config::Config& cfg, const std::vector<std::string>& warnings) {
  std::string out = "\nConfig summary:\n";
  out += fmt::format("  Log level: {}\n", cfg.general.log_level);
  // A missing `tun` section prints no TUN line at all; a present but disabled one prints
  // "disabled".
  if (cfg.tun) {
    if (cfg.tun->enabled) {
      // When no name is configured the bracket shows "auto", as in "TUN mode: <address> (auto)".
      out += fmt::format("  TUN mode: {} ({})\n", cfg.tun->ipv4_address.to_string(), cfg.tun->name ? *cfg.tun->name : "auto");
    } else {
      out += "  TUN mode: disabled\n";
    }
  }
  for (const auto& warning : warnings) out += fmt::format("  warning: {}\n", warning);
  // The verdict counts the warnings; with two warnings the last line reads "Config validation
  // passed with 2 warning(s)".
  if (warnings.empty()) {
    out += "\nConfig validation passed\n";
  } else {
    out += fmt::format("\nConfig validation passed with {} warning(s)\n", warnings.size());
  }
  return out;
}

std::expected<void, std::string> run_config_test(const ConfigTestOptions& options, std::FILE* out) {
  auto line = [out](std::string_view text) {
    fmt::print(out, "{}\n", text);
    // Flushing after every line makes each passed stage visible even when a later stage returns an
    // error.
    std::fflush(out);
  };

  // The state directory comes first because both the config path choice and the storage paths are
  // resolved against it.
  auto state_dir = commons::storage::resolve_state_dir(options.state_dir);
  if (!state_dir) return std::unexpected(state_dir.error());
  const commons::storage::ConfigPathChoice choice = commons::storage::resolve_config_path(options.config, *state_dir);
  auto paths = commons::storage::resolve_start_storage_paths(choice, *state_dir);
  if (!paths) return std::unexpected(paths.error().message());
  // A missing config path here breaks the storage resolver's contract, so it is treated as an
  // invariant failure, not as a user error.
  if (!paths->config_path) commons::invariant_failure("file-backed storage always has a config path");

  line(fmt::format("Validating config file: {}", commons::storage::display_path(*paths->config_path)));
  auto text = read_config_text(*paths->config_path);
  // Read errors and parse errors share `config_load_error_text`, so both print in the loader's
  // wording.
  if (!text) return std::unexpected(config::config_load_error_text(text.error()));
  line("  ok: Config file loaded");

  auto loaded = config::load_core_config(*text);
  if (!loaded) return std::unexpected(config::config_load_error_text(loaded.error()));

  // Runs with default CapabilityOptions; the result may downgrade settings and carries warnings,
  // and from here on `cfg` means the downgraded configuration.
  auto effective = config::check_build_capabilities(std::move(*loaded), config::CapabilityOptions{});
  if (!effective) return std::unexpected("Config validation failed: " + effective.error());
  const config::Config& cfg = effective->config;
  // Both lines are printed only after the load and the capability pass have each succeeded.
  line("  ok: TOML syntax valid");
  line("  ok: Config preflight passed");

  // `check_tun_required` returns an optional text that is set on failure, unlike the
  // expected-returning checks that follow.
  if (auto e = config::check_tun_required(cfg)) return std::unexpected("Config validation failed: " + *e);
  if (auto e = check_log_file_conflicts(cfg, *paths); !e) return std::unexpected("Config path validation failed: " + e.error());
  line("  ok: Desktop constraints and managed paths validated");

  // Only `full` opens the files the configuration references; without it the run ends with the
  // path checks.
  if (options.full) {
    if (auto e = check_mesh_tls_input_files(cfg, *paths); !e) {
      return std::unexpected("Config input validation failed: " + e.error());
    }
    line("  ok: Referenced input files validated");
  }

  // The summary shows the effective configuration: what the capability pass downgraded is shown
  // downgraded, and listed among the warnings.
  const std::string summary = config_test_summary(cfg, effective->warnings);
  // The summary already ends in a newline, so it is printed as is.
  fmt::print(out, "{}", summary);
  std::fflush(out);
  return {};
}

}  // namespace trovane::app
