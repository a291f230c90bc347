/*
 * Checks a read mesh section and returns the first problem as a message, or nothing when the
 * section is absent, disabled or passes. validate_mesh_config runs its checks in a fixed order:
 * node name, domain, roles, join list, address pool, advertised and excluded routes, certificate
 * pins, WireGuard limits, pacing, STUN and bridge endpoints, and then the control and relay
 * sections. For control nodes it finally checks groups and ACL rules. The role set and the pool
 * parsed in early steps feed later steps, so those steps must stay ahead of the checks that use
 * them.
 */
#include "config/validate_mesh.hpp"

#include <fmt/format.h>

#include "commons/net/ip_address.hpp"
#include "commons/net/ipv4_network.hpp"
#include "commons/unicode.hpp"
#include "config/address_readers.hpp"
#include "config/role_set.hpp"
#include "config/rule_checks.hpp"

namespace trovane::config {

namespace {

using commons::net::Ipv4Network;
using commons::unicode_trim;

// A /15 covers 131072 addresses, up to 198.19.255.255. check_address_pool refuses any pool
// overlapping it. The default TUN ipv4_address lies inside this range.
constexpr Ipv4Network kFakeIpRange{0xC6120000u, 15};  // 198.18.0.0/15
// All bounds are inclusive. check_pacing allows target_bps up to kMaxTargetBps and burst_bytes
// from kMinBurstBytes to kMaxBurstBytes. check_relay allows data_queue_capacity from 1 to
// kMaxRelayDataQueue.
constexpr std::uint64_t kMaxTargetBps = 100000000000ull;
constexpr std::uint64_t kMinBurstBytes = 2048;
constexpr std::uint64_t kMaxBurstBytes = 16777216;
constexpr std::uint32_t kMaxRelayDataQueue = 16384;

std::string cidr_text(const Ipv4Network& cidr) { return commons::net::format_ipv4_network(cidr); }

// Maps each RoleSetError kind to its message. Only the unknown-role message passes the role
// through redact_if_sensitive. The name subnet_router gets a rename hint instead of the generic
// unknown-role text.
std::string role_set_error_text(const RoleSetError& e) {
  switch (e.kind) {
    case RoleSetError::Kind::Empty:
      return "mesh.roles must contain at least one role (mesh-design §11.5)";
    case RoleSetError::Kind::UnknownRole:
      if (e.role == "subnet_router") {
        return "mesh.roles 'subnet_router' was renamed to 'gateway'; update mesh.roles and join token bind_roles to use "
               "'gateway' (see docs/adr/mesh-gateway-role-rename.md)";
      }
      return fmt::format("mesh.roles contains unknown role '{}'; allowed: edge / control / relay / gateway (mesh-design §6.6)",
                         redact_if_sensitive(e.role));
    case RoleSetError::Kind::UnsupportedRole:
      return fmt::format(
          "mesh.roles '{}' is not supported in v1 (exit-node capability is not implemented; mesh-design §6.6.2)", e.role);
    case RoleSetError::Kind::DuplicateRole:
      return fmt::format("mesh.roles contains duplicate role '{}' (must be unique set)", e.role);
    // Lists every given role quoted and comma-separated. Example: roles edge and relay give
    // "edge", "relay".
    case RoleSetError::Kind::NotAllowed: {
      std::string list;
      for (const auto& name : e.roles) {
        if (!list.empty()) list += ", ";
        list += fmt::format("\"{}\"", name);
      }
      return fmt::format(
          "mesh.roles [{}] is not a v1-allowed combination. Allowed: [edge] / [edge,gateway] / [control,relay] / "
          "[control,relay,edge] / [control,relay,edge,gateway]. Rejected combinations and reasons see mesh-design §6.6.2.",
          list);
    }
  }
  return {};
}

// An optional "+" and decimal digits fitting 32 bits.
std::optional<std::uint32_t> parse_u32_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Accumulates in 64 bits and stops as soon as the value passes 0xFFFFFFFF, so overlong digit
  // runs fail instead of wrapping. The 1..65535 check is left to the caller. That lets 70000
  // report "port must be in" rather than "invalid port".
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// More than one URL always fails. A control node must have none, and every other role set needs
// exactly one. Example: [edge] with an empty join list fails, and [control,relay] with one URL
// fails.
std::optional<std::string> check_join(const MeshConfig& mesh, bool control) {
  if (mesh.join.size() > 1) {
    return fmt::format(
        "mesh.join has {} URLs, but v1 allows at most 1 (multi-control HA is a future ADR, mesh-design §6.6.1)",
        mesh.join.size());
  }
  if (control && mesh.join.size() == 1) {
    return "mesh.join must be empty when mesh.roles contains 'control' (control does not join other controls; "
           "mesh-design §6.6.2)";
  }
  if (!control && mesh.join.empty()) {
    return "mesh.join is required when mesh.roles is 'edge' or 'edge,gateway' (mesh-design §6.6.1 / §11.5)";
  }
  return std::nullopt;
}

// Returns the parsed pool so that validate_mesh_config can pass it to check_advertise_routes. /30
// is the longest prefix accepted: it holds 4 addresses, and /31 holds only 2.
std::expected<Ipv4Network, std::string> check_address_pool(const MeshConfig& mesh) {
  auto pool = parse_ipv4_network_cidr(mesh.address_pool, "mesh.address_pool");
  if (!pool) return pool;
  if (pool->prefix_len > 30) {
    return std::unexpected(fmt::format(
        "mesh.address_pool '{}' prefix /{} too small (must be /30 or larger; /31 and /32 cannot hold network + control "
        "reserved + edge slots, mesh-design §6.4)",
        cidr_text(*pool), pool->prefix_len));
  }
  if (commons::net::overlaps(*pool, kFakeIpRange)) {
    return std::unexpected(fmt::format(
        "AddressPoolConflict: mesh.address_pool {} overlaps Fake-IP reserved range {}. The Fake-IP range is globally "
        "reserved by Trovane DNS/TUN and cannot be used for mesh peer addresses.",
        cidr_text(*pool), cidr_text(kFakeIpRange)));
  }
  return pool;
}

// A gateway needs at least one route, and any other role set must have none. The routes must then
// parse, stay clear of the pool, and not overlap one another. With no gateway and no routes, both
// loops run over an empty list and nothing fails.
std::optional<std::string> check_advertise_routes(const MeshConfig& mesh, bool gateway, const Ipv4Network& pool) {
  if (!gateway && !mesh.advertise_routes.empty()) {
    return "mesh.advertise_routes is only allowed when mesh.roles contains 'gateway' (gateway is the explicit private "
           "subnet gateway role)";
  }
  if (gateway && mesh.advertise_routes.empty()) {
    return "mesh.advertise_routes must be non-empty when roles contains 'gateway' (mesh-design §11.5)";
  }
  auto routes = parse_advertise_routes(mesh.advertise_routes);
  if (!routes) return routes.error();
  for (const auto& route : *routes) {
    if (commons::net::overlaps(route, pool)) {
      return fmt::format("mesh.advertise_routes contains {} which overlaps mesh.address_pool {} (mesh-design §6.4.1)",
                         cidr_text(route), cidr_text(pool));
    }
  }
  for (std::size_t i = 0; i < routes->size(); ++i) {
    for (std::size_t j = i + 1; j < routes->size(); ++j) {
      if (commons::net::overlaps((*routes)[i], (*routes)[j])) {
        return fmt::format("mesh.advertise_routes contains overlapping CIDRs {} and {}", cidr_text((*routes)[i]),
                           cidr_text((*routes)[j]));
      }
    }
  }
  return std::nullopt;
}

// Checks run in order: the target cap, the burst range, then a non-zero target in bandwidth mode.
// A target of 0 passes in every other mode.
std::optional<std::string> check_pacing(const MeshRelayUdpSidecarPacingConfig& pacing) {
  if (pacing.target_bps > kMaxTargetBps) {
    return fmt::format("mesh.relay_udp_sidecar_pacing.target_bps must be <= {}", kMaxTargetBps);
  }
  if (pacing.burst_bytes < kMinBurstBytes || pacing.burst_bytes > kMaxBurstBytes) {
    return fmt::format("mesh.relay_udp_sidecar_pacing.burst_bytes must be in {}..={}", kMinBurstBytes, kMaxBurstBytes);
  }
  if (pacing.mode == RelayUdpSidecarPacingMode::Bandwidth && pacing.target_bps == 0) {
    return "mesh.relay_udp_sidecar_pacing.target_bps must be > 0 when mode = 'bandwidth'";
  }
  return std::nullopt;
}

// A missing TLS section is reported with the role that requires it. Paths made only of whitespace
// count as empty because of unicode_trim.
std::optional<std::string> check_tls_paths(const std::optional<MeshTlsConfig>& tls, std::string_view table,
                                           std::string_view role) {
  if (!tls) return fmt::format("[{}] section is required when mesh.roles contains '{}'", table, role);
  if (unicode_trim(tls->cert_path).empty()) return fmt::format("{}.cert_path must be non-empty", table);
  if (unicode_trim(tls->key_path).empty()) return fmt::format("{}.key_path must be non-empty", table);
  return std::nullopt;
}

// [mesh.control] must exist exactly when the roles contain control. Its listen value must be a
// socket address with a non-zero port, and the listen text in messages goes through
// redact_rule_value.
std::optional<std::string> check_control(const MeshConfig& mesh, bool control) {
  if (mesh.control && !control) return "[mesh.control] is configured but mesh.roles does not contain 'control'";
  if (!mesh.control && control) return "mesh.roles contains 'control' but [mesh.control] section is missing";
  if (!mesh.control) return std::nullopt;
  const std::string& listen = mesh.control->listen;
  if (unicode_trim(listen).empty()) return "mesh.control.listen must be non-empty";
  auto addr = commons::net::parse_socket_address(listen);
  if (!addr) {
    return fmt::format("mesh.control.listen '{}' is not a valid socket address (expected 'host:port')",
                       redact_rule_value(listen));
  }
  if (addr->port == 0) return fmt::format("mesh.control.listen '{}' must use a non-zero port", redact_rule_value(listen));
  return check_tls_paths(mesh.control->tls, "mesh.control.tls", "control");
}

// The relay section follows the same presence rule as control, then checks the listen address, the
// public endpoint, the optional id, the connection limit, the queue range and TLS, stopping at the
// first failure.
std::optional<std::string> check_relay(const MeshConfig& mesh, bool relay) {
  if (mesh.relay && !relay) return "[mesh.relay] is configured but mesh.roles does not contain 'relay'";
  if (!mesh.relay && relay) return "mesh.roles contains 'relay' but [mesh.relay] section is missing";
  if (!mesh.relay) return std::nullopt;
  const MeshRelayConfig& r = *mesh.relay;
  if (unicode_trim(r.listen).empty()) return "mesh.relay.listen must be non-empty";
  auto addr = commons::net::parse_socket_address(r.listen);
  if (!addr) return fmt::format("mesh.relay.listen '{}' is not a valid socket address", redact_rule_value(r.listen));
  if (addr->port == 0) return fmt::format("mesh.relay.listen '{}' must use a non-zero port", redact_rule_value(r.listen));
  if (unicode_trim(r.public_endpoint).empty()) return "mesh.relay.public_endpoint must be non-empty";
  if (auto e = validate_host_port_endpoint(r.public_endpoint, "mesh.relay.public_endpoint")) return e;
  if (r.id) {
    if (auto e = validate_dns_label(*r.id, "mesh.relay.id")) return e;
  }
  if (r.max_conns_per_node == 0) return "mesh.relay.max_conns_per_node must be > 0";
  // 0 and 16385 both fail; 1 and 16384 pass.
  if (r.data_queue_capacity < 1 || r.data_queue_capacity > kMaxRelayDataQueue) {
    return fmt::format("mesh.relay.data_queue_capacity must be in 1..={}", kMaxRelayDataQueue);
  }
  return check_tls_paths(r.tls, "mesh.relay.tls", "relay");
}

// Called only for control nodes. Each group name must be a DNS label and each group needs a
// member. Each ACL rule needs non-empty from, to and protocol. The first failing group or rule
// ends the scan.
std::optional<std::string> check_control_policy(const MeshConfig& mesh) {
  for (const auto& [name, members] : mesh.groups) {
    if (auto e = validate_dns_label(name, fmt::format("mesh.groups.{}", redact_if_sensitive(name)))) return e;
    if (members.empty()) return fmt::format("mesh.groups.{} must have at least one member", name);
  }
  for (std::size_t i = 0; i < mesh.acl.size(); ++i) {
    const MeshAclRule& rule = mesh.acl[i];
    if (rule.from.empty()) return fmt::format("mesh.acl[{}].from must be non-empty", i);
    if (rule.to.empty()) return fmt::format("mesh.acl[{}].to must be non-empty", i);
    if (rule.protocol.empty()) return fmt::format("mesh.acl[{}].protocol must be non-empty", i);
  }
  return std::nullopt;
}

}  // namespace

// Allows only lowercase letters, digits and hyphens, 1 to 63 bytes long, with no hyphen at either
// end. Length counts bytes, and uppercase or non-ASCII text fails the character loop. Example:
// "node-1" passes and "Node" fails at 'N'.
std::optional<std::string> validate_dns_label(std::string_view value, std::string_view label) {
  if (value.empty()) return fmt::format("{} must not be empty", label);
  if (value.size() > 63) return fmt::format("{} length {} > 63", label, value.size());
  if (value.starts_with('-') || value.ends_with('-')) {
    return fmt::format("{} '{}' must not start or end with '-'", label, redact_if_sensitive(value));
  }
  for (char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') continue;
    return fmt::format("{} '{}' must contain only [a-z0-9-] (DNS-safe label)", label, redact_if_sensitive(value));
  }
  return std::nullopt;
}

// Stops at the first bad entry and returns its message. Otherwise every route comes back in input
// order, and an empty list yields an empty vector.
std::expected<std::vector<Ipv4Network>, std::string> parse_advertise_routes(const std::vector<std::string>& routes) {
  std::vector<Ipv4Network> parsed;
  parsed.reserve(routes.size());
  for (const auto& route : routes) {
    auto cidr = parse_ipv4_network_cidr(route, "mesh.advertise_routes");
    if (!cidr) return std::unexpected(cidr.error());
    parsed.push_back(*cidr);
  }
  return parsed;
}

// An empty pin passes. The length counts bytes whose top two bits are not 10, skipping UTF-8
// continuation bytes, so "é" counts once. Only text of exactly 64 such characters reaches the hex
// check, which accepts either case.
std::optional<std::string> validate_cert_sha256(std::string_view value, std::string_view label) {
  if (value.empty()) return std::nullopt;
  // Counted in characters: a pin mistyped with non-ASCII characters still reports its length.
  std::size_t characters = 0;
  for (char c : value) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  if (characters != 64) {
    return fmt::format("{} length {} != 64 hex chars (leaf cert DER SHA-256, see mesh-design §10.4.3)", label, characters);
  }
  for (char c : value) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return fmt::format("{} contains non-hex character", label);
  }
  return std::nullopt;
}

