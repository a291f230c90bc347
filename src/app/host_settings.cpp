#include "app/host_settings.hpp"

#include "config/load_section_checks.hpp"
#include "commons/text.hpp"
#include "runtime/log/log.hpp"

namespace trovane::app {

namespace log = runtime::log;

std::string SystemSettingsError::message() const {
  switch (kind) {
    case Kind::PlatformUnsupported: return "PlatformUnsupported: system settings are not supported on " + detail;
    case Kind::InvalidPlan: return "InvalidPlan: " + detail;
  }
  return detail;
}

namespace {

std::expected<SystemSettingsPlan, SystemSettingsError> validated_plan(const config::SystemSettingsConfig& settings) {
  if (auto failed = config::validate_system_settings(settings)) {
    return std::unexpected(SystemSettingsError{SystemSettingsError::Kind::InvalidPlan, *failed});
  }
  SystemSettingsPlan plan;
  plan.settings = settings;
  if (settings.mixed_proxy) {
    plan.exceptions = settings.proxy_exceptions.value_or(std::vector<std::string>{"*.local", "169.254/16"});
  }
  plan.mode = settings.proxy_exceptions_mode.value_or(config::ProxyExceptionsMode::merge);
  return plan;
}

}  // namespace

std::expected<std::optional<SystemSettingsPlan>, std::string> build_apply_on_start_plan(
    const config::SystemSettingsConfig& settings) {
  if (!settings.apply_on_start) return std::optional<SystemSettingsPlan>{};
  auto plan = validated_plan(settings);
  if (!plan) return std::unexpected("Config validation failed: " + plan.error().message());
  return std::optional<SystemSettingsPlan>(std::move(*plan));
}

void log_apply_on_start_exceptions(const config::SystemSettingsConfig& settings, const SystemSettingsPlan& plan) {
  if (!plan.exceptions || !log::enabled(log::Level::info)) return;
  std::string entries = "[";
  for (std::size_t i = 0; i < plan.exceptions->size(); ++i) {
    if (i != 0) entries += ", ";
    entries += commons::debug_quote((*plan.exceptions)[i]);
  }
  entries += "]";
  log::info("trovane::cli::system::network", "System proxy exceptions to apply on start",
            {{"entries", entries},
             {"entries_source", settings.proxy_exceptions ? "config" : "default"},
             {"mode", config::proxy_exceptions_mode_name(plan.mode)},
             {"mode_source", settings.proxy_exceptions_mode ? "config" : "default"}});
}

std::expected<void, SystemSettingsError> apply_host_settings_on_linux(SystemSettingsPlan plan, std::filesystem::path) {
  if (auto valid = validated_plan(plan.settings); !valid) return std::unexpected(valid.error());
  return std::unexpected(SystemSettingsError{SystemSettingsError::Kind::PlatformUnsupported, "linux"});
}

std::expected<HostSettingsRestoreReport, SystemSettingsError> restore_host_settings_on_linux(std::filesystem::path) {
  return std::unexpected(SystemSettingsError{SystemSettingsError::Kind::PlatformUnsupported, "linux"});
}

bool log_host_settings_apply_failure(const std::optional<std::string>& failure) {
  if (!failure) return true;
  log::warn("trovane::cli", "System network settings apply failed; continuing with Trovane core services",
            {{"error", *failure}});
  return false;
}

}  // namespace trovane::app
