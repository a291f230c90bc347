/*
 * Builds the Admin API state in two steps: first fresh caches, a rate limiter and a cleanup
 * cursor, then the optional mesh context set on a copy of that state.
 */
#include "admin/server/server_state.hpp"

namespace trovane::admin::server {

AdminServerState new_admin_server_state(std::shared_ptr<AdminPublishedState> published, runtime::ShutdownToken cancel,
                                        std::shared_ptr<runtime::Clock> clock, LiveMetricsRegistry& registry) {
  AdminServerState s;
  s.published = std::move(published);
  s.cancel = std::move(cancel);
  s.rate_limiter = std::make_shared<AdminRateLimiter>();
  s.clock = std::move(clock);
  // The registry is held by address, so it must outlive every copy of the state.
  s.live_metrics = &registry;
  s.cleanup_cursor = std::make_shared<mesh::store::TokenCleanupCursor>();
  // Uses s.clock, not the parameter that was moved from above, so the interface cache shares the
  // state's clock.
  s.interfaces = std::make_shared<InterfaceAddressCache>(s.clock);
  s.status_cache = std::make_shared<AdminStatusCache>();
  s.node_listings = std::make_shared<NodeListingCache>();
  return s;
}

AdminServerState install_admin_mesh_state(AdminServerState state, std::optional<MeshAdminContext> mesh) {
  state.mesh = std::move(mesh);
  return state;
}

}  // namespace trovane::admin::server
