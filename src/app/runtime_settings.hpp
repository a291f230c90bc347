#pragma once

// Settings that services read at run time and a reload swaps in: the Admin API's runtime
// settings and the runtime configuration snapshot it shows, and the bypass (underlay)
// configuration. Each is an immutable value behind an atomically swapped pointer.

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

struct BypassConfig {
  config::UnderlayMode mode = config::UnderlayMode::disabled;
  std::optional<std::string> interface_name;
  std::optional<std::uint32_t> interface_index;
  std::vector<std::string> no_bypass_prefixes;  // the mesh address pool
};

struct BypassSnapshot {
  BypassConfig config;
  std::uint64_t generation = 0;
};

class BypassHolder {
 public:
  explicit BypassHolder(BypassConfig initial)
      : current_(std::make_shared<const BypassSnapshot>(BypassSnapshot{std::move(initial), 0})) {}
  std::shared_ptr<const BypassSnapshot> load() const { return current_.load(); }
  void store(BypassSnapshot s) { current_.store(std::make_shared<const BypassSnapshot>(std::move(s))); }

 private:
  std::atomic<std::shared_ptr<const BypassSnapshot>> current_;
};

BypassConfig build_initial_bypass_config(const config::Config& config);
BypassConfig reapply_bypass_config(const config::UnderlayConfig& underlay);
// Stores the configuration under the next generation when its underlay settings differ.
void update_bypass_config(BypassHolder& holder, BypassConfig next);

}  // namespace trovane::app
