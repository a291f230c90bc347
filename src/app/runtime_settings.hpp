#pragma once

// Settings that services read at run time and a reload swaps in: the Admin API's runtime
// settings and the runtime configuration snapshot it shows. Each is an immutable value behind an
// atomically swapped pointer. The bypass state lives in platform/bypass.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/server/published_state.hpp"
#include "config/config.hpp"

namespace trovane::app {

// The Admin API owns its settings and the configuration summary it shows.
using AdminRuntimeSettings = admin::server::AdminRuntimeSettings;
using RuntimeConfigSnapshot = admin::server::RuntimeConfigSnapshot;
using AdminSettingsHolder = admin::server::AdminPublishedState;
using admin::server::build_admin_runtime_settings;
using admin::server::publish_runtime_config_snapshot;
using admin::server::reload_admin_runtime_settings;

}  // namespace trovane::app
