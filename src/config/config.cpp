/*
 * Binds the root Config to its thirteen document keys through one record description. Each entry
 * names a member, the reader that fills it and whether the key is required, defaulted or optional.
 * visit_config_table reads a table through this record, config_field_from_name looks a key up in
 * the same description, and record_of<Config> hands it out. A new section therefore needs an entry
 * here and a larger count.
 */
#include "config/config.hpp"

#include "config/key_names.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"

namespace trovane::config {

namespace record = formats::record;

namespace {

// Required keys are version, general, dns and proxy; defaulted keys may be left out; optional ones
// leave their std::optional empty. The entry order is the position config_field_from_name reports.
constexpr record::Record<Config, 13> kConfigRecord{
    "struct Config",
    {{
        record::required<&Config::version, &record::read_u32>("version"),
        record::required<&Config::general, &deserialize_general_config>("general"),
        record::defaulted<&Config::listeners, &deserialize_listeners_config>("listeners"),
        record::defaulted<&Config::underlay, &deserialize_underlay_config>("underlay"),
        record::required<&Config::dns, &deserialize_dns_config>("dns"),
        record::required<&Config::proxy, &deserialize_proxy_config>("proxy"),
        record::optional<&Config::tun, &deserialize_tun_config>("tun"),
        record::defaulted<&Config::dataset, &deserialize_dataset_config>("dataset"),
        record::defaulted<&Config::timeouts, &deserialize_timeout_config>("timeouts"),
        record::optional<&Config::admin, &deserialize_admin_config>("admin"),
        record::defaulted<&Config::tracing, &deserialize_tracing_config>("tracing"),
        record::defaulted<&Config::memory_pressure, &deserialize_memory_pressure_config>("memory_pressure"),
        record::optional<&Config::mesh, &deserialize_mesh_config>("mesh"),
    }}};

}  // namespace

ReadResult<Config> visit_config_table(const formats::Value& top) { return record::read_table(kConfigRecord, top); }

ReadResult<std::size_t> config_field_from_name(std::string_view key) {
  return record::field_from_name(kConfigRecord.desc(), key);
}

template <>
formats::record::RecordDesc record_of<Config>() {
  return kConfigRecord.desc();
}

}  // namespace trovane::config
