#pragma once

// The `general` section (log level, log file, IP versions) and the `timeouts` section.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

enum class IpVersion : std::uint8_t { Dual, Ipv4, Ipv6, PreferIpv4, PreferIpv6 };

struct GeneralConfig {
  std::string log_level;                // required; any text, judged by validation
  std::optional<std::string> log_file;  // absent: the logging's own default file
  IpVersion ip_version = IpVersion::Dual;
  friend bool operator==(const GeneralConfig&, const GeneralConfig&) = default;
};

struct TimeoutConfig {
  std::uint64_t connect_ms = 5000;
  std::uint64_t tunnel_idle_secs = 1800;
  friend bool operator==(const TimeoutConfig&, const TimeoutConfig&) = default;
};

TimeoutConfig default_timeout_config();
std::string_view ip_version_name(IpVersion v);

ReadResult<GeneralConfig> deserialize_general_config(const formats::Value& value);
ReadResult<IpVersion> deserialize_ip_version(const formats::Value& value);
ReadResult<IpVersion> ip_version_from_name(std::string_view name);
ReadResult<TimeoutConfig> deserialize_timeout_config(const formats::Value& value);

}  // namespace trovane::config
