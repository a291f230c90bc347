#include "app/config_test_command.hpp"

#include <fmt/format.h>

#include "app/storage_preflight.hpp"
#include "commons/exit_status.hpp"
#include "commons/storage/path_text.hpp"
#include "config/load.hpp"
#include "config/load_section_checks.hpp"
#include "config/paths.hpp"

namespace trovane::app {

std::expected<void, std::string> run_config_test(const ConfigTestOptions& options, std::FILE* out) {
  auto line = [out](std::string_view text) {
    fmt::print(out, "{}\n", text);
    std::fflush(out);
  };

  auto state_dir = config::resolve_state_dir(options.state_dir);
  if (!state_dir) return std::unexpected(state_dir.error());
  const config::ConfigPathChoice choice = config::resolve_config_path(options.config, *state_dir);
  auto paths = config::resolve_start_storage_paths(choice, *state_dir);
  if (!paths) return std::unexpected(paths.error().message());
  if (!paths->config_path) commons::invariant_failure("file-backed storage always has a config path");

  line(fmt::format("Validating config file: {}", commons::storage::display_path(*paths->config_path)));
  auto text = config::read_config_file(*paths->config_path);
  if (!text) return std::unexpected(config::config_load_error_text(text.error()));
  line("  ok: Config file loaded");

  auto loaded = config::load_core_config(*text);
  if (!loaded) return std::unexpected(config::config_load_error_text(loaded.error()));

  auto effective = config::check_build_capabilities(std::move(*loaded), config::CapabilityOptions{});
  if (!effective) return std::unexpected("Config validation failed: " + effective.error());
  const config::Config& cfg = effective->config;
  line("  ok: TOML syntax valid");
  line("  ok: Config preflight passed");

  if (auto e = config::check_tun_required(cfg)) return std::unexpected("Config validation failed: " + *e);
  if (auto e = check_log_file_conflicts(cfg, *paths); !e) return std::unexpected("Config path validation failed: " + e.error());
  line("  ok: Desktop constraints and managed paths validated");

  if (options.full) {
    if (auto e = check_mesh_tls_input_files(cfg, *paths); !e) {
      return std::unexpected("Config input validation failed: " + e.error());
    }
    line("  ok: Referenced input files validated");
  }

  line("");
  line("Config summary:");
  line(fmt::format("  Log level: {}", cfg.general.log_level));
  if (cfg.tun) {
    if (cfg.tun->enabled) {
      line(fmt::format("  TUN mode: {} ({})", cfg.tun->ipv4_address.to_string(), cfg.tun->name ? *cfg.tun->name : "auto"));
    } else {
      line("  TUN mode: disabled");
    }
  }
  const auto& warnings = effective->warnings;
  for (const auto& warning : warnings) line(fmt::format("  warning: {}", warning));
  line("");
  if (warnings.empty()) {
    line("Config validation passed");
  } else {
    line(fmt::format("Config validation passed with {} warning(s)", warnings.size()));
  }
  return {};
}

}  // namespace trovane::app
