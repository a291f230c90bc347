/*
 * Thin wrappers over the control hub's handle set. Handing a registry, nudge or counter object to
 * these functions passes shared ownership into the hub. The check functions read the same slots
 * back.
 */
#include "mesh/roles/hub_slots.hpp"

namespace trovane::mesh::roles {

void share_direct_endpoints(control::ControlHub& hub, std::shared_ptr<control::DirectEndpointRegistry> registry) {
  hub.handles().set_direct_endpoints(std::move(registry));
}

bool shares_direct_endpoints(control::ControlHub& hub, const control::DirectEndpointRegistry& registry) {
  // Compares objects, not contents: true only when the hub holds this very registry, as
  // require_roles_connected needs.
  return hub.handles().direct_endpoints().get() == &registry;
}

std::shared_ptr<runtime::Notifier> install_endpoint_push_nudge(control::ControlHub& hub) {
  // The caller and the hub hold the same notifier, so notifying the returned one wakes the loop
  // waiting on the hub's.
  auto nudge = std::make_shared<runtime::Notifier>();
  hub.handles().set_endpoint_push_nudge(nudge);
  return nudge;
}

bool has_endpoint_push_nudge(control::ControlHub& hub) { return hub.handles().endpoint_push_nudge() != nullptr; }

void publish_stun_counters(control::ControlHub& hub, std::shared_ptr<stun::StunServerCounters> counters) {
  hub.handles().set_stun_counters(std::move(counters));
}

}  // namespace trovane::mesh::roles
