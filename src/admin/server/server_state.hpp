#pragma once

// The Admin API's shared state: copied per connection and per request, every member a shared
// handle or a small value.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "admin/server/admin_status_cache.hpp"
#include "admin/server/interface_cache.hpp"
#include "admin/server/live_metrics.hpp"
#include "admin/server/mesh_context.hpp"
#include "admin/server/node_listing_cache.hpp"
#include "admin/server/published_state.hpp"
#include "admin/server/rate_limit.hpp"
#include "mesh/store/control_store.hpp"
#include "runtime/clock.hpp"
#include "runtime/shutdown_token.hpp"

namespace trovane::admin::server {

struct AdminServerState {
  std::optional<MeshAdminContext> mesh;
  std::shared_ptr<AdminPublishedState> published;
  runtime::ShutdownToken cancel;
  std::shared_ptr<AdminRateLimiter> rate_limiter;
  std::shared_ptr<runtime::Clock> clock;
  LiveMetricsRegistry* live_metrics = nullptr;
  // Where the next dynamic-token cleanup batch goes on.
  std::shared_ptr<mesh::store::TokenCleanupCursor> cleanup_cursor;
  std::shared_ptr<InterfaceAddressCache> interfaces;
  std::shared_ptr<AdminStatusCache> status_cache;
  std::shared_ptr<NodeListingCache> node_listings;
  // The executor each accepted connection runs on from accept to close; empty: the accept loop's.
  std::function<boost::asio::any_io_executor()> connection_executor;
  // Where work that outlives its request runs (node mutations and their broadcast retries); empty:
  // the request's own executor.
  boost::asio::any_io_executor background;
};

AdminServerState new_admin_server_state(std::shared_ptr<AdminPublishedState> published, runtime::ShutdownToken cancel,
                                        std::shared_ptr<runtime::Clock> clock = runtime::system_clock(),
                                        LiveMetricsRegistry& registry = live_metrics());
AdminServerState install_admin_mesh_state(AdminServerState state, std::optional<MeshAdminContext> mesh);

}  // namespace trovane::admin::server
