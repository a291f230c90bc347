/*
 * Reads the listeners.proxy table into ProxyListenersConfig through three record tables. The outer
 * table holds optional auth credentials and optional http, socks and mixed listeners, and each
 * listener is read by the one TCP listener record. deserialize_proxy_listeners_config is the entry
 * point; the two other readers are what the outer record calls for its nested keys. record_of
 * exposes the outer and listener tables for describing their keys.
 */
#include "config/proxy_listeners_config.hpp"

#include "config/key_names.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"

namespace trovane::config {

namespace record = formats::record;

namespace {

// Both credentials are required, so an auth table that gives only a username is refused rather
// than given an empty password.
constexpr record::Record<ProxyAuthConfig, 2> kProxyAuthRecord{
    "struct ProxyAuthConfig",
    {{
        record::required<&ProxyAuthConfig::username, &record::read_string>("username"),
        record::required<&ProxyAuthConfig::password, &record::read_string>("password"),
    }}};

// bind_addr is required; enabled starts false and concurrent_limit starts at 512 through the
// member initializer that calls default_proxy_concurrent_limit.
constexpr record::Record<ProxyTcpListenerConfig, 3> kProxyTcpListenerRecord{
    "struct ProxyTcpListenerConfig",
    {{
        record::defaulted<&ProxyTcpListenerConfig::enabled, &record::read_bool>("enabled"),
        record::required<&ProxyTcpListenerConfig::bind_addr, &record::read_string>("bind_addr"),
        record::defaulted<&ProxyTcpListenerConfig::concurrent_limit, &record::read_usize>("concurrent_limit"),
    }}};

// Every entry is optional, so an absent listener stays empty instead of being built as a disabled
// one; http, socks and mixed share one record and accept the same keys.
constexpr record::Record<ProxyListenersConfig, 4> kProxyListenersRecord{
    "struct ProxyListenersConfig",
    {{
        record::optional<&ProxyListenersConfig::auth, &deserialize_proxy_auth_config>("auth"),
        record::optional<&ProxyListenersConfig::http, &deserialize_proxy_tcp_listener_config>("http"),
        record::optional<&ProxyListenersConfig::socks, &deserialize_proxy_tcp_listener_config>("socks"),
        record::optional<&ProxyListenersConfig::mixed, &deserialize_proxy_tcp_listener_config>("mixed"),
    }}};

}  // namespace

// Defined out of line so that the header's member initializer and any other caller share the one
// value.
std::size_t default_proxy_concurrent_limit() { return 512; }

ReadResult<ProxyListenersConfig> deserialize_proxy_listeners_config(const formats::Value& value) {
  return record::read(kProxyListenersRecord, value);
}

ReadResult<ProxyAuthConfig> deserialize_proxy_auth_config(const formats::Value& value) {
  return record::read(kProxyAuthRecord, value);
}

ReadResult<ProxyTcpListenerConfig> deserialize_proxy_tcp_listener_config(const formats::Value& value) {
  return record::read(kProxyTcpListenerRecord, value);
}

template <>
formats::record::RecordDesc record_of<ProxyListenersConfig>() {
  return kProxyListenersRecord.desc();
}
template <>
formats::record::RecordDesc record_of<ProxyTcpListenerConfig>() {
  return kProxyTcpListenerRecord.desc();
}

}  // namespace trovane::config
