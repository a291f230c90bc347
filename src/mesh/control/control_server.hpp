#pragma once

// The control role's settings and shared handles, built once by mesh supervision and read by the
// control sessions, the hub and its tasks.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "mesh/acl/acl_policy_cell.hpp"
#include "mesh/control/peer_entries.hpp"
#include "mesh/store/control_store.hpp"
#include "mesh/wire/constants.hpp"
#include "mesh/wire/messages.hpp"

namespace trovane::runtime {
class Clock;
}

namespace trovane::mesh::identity {
class NodeIdentity;
}

namespace trovane::mesh::control {

struct SharedPushers;

// Whether a node has a session on this process's relay hub.
using RelayPresenceFn = std::function<bool(const wire::NodeId&)>;

// Filled by supervision when the relay role runs in the same process; empty otherwise.
class RelayPresenceSlot {
 public:
  void install(RelayPresenceFn fn) {
    std::unique_lock lock(mutex_);
    fn_ = std::move(fn);
  }
  void clear() {
    std::unique_lock lock(mutex_);
    fn_.reset();
  }
  bool installed() const {
    std::shared_lock lock(mutex_);
    return fn_.has_value();
  }
  // The answer of the installed function; nothing when none is installed.
  std::optional<bool> has_relay_session(const wire::NodeId& node) const {
    std::shared_lock lock(mutex_);
    if (!fn_) return std::nullopt;
    return (*fn_)(node);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<RelayPresenceFn> fn_;
};

struct ControlServer {
  std::string mesh_domain;
  // The control node's own identity: it signs every snapshot and ticket.
  std::shared_ptr<const identity::NodeIdentity> identity;
  std::shared_ptr<store::ControlStore> store;
  // The stored nodes' peer entries as the last peer-map build read them from `store`.
  std::shared_ptr<PeerEntryCache> peer_entries = std::make_shared<PeerEntryCache>();
  std::shared_ptr<const store::StaticJoinTokenMap> static_join_tokens;
  // Network address and prefix length; builders clear host bits.
  store::Ipv4Network address_pool;
  // Announced in join results; the first entry names the relay of every ticket.
  std::vector<wire::Endpoint> relay_endpoints;
  // The compiled ACL policy, replaced as a whole.
  std::shared_ptr<acl::AclPolicyCell> acl_policy = std::make_shared<acl::AclPolicyCell>();
  // The liveness map that peer maps take last-seen times from; none: stored times only.
  std::shared_ptr<SharedPushers> shared_pushers;
  RelayPresenceSlot relay_presence;
  // Time of every protocol timer and timestamp of the control role.
  std::shared_ptr<runtime::Clock> clock;
  // The largest body of a peer map or join result frame this server sends: the protocol's limit,
  // or less where the assembly was asked for less.
  std::uint32_t frame_body_limit = wire::kMaxControlFrameBody;
};

}  // namespace trovane::mesh::control