// Accepts host:port or [ipv6]:port. Without brackets the first colon splits the text, so an
// unbracketed "::1:80" ends up with an empty host. Example: "r1:443" gives host r1 and port 443.
std::optional<std::string> validate_host_port_endpoint(std::string_view value, std::string_view label) {
  const std::string shown = redact_rule_value(value);
  if (unicode_trim(value).size() != value.size()) {
    return fmt::format("{} must not contain leading or trailing whitespace", label);
  }
  if (value.find("://") != std::string_view::npos) {
    return fmt::format("{} '{}' must not include URL scheme (expected host:port)", label, shown);
  }
  std::string_view host;
  std::string_view port;
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return fmt::format("{} '{}' missing closing ']' for IPv6 literal", label, shown);
    // close + 1 >= size catches "[::1]" with nothing after the bracket. Any character other than
    // ':' right after the bracket also fails.
    if (close + 1 >= value.size() || value[close + 1] != ':') {
      return fmt::format("{} '{}' missing ':port' after IPv6 literal", label, shown);
    }
    // host drops both brackets. port is everything after "]:" and may still hold colons, which
    // parse_u32_port rejects.
    host = value.substr(1, close - 1);
    port = value.substr(close + 2);
  } else {
    const std::size_t colon = value.find(':');
    if (colon == std::string_view::npos) return fmt::format("{} '{}' must be in host:port form", label, shown);
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (host.empty()) return fmt::format("{} '{}' has empty host", label, shown);
  if (host.find('@') != std::string_view::npos) return fmt::format("{} '{}' must not include userinfo", label, shown);
  if (host.find_first_of("\t\n\f\r #/?") != std::string_view::npos) return fmt::format("{} '{}' has invalid host", label, shown);
  auto number = parse_u32_port(port);
  if (!number) return fmt::format("{} '{}' has invalid port", label, shown);
  // Port 0 and values from 65536 to 4294967295 fail here; larger values have already failed as an
  // invalid port.
  if (*number < 1 || *number > 65535) return fmt::format("{} '{}' port must be in 1..=65535", label, shown);
  return std::nullopt;
}

