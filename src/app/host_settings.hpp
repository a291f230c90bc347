#pragma once

// Host DNS and proxy settings that `start` may apply from the `[system.network]` table. This
// executable validates such a plan but cannot apply it: on Linux every apply and every restore
// ends with PlatformUnsupported, so start logs the refusal and goes on without restoring later.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/host_settings_plan.hpp"
#include "config/system_config.hpp"

namespace trovane::app {

// The plan and its error are the configuration loader's, which validates them on every load.
using SystemSettingsError = config::SystemSettingsError;
using SystemSettingsPlan = config::SystemSettingsPlan;

// Nothing when `apply_on_start` is off; otherwise the validated plan or
// "Config validation failed: {}".
std::expected<std::optional<SystemSettingsPlan>, std::string> build_apply_on_start_plan(
    const config::SystemSettingsConfig& settings);

void log_apply_on_start_exceptions(const config::SystemSettingsConfig& settings, const SystemSettingsPlan& plan);

// Blocking-pool bodies. Nothing on the host is read or changed.
std::expected<void, SystemSettingsError> apply_host_settings_on_linux(SystemSettingsPlan plan,
                                                                      std::filesystem::path state_dir);

// What a restore reports: the settings changed outside the program that it left in place.
struct HostSettingsRestoreReport {
  std::uint64_t external_changes_preserved = 0;
};
std::expected<HostSettingsRestoreReport, SystemSettingsError> restore_host_settings_on_linux(
    std::filesystem::path state_dir);

// Logs a failed apply; true exactly when the apply succeeded.
bool log_host_settings_apply_failure(const std::optional<std::string>& failure);

}  // namespace trovane::app
