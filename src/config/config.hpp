#pragma once

// The root record of a configuration document: one member per section. Required sections hold
// what the document gave, defaulted ones their document record or default, and the optional `tun`,
// `admin` and `mesh` stay absent when the document leaves them out (no default record is made).
// `Config` owns all of its contents; it is what validation checks and what the running system
// shares as its configuration snapshot. The `system` table is not part of it (system_config.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/admin_config.hpp"
#include "config/dataset_config.hpp"
#include "config/dns_config.hpp"
#include "config/general_config.hpp"
#include "config/listeners_config.hpp"
#include "config/mesh_config.hpp"
#include "config/proxy_config.hpp"
#include "config/read_error.hpp"
#include "config/tracing_config.hpp"
#include "config/tun_config.hpp"
#include "config/underlay_config.hpp"
#include "formats/value.hpp"

namespace trovane::config {

struct Config {
  std::uint32_t version = 0;  // required
  GeneralConfig general;      // required
  ListenersConfig listeners;
  UnderlayConfig underlay;
  DnsConfig dns;      // required
  ProxyConfig proxy;  // required
  std::optional<TunConfig> tun;
  DatasetConfig dataset;
  TimeoutConfig timeouts;
  std::optional<AdminConfig> admin;
  TracingConfig tracing;
  MemoryPressureConfig memory_pressure;
  std::optional<MeshConfig> mesh;
  friend bool operator==(const Config&, const Config&) = default;
};

// Reads the document's top-level table (without its `system` key) into `Config`, or returns the
// first reading error, whose key path starts with the section's key.
ReadResult<Config> visit_config_table(const formats::Value& top);

// The key's position among the thirteen root keys, or the unknown-field error listing them.
ReadResult<std::size_t> config_field_from_name(std::string_view key);

}  // namespace trovane::config
