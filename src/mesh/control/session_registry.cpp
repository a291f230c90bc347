/*
 * Keeps at most one control session per node, each with the push queue sender the hub reaches it
 * through. The liveness table is touched only while the sessions lock is held, so locks are always
 * taken sessions first. A session id tells a session from the one that replaced it: detach and
 * remove_if_current act only on the id they are given, while evict removes whatever is there.
 * Removed sessions are moved out and destroyed after the lock is released.
 */
#include "mesh/control/session_registry.hpp"

#include <algorithm>
#include <utility>

namespace trovane::mesh::control {

bool ControlSession::has_capability(std::string_view name) const {
  return std::find(capabilities.begin(), capabilities.end(), name) != capabilities.end();
}

SessionRegistry::SessionRegistry(std::shared_ptr<SharedPushers> pushers, std::shared_ptr<runtime::Clock> clock)
    : pushers_(std::move(pushers)), clock_(std::move(clock)) {}

void SessionRegistry::forget_liveness_session(const ControlSession& session) {
  // Every removal calls this once to undo attach's increment, keeping liveness_session_count_
  // exact.
  if (session.has_capability(wire::kCapabilityLiveness)) --liveness_session_count_;
}

std::uint64_t SessionRegistry::attach(const NodeId& node, std::vector<std::string> capabilities,
                                      runtime::Sender<SessionPush> push_queue) {
  // The id is taken before the lock, so two racing attaches still get distinct ids.
  const std::uint64_t session_id = next_session_id_.fetch_add(1);
  ControlSession replaced;  // stays empty when the node had no session
  {
    auto sessions = sessions_.lock();
    auto [it, inserted] = sessions->try_emplace(node);
    // A reconnecting node replaces its old session in place; the old session's count is undone
    // first.
    if (!inserted) forget_liveness_session(it->second);
    replaced = std::exchange(it->second, ControlSession{std::move(capabilities), std::move(push_queue), session_id});
    if (it->second.has_capability(wire::kCapabilityLiveness)) ++liveness_session_count_;
    auto liveness = pushers_->liveness.lock();
    touch_liveness(*liveness, node, *clock_);
  }
  // The replaced sender goes here, outside the lock: the old session's queue closes once it drains.
  replaced = ControlSession{};
  return session_id;
}

bool SessionRegistry::is_current(const NodeId& node, std::uint64_t session_id) {
  return while_current(node, session_id, {}, [](const ControlSession&) {});
}

void SessionRegistry::detach(const NodeId& node, std::uint64_t session_id) {
  std::optional<ControlSession> removed;
  {
    auto sessions = sessions_.lock();
    const auto it = sessions->find(node);
    // A detach from a session already replaced is ignored, so the newer session stays.
    if (it == sessions->end() || it->second.session_id != session_id) return;
    // The Close is offered without waiting and its result is ignored.
    it->second.push_queue.try_send(push::Close{});
    forget_liveness_session(it->second);
    removed = std::move(it->second);
    sessions->erase(it);
    (void)pushers_->liveness.lock()->erase(node);
  }
}

bool SessionRegistry::remove_if_current(const NodeId& node, std::uint64_t session_id) {
  std::optional<ControlSession> removed;
  {
    auto sessions = sessions_.lock();
    const auto it = sessions->find(node);
    if (it == sessions->end() || it->second.session_id != session_id) return false;
    forget_liveness_session(it->second);
    removed = std::move(it->second);
    sessions->erase(it);
    // Unlike detach, no Close is queued and the liveness entry stays, marked as having no session.
    pushers_->liveness.lock()->mark_without_session(node);
  }
  return true;
}

void SessionRegistry::evict(const NodeId& node, const std::function<void()>& also_locked) {
  std::optional<ControlSession> removed;
  {
    auto sessions = sessions_.lock();
    // Session ids are ignored here; the liveness entry is erased even when no session exists.
    if (const auto it = sessions->find(node); it != sessions->end()) {
      it->second.push_queue.try_send(push::Close{});
      forget_liveness_session(it->second);
      removed = std::move(it->second);
      sessions->erase(it);
    }
    (void)pushers_->liveness.lock()->erase(node);
    // Runs with the sessions lock still held, so no attach or detach can come between the removal
    // and it.
    if (also_locked) also_locked();
  }
}

std::optional<runtime::Sender<SessionPush>> SessionRegistry::sender_of(const NodeId& node,
                                                                       std::string_view capability) {
  auto sessions = sessions_.lock();
  const auto it = sessions->find(node);
  if (it == sessions->end()) return std::nullopt;
  // An empty capability matches any session.
  if (!capability.empty() && !it->second.has_capability(capability)) return std::nullopt;
  return it->second.push_queue;
}

std::optional<runtime::Sender<SessionPush>> SessionRegistry::sender_of(const NodeId& node, std::uint64_t session_id) {
  std::optional<runtime::Sender<SessionPush>> out;
  while_current(node, session_id, {}, [&](const ControlSession& session) { out = session.push_queue; });
  return out;
}

std::vector<runtime::Sender<SessionPush>> SessionRegistry::senders_with(std::string_view capability) {
  std::vector<runtime::Sender<SessionPush>> out;
  auto sessions = sessions_.lock();
  for (const auto& [node, session] : *sessions) {
    if (session.has_capability(capability)) out.push_back(session.push_queue);
  }
  return out;
}

std::vector<runtime::Sender<SessionPush>> SessionRegistry::liveness_senders() {
  std::vector<runtime::Sender<SessionPush>> out;
  auto sessions = sessions_.lock();
  // The counter lets an empty result skip the scan and sizes the vector exactly otherwise.
  if (liveness_session_count_ == 0) return out;
  out.reserve(liveness_session_count_);
  for (const auto& [node, session] : *sessions) {
    if (session.has_capability(wire::kCapabilityLiveness)) out.push_back(session.push_queue);
  }
  return out;
}

std::vector<SessionTarget> SessionRegistry::targets_except(std::span<const NodeId> skipped,
                                                           const std::function<void()>& also_locked) {
  std::vector<SessionTarget> out;
  auto sessions = sessions_.lock();
  out.reserve(sessions->size());
  for (const auto& [node, session] : *sessions) {
    // `skipped` must be sorted ascending under NodeId's operator< for binary_search to find its
    // nodes.
    if (std::binary_search(skipped.begin(), skipped.end(), node)) continue;
    out.push_back(SessionTarget{node, session.session_id, session.push_queue});
  }
  // Runs before the lock is released, so the session set cannot change between the snapshot and
  // this call.
  if (also_locked) also_locked();
  return out;
}

LivenessRows SessionRegistry::liveness_rows() {
  // The sessions lock keeps the lock order and stops attach or detach changing the liveness table
  // while the rows are read.
  auto sessions = sessions_.lock();
  const auto now = clock_->steady_now();
  return pushers_->liveness.lock()->rows(now);
}

std::size_t SessionRegistry::size() { return sessions_.lock()->size(); }

bool SessionRegistry::contains(const NodeId& node) { return sessions_.lock()->contains(node); }

std::size_t SessionRegistry::liveness_session_count() {
  auto sessions = sessions_.lock();
  return liveness_session_count_;
}

}  // namespace trovane::mesh::control
