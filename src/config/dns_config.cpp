/*
 * Binds the dns section and its nested tables to record descriptions. deserialize_dns_config reads
 * the outer record, whose entries call the other readers here for reverse_cache, local_network,
 * bootstrap and fake_ip. The rules entry calls deserialize_dns_rules, which is not defined here.
 * Every entry in every record is defaulted, so any key may be left out. deserialize_fake_ip_mode
 * and fake_ip_mode_name share one enumeration, so the names read and the names written match.
 */
#include "config/dns_config.hpp"

#include "config/key_names.hpp"
#include "config/traffic_values.hpp"
#include "formats/record/enumeration.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"

namespace trovane::config {

namespace record = formats::record;
using formats::Value;

namespace {

// A new mode needs its name here and a larger count.
constexpr record::Enumeration<FakeIpMode, 2> kFakeIpMode{{{
    {"blacklist", FakeIpMode::Blacklist},
    {"whitelist", FakeIpMode::Whitelist},
}}};

// rules is read as a plain string list; salvage_rules later judges each pattern and drops the bad
// ones with a warning.
constexpr record::Record<FakeIpConfig, 8> kFakeIpRecord{
    "struct FakeIpConfig",
    {{
        record::defaulted<&FakeIpConfig::enabled, &record::read_bool>("enabled"),
        record::defaulted<&FakeIpConfig::store_path, &record::read_string>("store_path"),
        record::defaulted<&FakeIpConfig::save_interval_secs, &record::read_u64>("save_interval_secs"),
        record::defaulted<&FakeIpConfig::max_entries, &record::read_usize>("max_entries"),
        record::defaulted<&FakeIpConfig::expire_days, &record::read_u32>("expire_days"),
        record::defaulted<&FakeIpConfig::access_update_interval, &record::read_u64>("access_update_interval"),
        record::defaulted<&FakeIpConfig::mode, &deserialize_fake_ip_mode>("mode"),
        record::defaulted<&FakeIpConfig::rules, &read_string_list>("rules"),
    }}};

constexpr record::Record<DnsReverseCacheConfig, 2> kReverseCacheRecord{
    "struct DnsReverseCacheConfig",
    {{
        record::defaulted<&DnsReverseCacheConfig::per_ip_max, &record::read_usize>("per_ip_max"),
        record::defaulted<&DnsReverseCacheConfig::global_max, &record::read_usize>("global_max"),
    }}};

constexpr record::Record<DnsLocalNetworkConfig, 2> kLocalNetworkRecord{
    "struct DnsLocalNetworkConfig",
    {{
        record::defaulted<&DnsLocalNetworkConfig::bypass_private_ptr, &record::read_bool>("bypass_private_ptr"),
        record::defaulted<&DnsLocalNetworkConfig::bypass_suffixes, &read_string_list>("bypass_suffixes"),
    }}};

constexpr record::Record<BootstrapDnsConfig, 1> kBootstrapRecord{
    "struct BootstrapDnsConfig",
    {{
        record::defaulted<&BootstrapDnsConfig::servers, &read_string_list>("servers"),
    }}};

constexpr record::Record<DnsConfig, 8> kDnsRecord{
    "struct DnsConfig",
    {{
        record::defaulted<&DnsConfig::cache_size, &record::read_usize>("cache_size"),
        record::defaulted<&DnsConfig::reverse_cache, &deserialize_dns_reverse_cache_config>("reverse_cache"),
        record::defaulted<&DnsConfig::fallback_to_system_dns, &record::read_bool>("fallback_to_system_dns"),
        record::defaulted<&DnsConfig::hosts_file, &record::read_string>("hosts_file"),
        record::defaulted<&DnsConfig::local_network, &deserialize_dns_local_network_config>("local_network"),
        record::defaulted<&DnsConfig::bootstrap, &deserialize_bootstrap_dns_config>("bootstrap"),
        record::defaulted<&DnsConfig::rules, &deserialize_dns_rules>("rules"),
        record::defaulted<&DnsConfig::fake_ip, &deserialize_fake_ip_config>("fake_ip"),
    }}};

}  // namespace

// DnsLocalNetworkConfig's member initializer calls this, so each new struct starts with these two
// suffixes.
std::vector<std::string> default_dns_bypass_suffixes() { return {".loc", "._dns-sd."}; }

FakeIpConfig default_fake_ip_config() { return FakeIpConfig{}; }

std::string_view fake_ip_mode_name(FakeIpMode mode) { return record::enum_name(kFakeIpMode, mode); }

record::Result<DnsConfig> deserialize_dns_config(const Value& value) { return record::read(kDnsRecord, value); }

record::Result<DnsReverseCacheConfig> deserialize_dns_reverse_cache_config(const Value& value) {
  return record::read(kReverseCacheRecord, value);
}

record::Result<DnsLocalNetworkConfig> deserialize_dns_local_network_config(const Value& value) {
  return record::read(kLocalNetworkRecord, value);
}

record::Result<BootstrapDnsConfig> deserialize_bootstrap_dns_config(const Value& value) {
  return record::read(kBootstrapRecord, value);
}

record::Result<FakeIpConfig> deserialize_fake_ip_config(const Value& value) {
  return record::read(kFakeIpRecord, value);
}

// Accepts only the names listed in kFakeIpMode.
record::Result<FakeIpMode> deserialize_fake_ip_mode(const Value& value) { return record::read_enum(kFakeIpMode, value); }

template <>
formats::record::RecordDesc record_of<DnsConfig>() {
  return kDnsRecord.desc();
}

}  // namespace trovane::config
