/*
 * Builds the bypass state a core starts with from its loaded configuration. It copies the underlay
 * settings, adds the mesh address pool as the one no-bypass prefix when mesh is enabled, picks a
 * socket policy from the underlay, and wraps all three in a shared snapshot whose last field
 * starts at 0.
 */
#include "app/bypass.hpp"

#include "app/log_targets.hpp"
#include "runtime/log/log.hpp"

namespace trovane::app {

namespace bypass = platform::bypass;

std::shared_ptr<bypass::BypassState> build_initial_bypass_config(const config::Config& config) {
  bypass::BypassConfig initial;
  initial.underlay = config.underlay;
  if (config.mesh && config.mesh->enabled) {
    auto pool = commons::net::parse_ip_network(config.mesh->address_pool);
    if (pool) {
      initial.no_bypass_prefixes.emplace_back(pool->network(), pool->prefix_len());
    } else {
      runtime::log::warn(kInitialBypassTarget, "Ignoring invalid mesh.address_pool for initial no-bypass policy",
                         {{"address_pool", config.mesh->address_pool}, {"error", pool.error().message()}});
    }
  }
  auto name = bypass::resolve_socket_policy(initial.underlay);
  // A resolved name gives a device policy; no name gives the none policy.
  auto policy = std::make_shared<const bypass::SocketPolicy>(name ? bypass::SocketPolicy::device(std::move(*name))
                                                                  : bypass::SocketPolicy::none());
  return std::make_shared<bypass::BypassState>(bypass::BypassSnapshot{std::move(initial), std::move(policy), 0});
}

}  // namespace trovane::app
