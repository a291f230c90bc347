#pragma once

// What the roles' wiring hands the control hub after building it: the relay role's evictor, the
// direct-endpoint registry it shares with the push loop, the nudge that wakes that loop, and the
// STUN counters the hub's status shows. Each may be missing (a control role without a relay, a
// hub in a test), and every reader copes with that.
//
// A slot's lock is held only to copy or replace its pointer, with nothing else taken meanwhile: a
// slot may be read under any hub lock, and comes last in the hub's lock order.

#include <memory>

#include "mesh/control/direct_endpoints.hpp"
#include "mesh/control/records.hpp"
#include "mesh/stun/stun_counters.hpp"
#include "runtime/guarded.hpp"

namespace trovane::runtime {
class Notifier;
}  // namespace trovane::runtime

namespace trovane::mesh::control {

// What eviction needs of the relay role's hub when both roles run in one process: drop every relay
// session of the node.
class RelayNodeEvictor {
 public:
  virtual ~RelayNodeEvictor() = default;
  virtual void evict_relay_node(const NodeId& node) = 0;
};

class HubHandles {
 public:
  void set_relay_evictor(std::shared_ptr<RelayNodeEvictor> evictor) { relay_evictor_.store(std::move(evictor)); }
  std::shared_ptr<RelayNodeEvictor> relay_evictor() const { return relay_evictor_.load(); }

  void set_direct_endpoints(std::shared_ptr<DirectEndpointRegistry> registry) {
    direct_endpoints_.store(std::move(registry));
  }
  std::shared_ptr<DirectEndpointRegistry> direct_endpoints() const { return direct_endpoints_.load(); }

  void set_endpoint_push_nudge(std::shared_ptr<runtime::Notifier> nudge) {
    endpoint_push_nudge_.store(std::move(nudge));
  }
  std::shared_ptr<runtime::Notifier> endpoint_push_nudge() const { return endpoint_push_nudge_.load(); }

  void set_stun_counters(std::shared_ptr<stun::StunServerCounters> counters) {
    stun_counters_.store(std::move(counters));
  }
  std::shared_ptr<stun::StunServerCounters> stun_counters() const { return stun_counters_.load(); }

 private:
  // A reader only copies the pointer out: the lock is a reader's as much as a writer's.
  mutable runtime::Guarded<std::shared_ptr<RelayNodeEvictor>> relay_evictor_;
  mutable runtime::Guarded<std::shared_ptr<DirectEndpointRegistry>> direct_endpoints_;
  mutable runtime::Guarded<std::shared_ptr<runtime::Notifier>> endpoint_push_nudge_;
  mutable runtime::Guarded<std::shared_ptr<stun::StunServerCounters>> stun_counters_;
};

}  // namespace trovane::mesh::control
