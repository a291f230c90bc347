/*
 * Declares the plain records of the Admin status answer and, beside each one, a constexpr json
 * codec that maps its members to JSON keys. The codecs nest the way the records do: kAdminStatus
 * reaches kRuntimeConfig and kServices through record_key, and those reach the per-section codecs
 * in turn, while lists of records go through records_key with the element's codec. A member takes
 * part in encoding or decoding only if its codec lists it. A new field therefore needs both a
 * member and a key entry, and clients see the key string, not the member name.
 */
#pragma once

// The Admin status answer (`GET /api/v1/admin/status`), declared once: what the Admin API reports
// about itself, the running configuration, its services and the host's interface addresses.
// Services this executable does not run are reported with the constant values of their records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/api/documents.hpp"

namespace trovane::admin::api {

// A shorthand for std::optional<std::string> members: json::optional built with kReadText and
// kWriteText, used for the bind addresses, routing upstream, TUN name and Admin endpoint.
template <auto Member>
constexpr json::Field nullable_text_key(std::string_view name) {
  return json::optional<Member, kReadText, kWriteText>(name);
}

// ---- the running configuration ----------------------------------------------------------------

struct RuntimeConfig {
  struct Dns {
    bool server_enabled = false;
    std::optional<std::string> bind_addr;
  } dns;
  struct Proxy {
    std::optional<std::string> http_bind_addr;
    std::optional<std::string> socks_bind_addr;
    std::optional<std::string> mixed_bind_addr;
    bool inbound_auth_configured = false;
    // Plain strings, empty by default and written with text_key, unlike routing_upstream, which is
    // optional and can be left unset.
    std::string routing_mode;
    std::optional<std::string> routing_upstream;
    std::string resolve_for_ip_rules;
    // ProxyRulesService carries a rules_effective and an ignored_rule_count of its own; the two
    // records are separate members and nothing here ties them together, so each must be set on its
    // own.
    bool rules_effective = false;
    std::uint64_t ignored_rule_count = 0;
  } proxy;
  struct Tun {
    bool configured = false;
    bool enabled = false;
    std::optional<std::string> name;
    // Held as std::optional so that an unset MTU stays distinct from 0; its codec entry is
    // nullable_u64_key rather than u64_key.
    std::optional<std::uint64_t> mtu;
  } tun;
  struct Admin {
    bool enabled = false;
    std::optional<std::string> endpoint;
  } admin;
  // A list of strings, encoded with json::required and the text-list reader and writer instead of
  // a one-key helper; AdminStatus::capabilities is encoded the same way.
  std::vector<std::string> warnings;
};

// The codec's name string is "struct RuntimeDns" although the C++ type is RuntimeConfig::Dns;
// Proxy, Tun and Admin follow the same pattern.
inline constexpr auto kRuntimeDns = json::codec<RuntimeConfig::Dns>(
    "struct RuntimeDns",
    {
        bool_key<&RuntimeConfig::Dns::server_enabled>("server_enabled"),
        nullable_text_key<&RuntimeConfig::Dns::bind_addr>("bind_addr"),
    },
    kSkip);

inline constexpr auto kRuntimeProxy = json::codec<RuntimeConfig::Proxy>(
    "struct RuntimeProxy",
    {
        nullable_text_key<&RuntimeConfig::Proxy::http_bind_addr>("http_bind_addr"),
        nullable_text_key<&RuntimeConfig::Proxy::socks_bind_addr>("socks_bind_addr"),
        nullable_text_key<&RuntimeConfig::Proxy::mixed_bind_addr>("mixed_bind_addr"),
        bool_key<&RuntimeConfig::Proxy::inbound_auth_configured>("inbound_auth_configured"),
        text_key<&RuntimeConfig::Proxy::routing_mode>("routing_mode"),
        nullable_text_key<&RuntimeConfig::Proxy::routing_upstream>("routing_upstream"),
        text_key<&RuntimeConfig::Proxy::resolve_for_ip_rules>("resolve_for_ip_rules"),
        bool_key<&RuntimeConfig::Proxy::rules_effective>("rules_effective"),
        u64_key<&RuntimeConfig::Proxy::ignored_rule_count>("ignored_rule_count"),
    },
    kSkip);

inline constexpr auto kRuntimeTun = json::codec<RuntimeConfig::Tun>(
    "struct RuntimeTun",
    {
        bool_key<&RuntimeConfig::Tun::configured>("configured"),
        bool_key<&RuntimeConfig::Tun::enabled>("enabled"),
        nullable_text_key<&RuntimeConfig::Tun::name>("name"),
        nullable_u64_key<&RuntimeConfig::Tun::mtu>("mtu"),
    },
    kSkip);

inline constexpr auto kRuntimeAdmin = json::codec<RuntimeConfig::Admin>(
    "struct RuntimeAdmin",
    {
        bool_key<&RuntimeConfig::Admin::enabled>("enabled"),
        nullable_text_key<&RuntimeConfig::Admin::endpoint>("endpoint"),
    },
    kSkip);

// Each section is a record_key that hands its member to the section codec declared just above.
// Those codecs are constexpr values used as template arguments, so they must stay declared before
// this one.
inline constexpr auto kRuntimeConfig = json::codec<RuntimeConfig>(
    "struct RuntimeConfig",
    {
        record_key<&RuntimeConfig::dns, kRuntimeDns>("dns"),
        record_key<&RuntimeConfig::proxy, kRuntimeProxy>("proxy"),
        record_key<&RuntimeConfig::tun, kRuntimeTun>("tun"),
        record_key<&RuntimeConfig::admin, kRuntimeAdmin>("admin"),
        json::required<&RuntimeConfig::warnings, kReadTexts, kWriteTexts>("warnings"),
    },
    kSkip);

// ---- services ---------------------------------------------------------------------------------

struct ReloadService {
  bool available = false;
};

inline constexpr auto kReloadService =
    json::codec<ReloadService>("struct ReloadService", {bool_key<&ReloadService::available>("available")}, kSkip);

struct MetricsService {
  bool prometheus_available = false;
  bool live_available = false;
  std::uint64_t live_subscriber_count = 0;
};

inline constexpr auto kMetricsService = json::codec<MetricsService>(
    "struct MetricsService",
    {
        bool_key<&MetricsService::prometheus_available>("prometheus_available"),
        bool_key<&MetricsService::live_available>("live_available"),
        u64_key<&MetricsService::live_subscriber_count>("live_subscriber_count"),
    },
    kSkip);

struct TracingService {
  bool config_allowed = false;
  bool store_initialized = false;
  bool runtime_enabled = false;
  bool inflight_available = false;
  bool live_available = false;
  // Optional, unlike MetricsService::live_subscriber_count, so the tracing record can leave the
  // count unset; it is written with nullable_u64_key.
  std::optional<std::uint64_t> subscriber_count;
};

inline constexpr auto kTracingService = json::codec<TracingService>(
    "struct TracingService",
    {
        bool_key<&TracingService::config_allowed>("config_allowed"),
        bool_key<&TracingService::store_initialized>("store_initialized"),
        bool_key<&TracingService::runtime_enabled>("runtime_enabled"),
        bool_key<&TracingService::inflight_available>("inflight_available"),
        bool_key<&TracingService::live_available>("live_available"),
        nullable_u64_key<&TracingService::subscriber_count>("subscriber_count"),
    },
    kSkip);

struct DnsServerService {
  bool configured = false;
  bool enabled = false;
};

inline constexpr auto kDnsServerService = json::codec<DnsServerService>(
    "struct DnsServerService",
    {
        bool_key<&DnsServerService::configured>("configured"),
        bool_key<&DnsServerService::enabled>("enabled"),
    },
    kSkip);

struct DnsUpstreamsService {
  bool configured = false;
  std::uint64_t default_upstream_count = 0;
  std::uint64_t rule_count = 0;
};

inline constexpr auto kDnsUpstreamsService = json::codec<DnsUpstreamsService>(
    "struct DnsUpstreamsService",
    {
        bool_key<&DnsUpstreamsService::configured>("configured"),
        u64_key<&DnsUpstreamsService::default_upstream_count>("default_upstream_count"),
        u64_key<&DnsUpstreamsService::rule_count>("rule_count"),
    },
    kSkip);

struct CacheService {
  bool available = false;
  std::uint64_t entry_count = 0;
  std::uint64_t capacity = 0;
};

inline constexpr auto kCacheService = json::codec<CacheService>(
    "struct CacheService",
    {
        bool_key<&CacheService::available>("available"),
        u64_key<&CacheService::entry_count>("entry_count"),
        u64_key<&CacheService::capacity>("capacity"),
    },
    kSkip);

struct DnsService {
  bool available = false;
  DnsServerService server;
  DnsUpstreamsService upstreams;
  // CacheService appears twice, here under dns.cache and again as Services::dns_cache, both
  // through kCacheService, so a change to that record or its codec shows in both places.
  CacheService cache;
};

inline constexpr auto kDnsService = json::codec<DnsService>(
    "struct DnsService",
    {
        bool_key<&DnsService::available>("available"),
        record_key<&DnsService::server, kDnsServerService>("server"),
        record_key<&DnsService::upstreams, kDnsUpstreamsService>("upstreams"),
        record_key<&DnsService::cache, kCacheService>("cache"),
    },
    kSkip);

struct ProviderHealthService {
  bool available = false;
  std::uint64_t upstream_count = 0;
};

inline constexpr auto kProviderHealthService = json::codec<ProviderHealthService>(
    "struct ProviderHealthService",
    {
        bool_key<&ProviderHealthService::available>("available"),
        u64_key<&ProviderHealthService::upstream_count>("upstream_count"),
    },
    kSkip);

struct ProxyRulesService {
  bool available = false;
  std::uint64_t rule_count = 0;
  bool rules_effective = false;
  std::uint64_t ignored_rule_count = 0;
  std::uint64_t rule_match_cache_capacity = 0;
};

inline constexpr auto kProxyRulesService = json::codec<ProxyRulesService>(
    "struct ProxyRulesService",
    {
        bool_key<&ProxyRulesService::available>("available"),
        u64_key<&ProxyRulesService::rule_count>("rule_count"),
        bool_key<&ProxyRulesService::rules_effective>("rules_effective"),
        u64_key<&ProxyRulesService::ignored_rule_count>("ignored_rule_count"),
        u64_key<&ProxyRulesService::rule_match_cache_capacity>("rule_match_cache_capacity"),
    },
    kSkip);

// Only the live metrics run in this executable; every other service keeps its record's defaults.
struct Services {
  ReloadService reload;
  MetricsService metrics;
  TracingService tracing;
  DnsService dns;
  // A member distinct from dns.cache; nothing here copies one into the other.
  CacheService dns_cache;
  ProviderHealthService provider_health;
  ProxyRulesService proxy_rules;
};

inline constexpr auto kServices = json::codec<Services>(
    "struct Services",
    {
        record_key<&Services::reload, kReloadService>("reload"),
        record_key<&Services::metrics, kMetricsService>("metrics"),
        record_key<&Services::tracing, kTracingService>("tracing"),
        record_key<&Services::dns, kDnsService>("dns"),
        record_key<&Services::dns_cache, kCacheService>("dns_cache"),
        record_key<&Services::provider_health, kProviderHealthService>("provider_health"),
        record_key<&Services::proxy_rules, kProxyRulesService>("proxy_rules"),
    },
    kSkip);

// ---- the document -----------------------------------------------------------------------------

struct Endpoint {
  std::string capability;
  std::string method;
  std::string path;
};

inline constexpr auto kEndpoint = json::codec<Endpoint>("struct Endpoint",
                                                        {
                                                            text_key<&Endpoint::capability>("capability"),
                                                            text_key<&Endpoint::method>("method"),
                                                            text_key<&Endpoint::path>("path"),
                                                        },
                                                        kSkip);

struct InterfaceAddress {
  std::string name;
  std::string address;
  std::string family;  // v4, v6
  std::string scope;   // loopback, link_local, reserved, private, cgnat, global
};

inline constexpr auto kInterfaceAddress = json::codec<InterfaceAddress>(
    "struct InterfaceAddress",
    {
        text_key<&InterfaceAddress::name>("name"),
        text_key<&InterfaceAddress::address>("address"),
        text_key<&InterfaceAddress::family>("family"),
        text_key<&InterfaceAddress::scope>("scope"),
    },
    kSkip);

struct AdminStatus {
  // Defaults to 1; nothing in this header changes it.
  std::uint64_t status_schema_version = 1;
  std::string version;
  bool enabled = false;
  // Defaults to "bearer". The record has no field for the token itself, only token_hash8.
  std::string auth_mode = "bearer";
  std::string token_hash8;
  // These limits default to 0 until whoever builds the answer fills them, and they are written as
  // plain numbers with u64_key.
  std::uint64_t request_body_limit_bytes = 0;
  std::uint64_t rate_limit_per_minute = 0;
  std::uint64_t max_join_code_ttl_secs = 0;
  RuntimeConfig runtime_config;
  Services services;
  // A plain list of strings, like runtime_config.warnings; each endpoints entry also carries a
  // capability string of its own.
  std::vector<std::string> capabilities;
  std::vector<Endpoint> endpoints;
  // Encoded with records_key and kInterfaceAddress; each entry gives family and scope as text from
  // the sets noted on that record.
  std::vector<InterfaceAddress> interface_addresses;
};

// The top-level codec for the status answer. A new AdminStatus member needs an entry here, using
// the helper that fits its type: text_key, bool_key, u64_key, record_key, records_key, or
// json::required for string lists.
inline constexpr auto kAdminStatus = json::codec<AdminStatus>(
    "struct AdminStatus",
    {
        u64_key<&AdminStatus::status_schema_version>("status_schema_version"),
        text_key<&AdminStatus::version>("version"),
        bool_key<&AdminStatus::enabled>("enabled"),
        text_key<&AdminStatus::auth_mode>("auth_mode"),
        text_key<&AdminStatus::token_hash8>("token_hash8"),
        u64_key<&AdminStatus::request_body_limit_bytes>("request_body_limit_bytes"),
        u64_key<&AdminStatus::rate_limit_per_minute>("rate_limit_per_minute"),
        u64_key<&AdminStatus::max_join_code_ttl_secs>("max_join_code_ttl_secs"),
        record_key<&AdminStatus::runtime_config, kRuntimeConfig>("runtime_config"),
        record_key<&AdminStatus::services, kServices>("services"),
        json::required<&AdminStatus::capabilities, kReadTexts, kWriteTexts>("capabilities"),
        records_key<&AdminStatus::endpoints, kEndpoint>("endpoints"),
        records_key<&AdminStatus::interface_addresses, kInterfaceAddress>("interface_addresses"),
    },
    kSkip);

}  // namespace trovane::admin::api
