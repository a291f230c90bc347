/*
 * Describes how the `listeners.dns` table and its three nested tables map onto their structs, one
 * record table per struct, each read by a matching `deserialize_*` function through
 * `record::read`. The outer table reaches the nested ones through those same functions, so one
 * call to `deserialize_dns_listeners_config` reads the whole tree. Members read with `defaulted`
 * keep the initializers from the header when their key is absent. `record_of<DnsListenersConfig>`
 * hands the outer table's description to the key-name helpers, so messages name keys exactly as
 * they are read here.
 */
#include "config/dns_listeners_config.hpp"

#include "config/key_names.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"

namespace trovane::config {

namespace record = formats::record;

namespace {

// The entry count in the template argument must equal the number of entries listed. `max_requests`
// and `window_ms` have no usable default; `max_entries` falls back to 10000.
constexpr record::Record<DnsListenerRateLimitConfig, 3> kRateLimitRecord{
    "struct DnsListenerRateLimitConfig",
    {{
        record::required<&DnsListenerRateLimitConfig::max_requests, &record::read_u32>("max_requests"),
        record::required<&DnsListenerRateLimitConfig::window_ms, &record::read_u64>("window_ms"),
        record::defaulted<&DnsListenerRateLimitConfig::max_entries, &record::read_usize>("max_entries"),
    }}};

// `enabled` stays false when absent; the address and both paths are read as plain strings and are
// not parsed or checked here.
constexpr record::Record<DnsTlsListenerConfig, 4> kDotRecord{
    "struct DnsTlsListenerConfig",
    {{
        record::defaulted<&DnsTlsListenerConfig::enabled, &record::read_bool>("enabled"),
        record::required<&DnsTlsListenerConfig::bind_addr, &record::read_string>("bind_addr"),
        record::required<&DnsTlsListenerConfig::cert_path, &record::read_string>("cert_path"),
        record::required<&DnsTlsListenerConfig::key_path, &record::read_string>("key_path"),
    }}};

// Same keys as the DNS-over-TLS table plus `path`, which falls back to `default_doh_path()`
// through the struct's own initializer.
constexpr record::Record<DnsDohListenerConfig, 5> kDohRecord{
    "struct DnsDohListenerConfig",
    {{
        record::defaulted<&DnsDohListenerConfig::enabled, &record::read_bool>("enabled"),
        record::required<&DnsDohListenerConfig::bind_addr, &record::read_string>("bind_addr"),
        record::required<&DnsDohListenerConfig::cert_path, &record::read_string>("cert_path"),
        record::required<&DnsDohListenerConfig::key_path, &record::read_string>("key_path"),
        record::defaulted<&DnsDohListenerConfig::path, &record::read_string>("path"),
    }}};

constexpr record::Record<DnsListenersConfig, 7> kDnsListenersRecord{
    "struct DnsListenersConfig",
    {{
        record::defaulted<&DnsListenersConfig::enabled, &record::read_bool>("enabled"),
        record::defaulted<&DnsListenersConfig::bind_addr, &record::read_string>("bind_addr"),
        record::defaulted<&DnsListenersConfig::concurrent_limit, &record::read_usize>("concurrent_limit"),
        record::defaulted<&DnsListenersConfig::max_stream_message_size, &record::read_usize>(
            "max_stream_message_size"),
        record::optional<&DnsListenersConfig::rate_limit, &deserialize_dns_listener_rate_limit_config>("rate_limit"),
        record::optional<&DnsListenersConfig::dot, &deserialize_dns_tls_listener_config>("dot"),
        record::optional<&DnsListenersConfig::doh, &deserialize_dns_doh_listener_config>("doh"),
    }}};

}  // namespace

// Also the member initializer of `DnsDohListenerConfig::path`, so the read default and the
// constructed default are the same text.
std::string default_doh_path() { return "/dns-query"; }

DnsListenersConfig default_dns_listeners_config() { return DnsListenersConfig{}; }

ReadResult<DnsListenersConfig> deserialize_dns_listeners_config(const formats::Value& value) {
  return record::read(kDnsListenersRecord, value);
}

ReadResult<DnsListenerRateLimitConfig> deserialize_dns_listener_rate_limit_config(const formats::Value& value) {
  return record::read(kRateLimitRecord, value);
}

ReadResult<DnsTlsListenerConfig> deserialize_dns_tls_listener_config(const formats::Value& value) {
  return record::read(kDotRecord, value);
}

ReadResult<DnsDohListenerConfig> deserialize_dns_doh_listener_config(const formats::Value& value) {
  return record::read(kDohRecord, value);
}

// Feeds `key_of`/`key_name`, which look keys up in this table; a member missing from it there is
// an invariant failure.
template <>
formats::record::RecordDesc record_of<DnsListenersConfig>() {
  return kDnsListenersRecord.desc();
}

}  // namespace trovane::config
