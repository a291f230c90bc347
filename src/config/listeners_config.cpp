/*
 * Reads the `listeners` section, whose three tables are each read by their own deserializer, and
 * defines the record for the admin listener table. Every key is defaulted, so an absent nested
 * table keeps the struct's default: DNS and admin disabled, and the proxy listeners all absent.
 * `record_of` specializations let messages name keys under `listeners` from these same tables.
 */
#include "config/listeners_config.hpp"

#include <fmt/format.h>

#include "config/key_names.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"

namespace trovane::config {

namespace record = formats::record;

namespace {

// Both keys default: disabled, and bound to `default_admin_bind_addr()`; the address is kept as
// text.
constexpr record::Record<AdminListenerConfig, 2> kAdminListenerRecord{
    "struct AdminListenerConfig",
    {{
        record::defaulted<&AdminListenerConfig::enabled, &record::read_bool>("enabled"),
        record::defaulted<&AdminListenerConfig::bind_addr, &record::read_string>("bind_addr"),
    }}};

// Each nested table is handed to its section's deserializer; an error there is the error of the
// whole section.
constexpr record::Record<ListenersConfig, 3> kListenersRecord{
    "struct ListenersConfig",
    {{
        record::defaulted<&ListenersConfig::dns, &deserialize_dns_listeners_config>("dns"),
        record::defaulted<&ListenersConfig::proxy, &deserialize_proxy_listeners_config>("proxy"),
        record::defaulted<&ListenersConfig::admin, &deserialize_admin_listener_config>("admin"),
    }}};

}  // namespace

std::string default_admin_bind_addr() { return fmt::format("127.0.0.1:{}", DEFAULT_ADMIN_PORT); }

ListenersConfig default_listeners_config() { return ListenersConfig{}; }

AdminListenerConfig default_admin_listener_config() { return AdminListenerConfig{}; }

ReadResult<ListenersConfig> deserialize_listeners_config(const formats::Value& value) {
  return record::read(kListenersRecord, value);
}

ReadResult<AdminListenerConfig> deserialize_admin_listener_config(const formats::Value& value) {
  return record::read(kAdminListenerRecord, value);
}

template <>
formats::record::RecordDesc record_of<ListenersConfig>() {
  return kListenersRecord.desc();
}
template <>
formats::record::RecordDesc record_of<AdminListenerConfig>() {
  return kAdminListenerRecord.desc();
}

}  // namespace trovane::config
