#pragma once

// The `dns` section: cache sizes, the host resolver fallback, the hosts file, local-network names,
// bootstrap servers, the named DNS rules and fake-IP addressing. This executable runs no DNS
// service; the section is read, checked and carried so that one file serves every build.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/storage/storage_paths.hpp"
#include "config/rules.hpp"
#include "formats/record/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

enum class FakeIpMode : std::uint8_t { Blacklist, Whitelist };

struct FakeIpConfig {
  bool enabled = false;
  // A bare file name in the state directory, named after the embedded key-value store like the
  // control store's; the managed-file checks know the same name.
  std::string store_path{commons::storage::kFakeIpStoreFileName};
  std::uint64_t save_interval_secs = 60;
  std::size_t max_entries = 100000;
  std::uint32_t expire_days = 15;
  std::uint64_t access_update_interval = 3600;
  FakeIpMode mode = FakeIpMode::Blacklist;
  std::vector<std::string> rules;  // domain patterns, judged by the loader
  friend bool operator==(const FakeIpConfig&, const FakeIpConfig&) = default;
};

struct DnsReverseCacheConfig {
  std::size_t per_ip_max = 16;
  std::size_t global_max = 10000;
  friend bool operator==(const DnsReverseCacheConfig&, const DnsReverseCacheConfig&) = default;
};

std::vector<std::string> default_dns_bypass_suffixes();

struct DnsLocalNetworkConfig {
  bool bypass_private_ptr = true;
  std::vector<std::string> bypass_suffixes = default_dns_bypass_suffixes();
  friend bool operator==(const DnsLocalNetworkConfig&, const DnsLocalNetworkConfig&) = default;
};

struct BootstrapDnsConfig {
  std::vector<std::string> servers;
  friend bool operator==(const BootstrapDnsConfig&, const BootstrapDnsConfig&) = default;
};

struct DnsConfig {
  std::size_t cache_size = 1000;
  DnsReverseCacheConfig reverse_cache;
  bool fallback_to_system_dns = false;
  // Always set by the reader; optional because other producers of the record may leave it out.
  std::optional<std::string> hosts_file = std::string("/etc/hosts");
  DnsLocalNetworkConfig local_network;
  BootstrapDnsConfig bootstrap;
  DnsRules rules;
  FakeIpConfig fake_ip;
  friend bool operator==(const DnsConfig&, const DnsConfig&) = default;
};

FakeIpConfig default_fake_ip_config();

// Each reads a table by key and an array by position; anything else is refused with the record's
// description ("struct DnsConfig", ...).
formats::record::Result<DnsConfig> deserialize_dns_config(const formats::Value& value);
formats::record::Result<DnsReverseCacheConfig> deserialize_dns_reverse_cache_config(const formats::Value& value);
formats::record::Result<DnsLocalNetworkConfig> deserialize_dns_local_network_config(const formats::Value& value);
formats::record::Result<BootstrapDnsConfig> deserialize_bootstrap_dns_config(const formats::Value& value);
formats::record::Result<FakeIpConfig> deserialize_fake_ip_config(const formats::Value& value);
formats::record::Result<FakeIpMode> deserialize_fake_ip_mode(const formats::Value& value);
std::string_view fake_ip_mode_name(FakeIpMode mode);

}  // namespace trovane::config
