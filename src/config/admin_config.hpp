#pragma once

// The `admin` section: limits, bearer-token authorisation, public probes and the live-metrics
// interval of the Admin HTTP API. The section and its `auth` table are optional; a given `auth`
// must hold both keys. The token hash is checked and decoded while reading.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

enum class AdminAuthMode : std::uint8_t { Bearer };

// The BLAKE3 digest of the bearer token, written "blake3:" followed by 64 hex digits.
using AdminTokenHash = std::array<std::uint8_t, 32>;

struct AdminAuthConfig {
  AdminAuthMode mode = AdminAuthMode::Bearer;  // required
  AdminTokenHash token_hash{};                 // required
  friend bool operator==(const AdminAuthConfig&, const AdminAuthConfig&) = default;
};

struct AdminProbesConfig {
  bool public_livez = false;
  bool public_readyz = false;
  friend bool operator==(const AdminProbesConfig&, const AdminProbesConfig&) = default;
};

struct AdminMetricsLiveConfig {
  std::uint64_t interval_ms = 1000;
  friend bool operator==(const AdminMetricsLiveConfig&, const AdminMetricsLiveConfig&) = default;
};

struct AdminConfig {
  std::uint64_t request_body_limit_bytes = 65536;
  std::uint32_t rate_limit_per_minute = 120;
  std::uint64_t max_join_code_ttl_secs = 604800;
  std::optional<AdminAuthConfig> auth;
  AdminProbesConfig probes;
  AdminMetricsLiveConfig metrics_live;
  friend bool operator==(const AdminConfig&, const AdminConfig&) = default;
};

enum class AdminTokenHashFault : std::uint8_t { MissingPrefix, PayloadLength, NonHex };

ReadResult<AdminConfig> deserialize_admin_config(const formats::Value& value);
ReadResult<AdminAuthConfig> deserialize_admin_auth_config(const formats::Value& value);
ReadResult<AdminAuthMode> deserialize_admin_auth_mode(const formats::Value& value);
ReadResult<AdminAuthMode> admin_auth_mode_from_name(std::string_view name);
ReadResult<AdminTokenHash> parse_admin_token_hash(const formats::Value& value);
// The text form alone (after the value was found to be a string).
ReadResult<AdminTokenHash> parse_admin_token_hash_text(std::string_view text);
ReadResult<AdminProbesConfig> deserialize_admin_probes_config(const formats::Value& value);
ReadResult<AdminMetricsLiveConfig> deserialize_admin_metrics_live_config(const formats::Value& value);
// The error of one token-hash fault; `length` is the payload length found (payload_length only).
ConfigReadError admin_token_hash_error(AdminTokenHashFault fault, std::size_t length = 0);

}  // namespace trovane::config
