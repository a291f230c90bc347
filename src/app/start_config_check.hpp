#pragma once

// The checks `start` makes on a configuration text before it touches the state directory:
// loading and validation, the build-capability pass, the TUN requirement and the host-settings
// plan. A command that writes a configuration for `start` runs the same checks on it first, so
// that it never hands the operator a file `start` would refuse.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/config_loading.hpp"
#include "app/host_settings.hpp"
#include "config/load_section_checks.hpp"

namespace trovane::app {

struct CheckedStartConfig {
  config::LoadedConfig loaded;                    // as read, before the capability pass
  config::CapabilityOutcome effective;       // downgraded where this build cannot run a setting
  std::optional<SystemSettingsPlan> plan;    // host settings to apply on start, if any
};

// The error is the text `start` fails with.
std::expected<CheckedStartConfig, std::string> check_start_config(std::string_view text,
                                                                  const config::CapabilityOptions& options);

}  // namespace trovane::app
