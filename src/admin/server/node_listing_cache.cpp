/*
 * Decides whether a kept listing may be reused: the sources match only when every recorded input
 * is equal.
 */
#include "admin/server/node_listing_cache.hpp"

namespace trovane::admin::server {

bool NodeListingSources::same_as(const NodeListingSources& other) const {
  return store == other.store && store_state == other.store_state && full == other.full &&
         hub_available == other.hub_available && presence == other.presence;
}

}  // namespace trovane::admin::server
