/*
 * Describes the `system` section as nested record layouts and reads it: the envelope takes the
 * top-level table and keeps only `system`, which holds `network`, which holds the host settings.
 * Both `system` and `network` are defaulted, so a document without them yields default settings.
 * One enumeration table of the proxy-exceptions mode serves both reading and naming.
 */
#include "config/system_config.hpp"

#include "formats/record/enumeration.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"

namespace trovane::config {

namespace record = formats::record;

namespace {

// One table serves `read_enum` and `enum_name`, so a mode read from text and its shown name stay
// in step.
constexpr record::Enumeration<ProxyExceptionsMode, 2> kProxyExceptionsMode{{{
    {"merge", ProxyExceptionsMode::Merge},
    {"replace", ProxyExceptionsMode::Replace},
}}};

// `targets` defaults to an empty list, while `proxy_exceptions` is optional, so an empty list
// written stays distinct from none.
constexpr record::Record<SystemSettingsConfig, 6> kSystemSettingsRecord{
    "struct SystemSettingsConfig",
    {{
        record::defaulted<&SystemSettingsConfig::apply_on_start, &record::read_bool>("apply_on_start"),
        record::defaulted<&SystemSettingsConfig::targets, &record::read_list<&record::read_string>>("targets"),
        record::optional<&SystemSettingsConfig::dns_server, &read_ip_address>("dns_server"),
        record::optional<&SystemSettingsConfig::mixed_proxy, &read_socket_address>("mixed_proxy"),
        record::optional<&SystemSettingsConfig::proxy_exceptions, &record::read_list<&record::read_string>>(
            "proxy_exceptions"),
        record::optional<&SystemSettingsConfig::proxy_exceptions_mode, &deserialize_proxy_exceptions_mode>(
            "proxy_exceptions_mode"),
    }}};

constexpr record::Record<SystemConfig, 1> kSystemRecord{
    "struct SystemConfig",
    {{
        record::defaulted<&SystemConfig::network, &deserialize_system_settings_config>("network"),
    }}};

// The one record that skips what it does not declare: the sections of the root reader.
constexpr record::Record<SystemEnvelope, 1> kSystemEnvelopeRecord{
    "struct SystemEnvelope",
    {{
        record::defaulted<&SystemEnvelope::system, &deserialize_system_config>("system"),
    }},
    record::UnknownKeys::Skip};

}  // namespace

// Value-initialised: `apply_on_start` false, no targets and every optional empty.
SystemSettingsConfig default_system_settings_config() { return SystemSettingsConfig{}; }

std::string_view proxy_exceptions_mode_name(ProxyExceptionsMode mode) {
  return record::enum_name(kProxyExceptionsMode, mode);
}

// Only a table is read here, since `top` is the whole document.
ReadResult<SystemEnvelope> visit_system_envelope_table(const formats::Value& top) {
  return record::read_table(kSystemEnvelopeRecord, top);
}

ReadResult<SystemConfig> deserialize_system_config(const formats::Value& value) {
  return record::read(kSystemRecord, value);
}

ReadResult<SystemSettingsConfig> deserialize_system_settings_config(const formats::Value& value) {
  return record::read(kSystemSettingsRecord, value);
}

ReadResult<ProxyExceptionsMode> deserialize_proxy_exceptions_mode(const formats::Value& value) {
  return record::read_enum(kProxyExceptionsMode, value);
}

}  // namespace trovane::config
