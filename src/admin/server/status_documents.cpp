#include "admin/server/status_documents.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <memory>
#include <tuple>

#include "formats/json/writer.hpp"
#include "version.hpp"

namespace trovane::admin::server {

namespace json = formats::json;
using commons::net::IpAddress;

namespace {

struct CapabilityEndpoint {
  std::string_view capability;
  std::string_view method;
  std::string_view path;
};

constexpr std::array<CapabilityEndpoint, 3> kAdminEndpoints{{
    {"trovane.admin.status.v1", "GET", "/api/v1/admin/status"},
    {"trovane.admin.metrics.v1", "GET", "/metrics"},
    {"trovane.admin.metrics_live.v1", "GET", "/api/metrics/live"},
}};

constexpr std::array<CapabilityEndpoint, 9> kMeshEndpoints{{
    {"trovane.mesh.status.v1", "GET", "/api/v1/mesh/status"},
    {"trovane.mesh.join_codes.v1", "POST", "/api/v1/mesh/join-codes/decode"},
    {"trovane.mesh.nodes.v1", "GET", "/api/v1/mesh/nodes"},
    {"trovane.mesh.tokens.v1", "GET", "/api/v1/mesh/tokens"},
    {"trovane.mesh.join_codes.v1", "POST", "/api/v1/mesh/join-codes"},
    {"trovane.mesh.tokens.v1", "POST", "/api/v1/mesh/tokens/{token_id}/revoke"},
    {"trovane.mesh.node_disable.v1", "POST", "/api/v1/mesh/nodes/{node_ref}/disable"},
    {"trovane.mesh.node_remove.v1", "POST", "/api/v1/mesh/nodes/{node_ref}/remove"},
    {"trovane.mesh.node_rename.v1", "POST", "/api/v1/mesh/nodes/{node_ref}/rename"},
}};

bool in_v4(std::uint32_t a, std::uint32_t net, unsigned prefix) {
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a & mask) == net;
}

bool in_v6(commons::net::Uint128 a, commons::net::Uint128 net, unsigned prefix) {
  commons::net::Uint128 mask = prefix == 0 ? 0 : ~commons::net::Uint128{0} << (128 - prefix);
  return (a & mask) == net;
}

void write_optional_string(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    json::write_string(out, *v);
  } else {
    json::write_null(out);
  }
}

void write_runtime_config(std::string& out, const RuntimeConfigSnapshot& s) {
  out += R"({"dns":{"server_enabled":)";
  json::write_bool(out, s.dns.server_enabled);
  out += R"(,"bind_addr":)";
  write_optional_string(out, s.dns.bind_addr);
  out += R"(},"proxy":{"http_bind_addr":)";
  write_optional_string(out, s.proxy.http_bind_addr);
  out += R"(,"socks_bind_addr":)";
  write_optional_string(out, s.proxy.socks_bind_addr);
  out += R"(,"mixed_bind_addr":)";
  write_optional_string(out, s.proxy.mixed_bind_addr);
  out += R"(,"inbound_auth_configured":)";
  json::write_bool(out, s.proxy.inbound_auth_configured);
  out += R"(,"routing_mode":)";
  json::write_string(out, s.proxy.routing_mode);
  out += R"(,"routing_upstream":)";
  write_optional_string(out, s.proxy.routing_upstream);
  out += R"(,"resolve_for_ip_rules":)";
  json::write_string(out, s.proxy.resolve_for_ip_rules);
  out += R"(,"rules_effective":)";
  json::write_bool(out, s.proxy.rules_effective);
  out += R"(,"ignored_rule_count":)";
  json::write_u64(out, s.proxy.ignored_rule_count);
  out += R"(},"tun":{"configured":)";
  json::write_bool(out, s.tun.configured);
  out += R"(,"enabled":)";
  json::write_bool(out, s.tun.enabled);
  out += R"(,"name":)";
  write_optional_string(out, s.tun.name);
  out += R"(,"mtu":)";
  if (s.tun.mtu) {
    json::write_u64(out, *s.tun.mtu);
  } else {
    json::write_null(out);
  }
  out += R"(},"admin":{"enabled":)";
  json::write_bool(out, s.admin.enabled);
  out += R"(,"endpoint":)";
  write_optional_string(out, s.admin.endpoint);
  out += R"(},"warnings":[)";
  for (std::size_t i = 0; i < s.warnings.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, s.warnings[i]);
  }
  out += "]}";
}

// Everything this executable does not run reports the same constants.
constexpr std::string_view kFixedServicesTail =
    R"(,"tracing":{"config_allowed":false,"store_initialized":false,"runtime_enabled":false,)"
    R"("inflight_available":false,"live_available":false,"subscriber_count":null},)"
    R"("dns":{"available":false,"server":{"configured":false,"enabled":false},)"
    R"("upstreams":{"configured":false,"default_upstream_count":0,"rule_count":0},)"
    R"("cache":{"available":false,"entry_count":0,"capacity":0}},)"
    R"("dns_cache":{"available":false,"entry_count":0,"capacity":0},)"
    R"("provider_health":{"available":false,"upstream_count":0},)"
    R"("proxy_rules":{"available":false,"rule_count":0,"rules_effective":false,"ignored_rule_count":0,)"
    R"("rule_match_cache_capacity":0}})";

}  // namespace

AdminResponse livez_response() { return admin_json_response(200, kContentTypeText, "ok\n"); }

AdminResponse readyz_response() { return admin_success_response(200, R"({"status":"ok","upstreams":[]})"); }

