#pragma once

// What the Admin API reads of the running configuration and a reload may replace: its own
// runtime settings and a summary of the configuration for the admin status document. Each is an
// immutable value behind an atomically swapped pointer; a request loads each once and keeps that
// value for its whole life, so a reload never mixes old and new fields inside one request.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/api/admin_status.hpp"
#include "config/config.hpp"
#include "runtime/snapshot.hpp"

namespace trovane::admin::server {

struct AdminRuntimeSettings {
  std::uint64_t request_body_limit_bytes = 65536;
  std::uint64_t max_join_code_ttl_secs = 604800;
  std::uint32_t rate_limit_per_minute = 120;
  std::optional<config::AdminTokenHash> token_hash;
  bool public_livez = false;
  bool public_readyz = false;
  bool enabled = false;  // taken from the configuration rather than the built-in values
  friend bool operator==(const AdminRuntimeSettings&, const AdminRuntimeSettings&) = default;
};

// What the running configuration looks like to the Admin status: the record it is reported as.
using RuntimeConfigSnapshot = api::RuntimeConfig;

struct AdminPublishedState {
  runtime::Snapshot<AdminRuntimeSettings> settings;
  runtime::Snapshot<RuntimeConfigSnapshot> snapshot;
};

// The settings from the `admin` section when the Admin listener is enabled and the section
// exists; the built-in values (no token, private probes, `enabled` false) otherwise.
AdminRuntimeSettings admin_runtime_settings_from(bool admin_enabled, const std::optional<config::AdminConfig>& admin);

std::shared_ptr<AdminPublishedState> build_admin_runtime_settings(bool admin_enabled,
                                                                  const std::optional<config::AdminConfig>& admin);
void reload_admin_runtime_settings(AdminPublishedState& state, bool admin_enabled,
                                   const std::optional<config::AdminConfig>& admin);
RuntimeConfigSnapshot build_runtime_config_snapshot(const config::Config& config,
                                                    const std::vector<std::string>& warnings);
void publish_runtime_config_snapshot(AdminPublishedState& state, const config::Config& config,
                                     const std::vector<std::string>& warnings);

}  // namespace trovane::admin::server
