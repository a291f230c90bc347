#pragma once

// The admin status answer kept with the inputs it was written from. Between two reloads, two
// interface changes or two live-metrics subscriptions every status request would write the same
// bytes again; a request whose inputs are the ones kept copies the kept answer instead. Every
// input is still read per request, so a change shows in the very next answer.

#include <memory>
#include <string>

#include "admin/server/interface_cache.hpp"
#include "admin/server/kept_response.hpp"
#include "admin/server/published_state.hpp"
#include "admin/server/status_documents.hpp"

namespace trovane::admin::server {

// What one status answer is written from, each shared input as the handle it was loaded through.
// The handles are compared by identity: a reload or a new interface reading is a new value even
// when it holds the same fields, and kept handles cannot be freed and their addresses reused.
struct AdminStatusSources {
  bool mesh_present = false;
  std::shared_ptr<const AdminRuntimeSettings> settings;
  std::shared_ptr<const RuntimeConfigSnapshot> runtime_config;
  LiveMetricsRegistry::Status live_metrics;
  std::string token_hash8;
  InterfaceAddressCache::List interfaces;

  bool same_as(const AdminStatusSources& other) const;
  // The writer's inputs, referring to these sources.
  AdminStatusInputs inputs() const;
};

class AdminStatusCache {
 public:
  // The status answer for `sources`: the kept one when they are the kept sources, else written now
  // and kept.
  AdminResponse response(AdminStatusSources sources);

 private:
  KeptResponse<AdminStatusSources> kept_;
};

}  // namespace trovane::admin::server
