/*
 * Reads the `general` and `timeouts` tables into their structs and keeps the single name table for
 * `IpVersion`. That table serves three directions: reading a TOML value, turning an enum value
 * back into its name, and parsing a bare name. The `ip_version` key is read through
 * `deserialize_ip_version`, so the config value and any other caller accept exactly the same
 * spellings.
 */
#include "config/general_config.hpp"

#include "config/key_names.hpp"
#include "formats/record/enumeration.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"

namespace trovane::config {

namespace record = formats::record;

namespace {

// One spelling for each of the five `IpVersion` values; a new value needs an entry here and a
// larger count, or it can neither be read nor named.
constexpr record::Enumeration<IpVersion, 5> kIpVersion{{{
    {"dual", IpVersion::Dual},
    {"ipv4", IpVersion::Ipv4},
    {"ipv6", IpVersion::Ipv6},
    {"prefer_ipv4", IpVersion::PreferIpv4},
    {"prefer_ipv6", IpVersion::PreferIpv6},
}}};

// `log_level` is required but taken as any string; `log_file` stays `std::nullopt` when absent;
// `ip_version` falls back to `Dual`.
constexpr record::Record<GeneralConfig, 3> kGeneralRecord{
    "struct GeneralConfig",
    {{
        record::required<&GeneralConfig::log_level, &record::read_string>("log_level"),
        record::optional<&GeneralConfig::log_file, &record::read_string>("log_file"),
        record::defaulted<&GeneralConfig::ip_version, &deserialize_ip_version>("ip_version"),
    }}};

// Both keys fall back to the struct defaults, 5000 ms to connect and 1800 s of tunnel idleness.
constexpr record::Record<TimeoutConfig, 2> kTimeoutRecord{
    "struct TimeoutConfig",
    {{
        record::defaulted<&TimeoutConfig::connect_ms, &record::read_u64>("connect_ms"),
        record::defaulted<&TimeoutConfig::tunnel_idle_secs, &record::read_u64>("tunnel_idle_secs"),
    }}};

}  // namespace

TimeoutConfig default_timeout_config() { return TimeoutConfig{}; }

std::string_view ip_version_name(IpVersion v) { return record::enum_name(kIpVersion, v); }

ReadResult<GeneralConfig> deserialize_general_config(const formats::Value& value) {
  return record::read(kGeneralRecord, value);
}

ReadResult<IpVersion> deserialize_ip_version(const formats::Value& value) {
  return record::read_enum(kIpVersion, value);
}

// Parses a bare name rather than a TOML value, using the same table as `deserialize_ip_version`.
ReadResult<IpVersion> ip_version_from_name(std::string_view name) { return record::enum_from_name(kIpVersion, name); }

ReadResult<TimeoutConfig> deserialize_timeout_config(const formats::Value& value) {
  return record::read(kTimeoutRecord, value);
}

template <>
formats::record::RecordDesc record_of<GeneralConfig>() {
  return kGeneralRecord.desc();
}
template <>
formats::record::RecordDesc record_of<TimeoutConfig>() {
  return kTimeoutRecord.desc();
}

}  // namespace trovane::config
