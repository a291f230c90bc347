/*
 * Answers admin status requests from one kept response. A request whose sources match the kept
 * ones (same_as compares the shared handles by identity) gets the kept answer; otherwise a new
 * answer is written and kept.
 */
#include "admin/server/admin_status_cache.hpp"

namespace trovane::admin::server {

bool AdminStatusSources::same_as(const AdminStatusSources& other) const {
  return mesh_present == other.mesh_present && settings == other.settings && runtime_config == other.runtime_config &&
         live_metrics.registered == other.live_metrics.registered &&
         live_metrics.subscriber_count == other.live_metrics.subscriber_count && token_hash8 == other.token_hash8 &&
         interfaces == other.interfaces;
}

AdminStatusInputs AdminStatusSources::inputs() const {
  AdminStatusInputs in;
  in.mesh_present = mesh_present;
  in.settings = settings.get();
  in.runtime_config = runtime_config.get();
  in.live_metrics = live_metrics;
  in.token_hash8 = token_hash8;
  in.interfaces = *interfaces;
  return in;
}

AdminResponse AdminStatusCache::response(AdminStatusSources sources) {
  if (auto kept = kept_.find(sources)) return std::move(*kept);
  // This is written before `sources` is moved into the kept slot, because the inputs point into
  // objects these sources hold.
  AdminResponse response = admin_status_response(sources.inputs());
  kept_.keep(std::move(sources), response);
  return response;
}

}  // namespace trovane::admin::server
