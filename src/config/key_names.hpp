#pragma once

// The dotted names of configuration keys, taken from the record tables that read them: a message
// that names a key (a reload's restart-required list) cannot drift from the key the loader reads.
//
//   key_name<&Config::tun, &TunConfig::mtu>()  // "tun.mtu"

#include <string>
#include <string_view>

#include "commons/exit_status.hpp"
#include "formats/record/record.hpp"

namespace trovane::config {

// The record table of a configuration section; defined beside the table, for the sections below.
template <class T>
formats::record::RecordDesc record_of();

#define TROVANE_CONFIG_RECORD_OF(T) \
  struct T;                         \
  template <>                       \
  formats::record::RecordDesc record_of<T>();
TROVANE_CONFIG_RECORD_OF(Config)
TROVANE_CONFIG_RECORD_OF(ListenersConfig)
TROVANE_CONFIG_RECORD_OF(AdminListenerConfig)
TROVANE_CONFIG_RECORD_OF(AdminConfig)
TROVANE_CONFIG_RECORD_OF(AdminAuthConfig)
TROVANE_CONFIG_RECORD_OF(AdminMetricsLiveConfig)
TROVANE_CONFIG_RECORD_OF(MeshConfig)
TROVANE_CONFIG_RECORD_OF(MeshWireGuardConfig)
TROVANE_CONFIG_RECORD_OF(MeshDirectConfig)
TROVANE_CONFIG_RECORD_OF(MeshDirectStunConfig)
TROVANE_CONFIG_RECORD_OF(MeshControlConfig)
TROVANE_CONFIG_RECORD_OF(MeshRelayConfig)
TROVANE_CONFIG_RECORD_OF(MeshTlsConfig)
TROVANE_CONFIG_RECORD_OF(TunConfig)
TROVANE_CONFIG_RECORD_OF(ProxyConfig)
TROVANE_CONFIG_RECORD_OF(ProxyRoutingConfig)
TROVANE_CONFIG_RECORD_OF(ProxyTlsConfig)
TROVANE_CONFIG_RECORD_OF(ProxyOutboundConfig)
TROVANE_CONFIG_RECORD_OF(ProxyListenersConfig)
TROVANE_CONFIG_RECORD_OF(ProxyTcpListenerConfig)
TROVANE_CONFIG_RECORD_OF(DnsListenersConfig)
TROVANE_CONFIG_RECORD_OF(DnsConfig)
TROVANE_CONFIG_RECORD_OF(GeneralConfig)
TROVANE_CONFIG_RECORD_OF(TimeoutConfig)
TROVANE_CONFIG_RECORD_OF(TracingConfig)
TROVANE_CONFIG_RECORD_OF(TracingWebSocketConfig)
TROVANE_CONFIG_RECORD_OF(MemoryPressureConfig)
#undef TROVANE_CONFIG_RECORD_OF

// The key of one member within its section.
template <auto Member>
std::string_view key_of() {
  using Section = typename formats::record::detail::member_pointer<decltype(Member)>::record;
  auto name = formats::record::key_of<Member>(record_of<Section>());
  // Every member named here is one the loader reads; a member without a key is a slip in the code.
  if (!name) commons::invariant_failure("configuration member without a key in its record table");
  return *name;
}

// The path from the root (`Config`) through each member: each member belongs to the section that
// the one before it holds.
template <auto First, auto... Rest>
std::string key_name() {
  std::string out(key_of<First>());
  ((out += '.', out += key_of<Rest>()), ...);
  return out;
}

}  // namespace trovane::config
