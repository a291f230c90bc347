/*
 * Builds the probe answers and the admin status document. The document copies the published
 * settings and runtime configuration. It lists capabilities and endpoints from two fixed tables,
 * adding the mesh table only when a mesh is present. It also adds the host's interface addresses,
 * read with getifaddrs, sorted, deduplicated and labelled with a scope found by prefix matching.
 */
#include "admin/server/status_documents.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <memory>
#include <tuple>

#include "version.hpp"

namespace trovane::admin::server {

using commons::net::IpAddress;

namespace {

// One row of the endpoint tables; one capability may own several rows.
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

// The join-code and token capabilities each name two endpoints here, so this table adds seven
// distinct capabilities but nine endpoints.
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

// Compares the top `prefix` bits of a with net; prefix 12 gives the mask 0xFFF00000. Prefix 0 is
// handled apart because shifting a 32-bit value by 32 is undefined, and it matches every address.
bool in_v4(std::uint32_t a, std::uint32_t net, unsigned prefix) {
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a & mask) == net;
}

// The same test on 128-bit values, with the same guard for prefix 0.
bool in_v6(commons::net::Uint128 a, commons::net::Uint128 net, unsigned prefix) {
  commons::net::Uint128 mask = prefix == 0 ? 0 : ~commons::net::Uint128{0} << (128 - prefix);
  return (a & mask) == net;
}

}  // namespace

AdminResponse livez_response() { return admin_json_response(200, kContentTypeText, "ok\n"); }

// A fixed answer: always 200 with an empty upstream list, whatever the server's state.
AdminResponse readyz_response() { return admin_success_response(200, R"({"status":"ok","upstreams":[]})"); }

// The first matching rule wins. An IPv4 address no rule matches is Global, and so is an IPv6
// address outside loopback and the two ranges tested.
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
  // The 128-bit value 1 is ::1.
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
  // Reached only for a value outside the enumerators.
  return "global";
}

std::vector<InterfaceAddress> sort_interface_addresses(std::vector<InterfaceAddress> v) {
  // Scope leads the key, so enum order decides first (Loopback first, Global last); name and then
  // address break ties.
  auto key = [](const InterfaceAddress& a) { return std::tuple(address_scope(a.address), std::string_view(a.name), a.address); };
  std::sort(v.begin(), v.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  // std::unique drops only adjacent repeats; the sort key contains name and address, so every
  // repeat of a pair sits next to it.
  v.erase(std::unique(v.begin(), v.end(),
                      [](const auto& a, const auto& b) { return a.name == b.name && a.address == b.address; }),
          v.end());
  return v;
}

std::optional<std::vector<InterfaceAddress>> try_read_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  // Frees the list on every return path below.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, &::freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // Entries without an address or a name are skipped, and so are families other than IPv4 and
    // IPv6.
    if (!it->ifa_addr || !it->ifa_name) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // ntohl turns the network-order address into a host-order number before it is wrapped.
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

api::AdminStatus admin_status_document(const AdminStatusInputs& in) {
  // settings and runtime_config must be non-null; both are dereferenced without a check.
  const AdminRuntimeSettings& s = *in.settings;
  api::AdminStatus d;
  d.version = kVersionText;
  d.enabled = s.enabled;
  d.token_hash8 = in.token_hash8;
  d.request_body_limit_bytes = s.request_body_limit_bytes;
  d.rate_limit_per_minute = s.rate_limit_per_minute;
  d.max_join_code_ttl_secs = s.max_join_code_ttl_secs;
  d.runtime_config = *in.runtime_config;
  d.services.metrics.live_available = in.live_metrics.registered;
  d.services.metrics.live_subscriber_count = in.live_metrics.subscriber_count;

  // Without a mesh this gives 3 capabilities and 3 endpoints; with one it gives 10 capabilities
  // and 12 endpoints.
  std::vector<CapabilityEndpoint> endpoints(kAdminEndpoints.begin(), kAdminEndpoints.end());
  if (in.mesh_present) endpoints.insert(endpoints.end(), kMeshEndpoints.begin(), kMeshEndpoints.end());
  for (const auto& e : endpoints) {
    // Capabilities keep first-seen order without repeats, while every endpoint row is written.
    if (std::find(d.capabilities.begin(), d.capabilities.end(), e.capability) == d.capabilities.end()) {
      d.capabilities.emplace_back(e.capability);
    }
    d.endpoints.push_back({std::string(e.capability), std::string(e.method), std::string(e.path)});
  }
  // Written in the order given, since the inputs are expected to be sorted already.
  for (const auto& a : in.interfaces) {
    d.interface_addresses.push_back({a.name, a.address.to_string(), a.address.is_v4() ? "v4" : "v6",
                                     std::string(address_scope_name(address_scope(a.address)))});
  }
  return d;
}

std::string write_admin_status_json(const AdminStatusInputs& in) {
  return api::write_document(api::kAdminStatus, admin_status_document(in));
}

AdminResponse admin_status_response(const AdminStatusInputs& in) {
  return admin_success_response(200, write_admin_status_json(in));
}

}  // namespace trovane::admin::server
