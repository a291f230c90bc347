#pragma once

// One session per node: its capabilities, its push queue and its id. Attaching, ending and evicting
// a session change the node's liveness in the same step, so that a liveness row's presence always
// agrees with this registry.
//
// Lock order: the registry's lock first, then the liveness table (in SharedPushers). Callbacks run
// under the registry's lock take at most other locks after it and never wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mesh/control/liveness.hpp"
#include "mesh/control/records.hpp"
#include "mesh/control/shared_pushers.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/guarded.hpp"

namespace trovane::mesh::control {

struct ControlSession {
  std::vector<std::string> capabilities;
  // The session's one long-lived sender; the hub only ever try-sends into it.
  runtime::Sender<SessionPush> push_queue;
  std::uint64_t session_id = 0;

  bool has_capability(std::string_view name) const;
};

struct SessionTarget {
  NodeId node;
  std::uint64_t session_id = 0;
  runtime::Sender<SessionPush> sender;
};

class SessionRegistry {
 public:
  SessionRegistry(std::shared_ptr<SharedPushers> pushers, std::shared_ptr<runtime::Clock> clock);

  // Registers a new session as the node's current one, touches the node's liveness and returns the
  // session's id (from 1). A previous session of the node loses its entry without a Close: its queue
  // closes once its last sender is gone, and it ends after writing what was already queued.
  std::uint64_t attach(const NodeId& node, std::vector<std::string> capabilities,
                       runtime::Sender<SessionPush> push_queue);

  bool is_current(const NodeId& node, std::uint64_t session_id);

  // While the session is current: sends it Close, removes its entry and the node's liveness.
  void detach(const NodeId& node, std::uint64_t session_id);

  // While the session is current: removes its entry without a Close and keeps the node's liveness,
  // marked without a session. True when it removed it.
  bool remove_if_current(const NodeId& node, std::uint64_t session_id);

  // Ends the node's session, whichever it is, with a Close and forgets the node's liveness.
  // `also_locked` runs before the lock is let go: what it forgets cannot come back from a report of
  // that session checked under this lock (while_current).
  void evict(const NodeId& node, const std::function<void()>& also_locked);

  // Runs `f(session)` with the lock held when the session is current and has `capability` (any
  // session when empty). Whether it ran.
  template <class F>
  bool while_current(const NodeId& node, std::uint64_t session_id, std::string_view capability, F&& f) {
    auto sessions = sessions_.lock();
    const auto it = sessions->find(node);
    if (it == sessions->end() || it->second.session_id != session_id) return false;
    if (!capability.empty() && !it->second.has_capability(capability)) return false;
    f(it->second);
    return true;
  }

  // The push queue of the node's current session, whichever it is, when it has `capability` (any
  // session when empty).
  std::optional<runtime::Sender<SessionPush>> sender_of(const NodeId& node, std::string_view capability);
  // The push queue of the session while it is current.
  std::optional<runtime::Sender<SessionPush>> sender_of(const NodeId& node, std::uint64_t session_id);

  // The push queues of every session with `capability`.
  std::vector<runtime::Sender<SessionPush>> senders_with(std::string_view capability);
  // As senders_with("liveness_v1"), without walking the sessions while none negotiated it.
  std::vector<runtime::Sender<SessionPush>> liveness_senders();

  // Every session except those of `skipped` (ascending). `also_locked` runs before the lock is let
  // go: a session that attaches afterwards sees whatever it recorded.
  std::vector<SessionTarget> targets_except(std::span<const NodeId> skipped, const std::function<void()>& also_locked);

  // The liveness of every node, at one moment with the sessions.
  LivenessRows liveness_rows();

  std::size_t size();
  bool contains(const NodeId& node);
  // How many sessions negotiated liveness updates.
  std::size_t liveness_session_count();
  // The id the next attach gives.
  std::uint64_t next_session_id() const { return next_session_id_.load(); }

 private:
  using SessionMap = std::unordered_map<NodeId, ControlSession>;

  // With the lock held, before `session` leaves the map.
  void forget_liveness_session(const ControlSession& session);

  const std::shared_ptr<SharedPushers> pushers_;
  const std::shared_ptr<runtime::Clock> clock_;
  runtime::Guarded<SessionMap> sessions_;
  // How many of the sessions negotiated liveness updates; under the sessions' lock. With none,
  // attaching a session does not walk the whole map for them.
  std::size_t liveness_session_count_ = 0;
  std::atomic<std::uint64_t> next_session_id_{1};
};

}  // namespace trovane::mesh::control
