/*
 * Runs the checks `start` makes on a configuration text in a fixed order and stops at the first
 * failure, returning its text. On success it returns all three results: the configuration as
 * loaded, the capability outcome and the optional host-settings plan.
 */
#include "app/start_config_check.hpp"

#include "config/load_errors.hpp"

namespace trovane::app {

std::expected<CheckedStartConfig, std::string> check_start_config(std::string_view text,
                                                                  const config::CapabilityOptions& options) {
  auto loaded = config::parse_and_validate_config(text);
  if (!loaded) return std::unexpected(config::config_load_error_text(loaded.error()));
  // The pass runs on a copy: `start` builds its core from the configuration as read.
  auto effective = config::check_build_capabilities(loaded->config, options);
  if (!effective) return std::unexpected("Config validation failed: " + effective.error());
  if (auto e = config::check_tun_required(effective->config)) return std::unexpected("Config validation failed: " + *e);
  // The plan is built from the loaded system.network section, not from the copy the capability
  // pass adjusted.
  auto plan = build_apply_on_start_plan(loaded->system.network);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return CheckedStartConfig{std::move(*loaded), std::move(*effective), std::move(*plan)};
}

}  // namespace trovane::app
