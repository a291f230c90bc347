#pragma once

// The control hub's direct-endpoint slots as the roles fill and check them: the registry the hub
// and the push loop share, the nudge that wakes the push loop, and the STUN counters the hub's
// status shows. Every use the roles make of these slots is here, so that the hub can change how it
// keeps them in one place.

#include <memory>

#include "mesh/control/control_hub.hpp"
#include "mesh/stun/stun_counters.hpp"
#include "runtime/notifier.hpp"

namespace trovane::mesh::roles {

void share_direct_endpoints(control::ControlHub& hub, std::shared_ptr<control::DirectEndpointRegistry> registry);
bool shares_direct_endpoints(control::ControlHub& hub, const control::DirectEndpointRegistry& registry);

// A new nudge, stored in the hub for the push loop that waits on it.
std::shared_ptr<runtime::Notifier> install_endpoint_push_nudge(control::ControlHub& hub);
bool has_endpoint_push_nudge(control::ControlHub& hub);

void publish_stun_counters(control::ControlHub& hub, std::shared_ptr<stun::StunServerCounters> counters);

}  // namespace trovane::mesh::roles
