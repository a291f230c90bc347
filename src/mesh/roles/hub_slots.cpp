#include "mesh/roles/hub_slots.hpp"

namespace trovane::mesh::roles {

void share_direct_endpoints(control::ControlHub& hub, std::shared_ptr<control::DirectEndpointRegistry> registry) {
  hub.direct_endpoints.store(std::move(registry));
}

bool shares_direct_endpoints(control::ControlHub& hub, const control::DirectEndpointRegistry& registry) {
  return hub.direct_endpoints.load().get() == &registry;
}

std::shared_ptr<runtime::Notifier> install_endpoint_push_nudge(control::ControlHub& hub) {
  auto nudge = std::make_shared<runtime::Notifier>();
  hub.endpoint_push_nudge.store(nudge);
  return nudge;
}

bool has_endpoint_push_nudge(control::ControlHub& hub) { return hub.endpoint_push_nudge.load() != nullptr; }

void publish_stun_counters(control::ControlHub& hub, std::shared_ptr<stun::StunServerCounters> counters) {
  hub.stun_counters.store(std::move(counters));
}

}  // namespace trovane::mesh::roles
