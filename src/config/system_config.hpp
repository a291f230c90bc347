#pragma once

// The top-level `system` table: host network settings that `start` may apply. It is not part of
// `Config`: the loading reads it first, through `visit_system_envelope_table`, from the whole
// document (every other top-level key is skipped unread), then takes it out before the root read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/net/ip_address.hpp"
#include "config/address_readers.hpp"
#include "config/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

enum class ProxyExceptionsMode : std::uint8_t { Merge, Replace };

struct SystemSettingsConfig {
  bool apply_on_start = false;
  std::vector<std::string> targets;
  std::optional<commons::net::IpAddress> dns_server;
  std::optional<commons::net::SocketAddress> mixed_proxy;
  std::optional<std::vector<std::string>> proxy_exceptions;  // an empty list differs from none
  std::optional<ProxyExceptionsMode> proxy_exceptions_mode;
  friend bool operator==(const SystemSettingsConfig&, const SystemSettingsConfig&) = default;
};

struct SystemConfig {
  SystemSettingsConfig network;
  friend bool operator==(const SystemConfig&, const SystemConfig&) = default;
};

struct SystemEnvelope {
  SystemConfig system;
  friend bool operator==(const SystemEnvelope&, const SystemEnvelope&) = default;
};

SystemSettingsConfig default_system_settings_config();
std::string_view proxy_exceptions_mode_name(ProxyExceptionsMode mode);

// `top` is the document's top-level table.
ReadResult<SystemEnvelope> visit_system_envelope_table(const formats::Value& top);
ReadResult<SystemConfig> deserialize_system_config(const formats::Value& value);
ReadResult<SystemSettingsConfig> deserialize_system_settings_config(const formats::Value& value);
ReadResult<ProxyExceptionsMode> deserialize_proxy_exceptions_mode(const formats::Value& value);

}  // namespace trovane::config
