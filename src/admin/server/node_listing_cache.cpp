#include "admin/server/node_listing_cache.hpp"

namespace trovane::admin::server {

bool NodeListingSources::same_as(const NodeListingSources& other) const {
  return store == other.store && store_state == other.store_state && full == other.full &&
         hub_available == other.hub_available && presence == other.presence;
}

std::optional<AdminResponse> NodeListingCache::find(const NodeListingSources& sources) const {
  std::shared_ptr<const Written> last;
  {
    std::lock_guard lock(mutex_);
    last = last_[sources.full ? 1 : 0];
  }
  if (!last || !last->sources.same_as(sources)) return std::nullopt;
  return last->response;
}

void NodeListingCache::keep(NodeListingSources sources, const AdminResponse& response) {
  const std::size_t form = sources.full ? 1 : 0;
  auto written = std::make_shared<const Written>(Written{std::move(sources), response});
  std::lock_guard lock(mutex_);
  last_[form] = std::move(written);
}

}  // namespace trovane::admin::server
