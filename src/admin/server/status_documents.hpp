#pragma once

// The probes and the admin status document: what the Admin API reports about itself, the
// running configuration, the live-metrics service and the host's interface addresses.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/api/admin_status.hpp"
#include "admin/server/envelope.hpp"
#include "admin/server/live_metrics.hpp"
#include "admin/server/published_state.hpp"
#include "commons/net/ip_address.hpp"

namespace trovane::admin::server {

AdminResponse livez_response();
AdminResponse readyz_response();

struct InterfaceAddress {
  std::string name;
  commons::net::IpAddress address;
};

enum class AddressScope : std::uint8_t { Loopback, LinkLocal, Reserved, PrivateUse, Cgnat, Global };
AddressScope address_scope(const commons::net::IpAddress& address);
std::string_view address_scope_name(AddressScope scope);

// Sorted by scope, interface name, then address (IPv4 first); repeats removed.
std::vector<InterfaceAddress> sort_interface_addresses(std::vector<InterfaceAddress> addresses);
// The host's addresses as the platform lists them; nothing when the list cannot be read.
std::optional<std::vector<InterfaceAddress>> try_read_interface_addresses();
// The same, empty when the list cannot be read.
std::vector<InterfaceAddress> read_interface_addresses();

struct AdminStatusInputs {
  bool mesh_present = false;
  const AdminRuntimeSettings* settings = nullptr;
  const RuntimeConfigSnapshot* runtime_config = nullptr;
  LiveMetricsRegistry::Status live_metrics;
  std::string_view token_hash8;
  std::vector<InterfaceAddress> interfaces;  // already sorted
};

api::AdminStatus admin_status_document(const AdminStatusInputs& in);
std::string write_admin_status_json(const AdminStatusInputs& in);
AdminResponse admin_status_response(const AdminStatusInputs& in);

}  // namespace trovane::admin::server
