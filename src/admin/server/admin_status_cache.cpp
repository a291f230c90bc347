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
  std::shared_ptr<const Written> last;
  {
    std::lock_guard lock(mutex_);
    last = last_;
  }
  if (last && last->sources.same_as(sources)) return last->response;

  AdminResponse response = admin_status_response(sources.inputs());
  auto written = std::make_shared<const Written>(Written{std::move(sources), std::move(response)});
  // Two requests that wrote at once each answer their own; the later one is kept.
  std::lock_guard lock(mutex_);
  last_ = written;
  return written->response;
}

}  // namespace trovane::admin::server
