/*
 * Checks the handshake inputs that depend on nothing but their arguments. Requested role names
 * become a canonical list. The gateway role is required before routes may be advertised.
 * Advertised IPv4 routes are validated and normalized against the mesh address pool. A resume's
 * role change is classified against the stored roles. Failures come back as ControlError values,
 * and the first failing route ends the check.
 */
#include "mesh/control/handshake_rules.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "config/role_set.hpp"

namespace trovane::mesh::control {

using Kind = ControlError::Kind;

namespace {

// These bounds turn away /31 and /32 as single hosts, and anything wider than /8 as oversized.
constexpr std::uint8_t kMinRoutePrefix = 8;
constexpr std::uint8_t kMaxRoutePrefix = 30;

std::unexpected<ControlError> route_rejected(std::string text) {
  return std::unexpected(ControlError::route_advertise_rejected(std::move(text)));
}

}  // namespace

std::expected<std::vector<std::string>, ControlError> canonical_role_names(const std::vector<std::string>& names) {
  auto set = config::parse_role_set(names);
  // Every parser failure collapses into this one kind, and the parser's own reason is not carried
  // along.
  if (!set) return std::unexpected(ControlError(Kind::JoinTokenRoleMismatch));
  std::vector<std::string> out;
  // Walking the fixed code list drops the caller's order: {"gateway","edge"} comes out as
  // {"edge","gateway"}.
  for (std::uint8_t code : config::kAllRoleCodes) {
    if (set->has(code)) out.emplace_back(config::kRoleNames[code]);
  }
  return out;
}

std::expected<void, ControlError> require_gateway_for_routes(const std::vector<std::string>& roles, bool advertises) {
  // Only an exact "gateway" entry counts. When advertises is false, the roles are not examined.
  if (advertises && std::find(roles.begin(), roles.end(), "gateway") == roles.end()) {
    return route_rejected("advertise_routes require gateway role");
  }
  return {};
}

std::expected<void, ControlError> validate_advertised_routes(const std::vector<std::string>& routes,
                                                             const store::Ipv4Network& pool) {
  // Holds the routes already accepted, with host bits cleared, so each new route is compared
  // against every earlier one.
  std::vector<store::Ipv4Network> accepted;
  for (const std::string& text : routes) {
    store::Ipv4Network net;
    if (!store::parse_cidr(text, net)) return route_rejected(fmt::format("invalid CIDR `{}`", text));
    if (net.prefix_len > kMaxRoutePrefix) {
      return route_rejected(fmt::format("prefix /{} > /{} not allowed for advertise (avoid /32 single-host)", net.prefix_len,
                                        kMaxRoutePrefix));
    }
    if (net.prefix_len < kMinRoutePrefix) {
      return route_rejected(fmt::format(
          "prefix /{} < /{} rejected (oversized subnet — would siphon traffic; §8.9 + MI-29 防御)", net.prefix_len,
          kMinRoutePrefix));
    }
    if (store::overlaps(net, pool)) {
      return route_rejected(fmt::format("{} overlaps mesh address_pool {}", text, store::format_cidr(pool.masked())));
    }
    const store::Ipv4Network mine = net.masked();
    for (const store::Ipv4Network& earlier : accepted) {
      if (store::overlaps(mine, earlier)) {
        return route_rejected(fmt::format("{} overlaps advertised route {} from same node", store::format_cidr(mine),
                                          store::format_cidr(earlier)));
      }
    }
    accepted.push_back(mine);
  }
  return {};
}

std::vector<std::string> normalize_advertised_routes(const std::vector<std::string>& routes) {
  std::vector<std::string> out;
  for (const std::string& text : routes) {
    store::Ipv4Network net;
    if (store::parse_cidr(text, net)) out.push_back(store::format_cidr(net.masked()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

RoleTransition classify_role_transition(const std::vector<std::string>& requested,
                                        const std::vector<std::string>& stored) {
  // Equality is checked element by element, so the same roles in another order are not Same.
  if (requested == stored) return RoleTransition::Same;
  if (std::find(stored.begin(), stored.end(), "gateway") != stored.end()) {
    std::vector<std::string> without = stored;
    // Every "gateway" entry is erased from a copy. Stored {edge,gateway} with requested {edge}
    // gives GatewayDropped, but requested {} gives Other.
    std::erase(without, "gateway");
    if (without == requested) return RoleTransition::GatewayDropped;
  }
  return RoleTransition::Other;
}

}  // namespace trovane::mesh::control