std::optional<std::string> validate_mesh_config(const MeshConfig& mesh) {
  // A disabled section skips every check, even on malformed fields.
  if (!mesh.enabled) return std::nullopt;
  if (auto e = validate_dns_label(mesh.node_name, "mesh.node_name")) return e;
  if (unicode_trim(mesh.domain).empty()) return "mesh.domain must not be empty (default 'trovane.mesh')";
  auto roles = parse_role_set(mesh.roles);
  if (!roles) return role_set_error_text(roles.error());
  if (auto e = check_join(mesh, roles->control)) return e;
  auto pool = check_address_pool(mesh);
  if (!pool) return pool.error();
  if (auto e = check_advertise_routes(mesh, roles->gateway, *pool)) return e;
  // Excluded routes only need to parse. Unlike advertised routes, they are not checked for overlap
  // with the pool or with each other.
  for (const auto& route : mesh.exclude_routes) {
    if (auto cidr = parse_ipv4_network_cidr(route, "mesh.exclude_routes"); !cidr) return cidr.error();
  }
  if (auto e = validate_cert_sha256(mesh.control_cert_sha256, "mesh.control_cert_sha256")) return e;
  if (auto e = validate_cert_sha256(mesh.relay_cert_sha256, "mesh.relay_cert_sha256")) return e;
  if (mesh.wireguard.mtu < 1200 || mesh.wireguard.mtu > 1420) {
    return fmt::format("mesh.wireguard.mtu = {} out of allowed range 1200..=1420 (mesh-design §7.5)", mesh.wireguard.mtu);
  }
  if (mesh.wireguard.max_peer_tunnels == 0) return "mesh.wireguard.max_peer_tunnels must be > 0";
  if (auto e = check_pacing(mesh.relay_udp_sidecar_pacing)) return e;
  const MeshDirectStunConfig& stun = mesh.direct.stun;
  // The STUN listen address and the optional public endpoint are checked only when STUN is
  // enabled.
  if (stun.enabled) {
    if (!commons::net::parse_socket_address(stun.listen)) {
      return fmt::format("mesh.direct.stun.listen '{}' is not a valid socket address: invalid socket address syntax",
                         redact_rule_value(stun.listen));
    }
    if (stun.public_endpoint) {
      if (auto e = validate_host_port_endpoint(*stun.public_endpoint, "mesh.direct.stun.public_endpoint")) return e;
    }
  }
  if (mesh.bridge_relay_endpoint) {
    if (auto e = validate_host_port_endpoint(*mesh.bridge_relay_endpoint, "mesh.bridge_relay_endpoint")) return e;
  }
  // The control and relay checks come after all shared checks. A bad pool is therefore reported
  // before a missing [mesh.control].
  if (auto e = check_control(mesh, roles->control)) return e;
  if (auto e = check_relay(mesh, roles->relay)) return e;
  if (roles->control) {
    if (auto e = check_control_policy(mesh)) return e;
  }
  return std::nullopt;
}

// An absent mesh section passes here. A disabled one passes inside validate_mesh_config.
std::optional<std::string> validate_mesh_section(const Config& config) {
  if (!config.mesh) return std::nullopt;
  return validate_mesh_config(*config.mesh);
}

}  // namespace trovane::config
