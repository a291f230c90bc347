#pragma once

// Checks of the `mesh` section: node name and domain, roles, join settings, address pool and
// routes, certificate pins, WireGuard limits, UDP relay pacing, direct/STUN, the control and relay
// tables, and on a control node its groups and ACL rules. The first failing check decides.
// Endpoint and listen values are shown only after redaction, so credentials or URL parts written
// into them by mistake never reach a message; labels and CIDRs are shown as written unless they
// may carry credentials.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/load_section_checks.hpp"
#include "config/mesh_config.hpp"

namespace trovane::config {

std::optional<std::string> validate_mesh_config(const MeshConfig& mesh);

std::optional<std::string> validate_dns_label(std::string_view value, std::string_view label);
std::expected<std::vector<commons::net::Ipv4Network>, std::string> parse_advertise_routes(const std::vector<std::string>& routes);
std::optional<std::string> validate_cert_sha256(std::string_view value, std::string_view label);
std::optional<std::string> validate_host_port_endpoint(std::string_view value, std::string_view label);

}  // namespace trovane::config
