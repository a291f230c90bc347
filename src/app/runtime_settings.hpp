#pragma once

// Settings that services read at run time and a reload swaps in: the Admin API's runtime
// settings and the runtime configuration snapshot it shows, and the bypass (underlay)
// configuration. Each is an immutable value behind an atomically swapped pointer. These are the
// least the life cycle needs; the Admin API and the host integration own their full form.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace trovane::app {

struct AdminRuntimeSettings {
  std::uint64_t request_body_limit_bytes = 65536;
  std::uint64_t max_join_code_ttl_secs = 604800;
  std::uint32_t rate_limit_per_minute = 120;
  std::optional<config::AdminTokenHash> token_hash;
  bool public_livez = false;
  bool public_readyz = false;
  friend bool operator==(const AdminRuntimeSettings&, const AdminRuntimeSettings&) = default;
};

// What the admin status document shows of the running configuration.
struct RuntimeConfigSnapshot {
  std::optional<std::string> admin_endpoint;
  std::vector<std::string> warnings;
};

class AdminSettingsHolder {
 public:
  std::shared_ptr<const AdminRuntimeSettings> settings() const { return settings_.load(); }
  std::shared_ptr<const RuntimeConfigSnapshot> snapshot() const { return snapshot_.load(); }
  void store_settings(AdminRuntimeSettings s) { settings_.store(std::make_shared<const AdminRuntimeSettings>(std::move(s))); }
  void store_snapshot(RuntimeConfigSnapshot s) { snapshot_.store(std::make_shared<const RuntimeConfigSnapshot>(std::move(s))); }

 private:
  std::atomic<std::shared_ptr<const AdminRuntimeSettings>> settings_{std::make_shared<const AdminRuntimeSettings>()};
  std::atomic<std::shared_ptr<const RuntimeConfigSnapshot>> snapshot_{std::make_shared<const RuntimeConfigSnapshot>()};
};

std::shared_ptr<AdminSettingsHolder> build_admin_runtime_settings(bool admin_enabled,
                                                                  const std::optional<config::AdminConfig>& admin);
void reload_admin_runtime_settings(AdminSettingsHolder& holder, bool admin_enabled,
                                   const std::optional<config::AdminConfig>& admin);
void publish_runtime_config_snapshot(AdminSettingsHolder& holder, const config::Config& config,
                                     const std::vector<std::string>& warnings);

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