AddressScope address_scope(const IpAddress& a) {
  if (a.is_v4()) {
    std::uint32_t v = a.v4_bits();
    if (in_v4(v, 0x7F000000, 8)) return AddressScope::Loopback;
    if (in_v4(v, 0xA9FE0000, 16)) return AddressScope::LinkLocal;
    if (in_v4(v, 0xC6120000, 15)) return AddressScope::Reserved;
    if (in_v4(v, 0x0A000000, 8) || in_v4(v, 0xAC100000, 12) || in_v4(v, 0xC0A80000, 16)) {
      return AddressScope::PrivateUse;
    }
    if (in_v4(v, 0x64400000, 10)) return AddressScope::Cgnat;
    return AddressScope::Global;
  }
  auto v = a.value();
  if (v == 1) return AddressScope::Loopback;
  if (in_v6(v, commons::net::Uint128{0xFE80} << 112, 10)) return AddressScope::LinkLocal;
  if (in_v6(v, commons::net::Uint128{0xFC00} << 112, 7)) return AddressScope::PrivateUse;
  return AddressScope::Global;
}

std::string_view address_scope_name(AddressScope scope) {
  switch (scope) {
    case AddressScope::Loopback: return "loopback";
    case AddressScope::LinkLocal: return "link_local";
    case AddressScope::Reserved: return "reserved";
    case AddressScope::PrivateUse: return "private";
    case AddressScope::Cgnat: return "cgnat";
    case AddressScope::Global: return "global";
  }
  return "global";
}

std::vector<InterfaceAddress> sort_interface_addresses(std::vector<InterfaceAddress> v) {
  auto key = [](const InterfaceAddress& a) { return std::tuple(address_scope(a.address), std::string_view(a.name), a.address); };
  std::sort(v.begin(), v.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  v.erase(std::unique(v.begin(), v.end(),
                      [](const auto& a, const auto& b) { return a.name == b.name && a.address == b.address; }),
          v.end());
  return v;
}

std::optional<std::vector<InterfaceAddress>> try_read_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, &::freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !it->ifa_name) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      out.push_back({it->ifa_name, IpAddress::v4(ntohl(in->sin_addr.s_addr))});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::uint8_t bytes[16];
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes);
      out.push_back({it->ifa_name, IpAddress::v6_from_bytes(bytes)});
    }
  }
  return sort_interface_addresses(std::move(out));
}

std::vector<InterfaceAddress> read_interface_addresses() {
  return try_read_interface_addresses().value_or(std::vector<InterfaceAddress>{});
}

std::string write_admin_status_json(const AdminStatusInputs& in) {
  const AdminRuntimeSettings& s = *in.settings;
  std::string out;
  out.reserve(4096);
  out += R"({"status_schema_version":1,"version":)";
  json::write_string(out, kVersionText);
  out += R"(,"enabled":)";
  json::write_bool(out, s.enabled);
  out += R"(,"auth_mode":"bearer","token_hash8":)";
  json::write_string(out, in.token_hash8);
  out += R"(,"request_body_limit_bytes":)";
  json::write_u64(out, s.request_body_limit_bytes);
  out += R"(,"rate_limit_per_minute":)";
  json::write_u64(out, s.rate_limit_per_minute);
  out += R"(,"max_join_code_ttl_secs":)";
  json::write_u64(out, s.max_join_code_ttl_secs);
  out += R"(,"runtime_config":)";
  write_runtime_config(out, *in.runtime_config);
  out += R"(,"services":{"reload":{"available":false},"metrics":{"prometheus_available":false,"live_available":)";
  json::write_bool(out, in.live_metrics.registered);
  out += R"(,"live_subscriber_count":)";
  json::write_u64(out, in.live_metrics.subscriber_count);
  out += '}';
  out += kFixedServicesTail;

  std::vector<CapabilityEndpoint> endpoints(kAdminEndpoints.begin(), kAdminEndpoints.end());
  if (in.mesh_present) endpoints.insert(endpoints.end(), kMeshEndpoints.begin(), kMeshEndpoints.end());
  std::vector<std::string_view> capabilities;
  for (const auto& e : endpoints) {
    if (std::find(capabilities.begin(), capabilities.end(), e.capability) == capabilities.end()) {
      capabilities.push_back(e.capability);
    }
  }
  out += R"(,"capabilities":[)";
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, capabilities[i]);
  }
  out += R"(],"endpoints":[)";
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (i) out += ',';
    out += R"({"capability":)";
    json::write_string(out, endpoints[i].capability);
    out += R"(,"method":)";
    json::write_string(out, endpoints[i].method);
    out += R"(,"path":)";
    json::write_string(out, endpoints[i].path);
    out += '}';
  }
  out += R"(],"interface_addresses":[)";
  for (std::size_t i = 0; i < in.interfaces.size(); ++i) {
    const auto& a = in.interfaces[i];
    if (i) out += ',';
    out += R"({"name":)";
    json::write_string(out, a.name);
    out += R"(,"address":)";
    json::write_string(out, a.address.to_string());
    out += R"(,"family":)";
    json::write_string(out, a.address.is_v4() ? "v4" : "v6");
    out += R"(,"scope":)";
    json::write_string(out, address_scope_name(address_scope(a.address)));
    out += '}';
  }
  out += "]}";
  return out;
}

AdminResponse admin_status_response(const AdminStatusInputs& in) {
  return admin_success_response(200, write_admin_status_json(in));
}

}  // namespace trovane::admin::server
