/*
 * Turns the `[system.network]` settings into a validated apply-on-start plan and logs the proxy
 * exceptions the plan carries. The Linux apply and restore bodies change nothing on the host.
 * Apply validates the plan and then reports an unsupported platform. Restore reports an
 * unsupported platform unconditionally. The last helper turns an apply outcome into a warning and
 * a bool for the start sequence.
 */
#include "app/host_settings.hpp"

#include "app/log_targets.hpp"
#include "commons/text.hpp"
#include "runtime/log/log.hpp"

namespace trovane::app {

namespace log = runtime::log;

std::expected<std::optional<SystemSettingsPlan>, std::string> build_apply_on_start_plan(
    const config::SystemSettingsConfig& settings) {
  // An empty optional is a success that means "nothing to apply", distinct from a validation
  // error.
  if (!settings.apply_on_start) return std::optional<SystemSettingsPlan>{};
  auto plan = config::validate_system_settings_config(settings);
  // The prefix matches the wording that `test` uses for a failed configuration check.
  if (!plan) return std::unexpected("Config validation failed: " + plan.error().message());
  return std::move(*plan);
}

void log_apply_on_start_exceptions(const config::SystemSettingsConfig& settings, const SystemSettingsPlan& plan) {
  // Returns early when there are no exceptions or Info is off, so the entry list is never built
  // for nothing.
  if (!plan.proxy_exceptions || !log::enabled(log::Level::Info)) return;
  std::string entries = "[";
  for (std::size_t i = 0; i < plan.proxy_exceptions->size(); ++i) {
    if (i != 0) entries += ", ";
    // Each entry is quoted with `debug_quote` and joined with ", " inside square brackets.
    entries += commons::debug_quote((*plan.proxy_exceptions)[i]);
  }
  entries += "]";
  log::info(kSystemNetworkTarget, "System proxy exceptions to apply on start",
            {{"entries", entries},
             {"entries_source", settings.proxy_exceptions ? "config" : "default"},
             {"mode", config::proxy_exceptions_mode_name(plan.replace ? config::ProxyExceptionsMode::Replace
                                                                      : config::ProxyExceptionsMode::Merge)},
             {"mode_source", settings.proxy_exceptions_mode ? "config" : "default"}});
}

std::expected<void, SystemSettingsError> apply_host_settings_on_linux(SystemSettingsPlan plan, std::filesystem::path) {
  // An invalid plan reports its validation error ahead of the platform refusal.
  if (auto valid = config::validate_system_settings_plan(plan); !valid) return std::unexpected(valid.error());
  // Even a valid plan ends here, so on Linux an apply never succeeds.
  return std::unexpected(SystemSettingsError::platform_unsupported("linux"));
}

std::expected<HostSettingsRestoreReport, SystemSettingsError> restore_host_settings_on_linux(std::filesystem::path) {
  return std::unexpected(SystemSettingsError::platform_unsupported("linux"));
}

bool log_host_settings_apply_failure(const std::optional<std::string>& failure) {
  // No failure text means the apply succeeded, and nothing is logged.
  if (!failure) return true;
  log::warn(kCliTarget, "System network settings apply failed; continuing with Trovane core services",
            {{"error", *failure}});
  return false;
}

}  // namespace trovane::app
