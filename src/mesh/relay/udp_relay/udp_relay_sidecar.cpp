/*
 * Keeps the UDP relay's shared registration state: a register datagram leaves a pending nonce, the
 * TLS side turns that nonce into a node binding plus a reverse address entry, and the receive loop
 * looks up sources and destinations through both maps. Stale or idle entries are removed lazily
 * when a lookup meets them, and every structural change bumps the bindings version. The pending
 * mutex is always released before the binding and address mutexes are taken, and those two are
 * always locked binding first.
 */
#include "mesh/relay/udp_relay/udp_relay_sidecar.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <limits>

namespace trovane::mesh::relay::udp_relay {

// Counters must stick at the maximum rather than wrap; for example, seen = max - 3 and n = 5 gives
// max.
void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t seen = counter.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t next = seen > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max() : seen + n;
    // On failure compare_exchange_weak reloads `seen` with the current value, so the clamp is
    // recomputed against what another thread stored.
    if (counter.compare_exchange_weak(seen, next, std::memory_order_relaxed)) return;
  }
}

namespace {

void bump(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

bool idle_too_long(const UdpRelayBinding& binding, Instant now) {
  // The `now > last_seen` guard makes a last_seen at or after `now` count as fresh, so the
  // subtraction never yields a negative duration.
  return now > binding.last_seen && now - binding.last_seen > kBindingIdleLimit;
}

}  // namespace

UdpRelaySidecar::UdpRelaySidecar(boost::asio::ip::udp::socket socket, config::MeshRelayUdpSidecarPacingConfig pacing)
    : socket_(std::move(socket)), pacing_(pacing) {
  boost::system::error_code ignored;
  // If the local endpoint cannot be read, the error is dropped and listen_addr keeps its
  // default-constructed value.
  stats_.listen_addr = socket_.local_endpoint(ignored);
}

void UdpRelaySidecar::prune_pending_locked(Instant now) {
  // entry.second.second is the instant the register datagram arrived; entries more than 10 s older
  // than `now` are dropped.
  std::erase_if(pending_, [&](const auto& entry) { return now > entry.second.second && now - entry.second.second > kPendingLifetime; });
}

void UdpRelaySidecar::note_register(const UdpRelayNonce& nonce, const Endpoint& source, Instant now) {
  {
    std::lock_guard lock(pending_mutex_);
    // Pruning happens in its own scope so the pending mutex is released before the binding and
    // address mutexes are taken.
    prune_pending_locked(now);
  }
  {
    std::lock_guard binding_lock(binding_mutex_);
    std::lock_guard address_lock(address_mutex_);
    if (auto it = addresses_.find(source); it != addresses_.end()) {
      auto binding = bindings_.find(it->second);
      // The address entry counts only when the binding it names still points back at this address;
      // otherwise the entry is stale and is erased.
      if (binding != bindings_.end() && binding->second.addr == source) {
        binding->second.last_seen = now;
      } else {
        addresses_.erase(it);
        bindings_changed_locked();
      }
    }
  }
  std::lock_guard lock(pending_mutex_);
  // A repeated nonce overwrites the earlier entry and restarts its 10 s lifetime.
  pending_[nonce] = {source, now};
}

std::optional<NodeId> UdpRelaySidecar::check_source(const Endpoint& source, Instant now) {
  std::lock_guard binding_lock(binding_mutex_);
  std::lock_guard address_lock(address_mutex_);
  auto it = addresses_.find(source);
  if (it == addresses_.end()) return std::nullopt;
  auto binding = bindings_.find(it->second);
  // A reverse entry whose node is unbound or bound elsewhere no longer describes a live mapping.
  if (binding == bindings_.end() || binding->second.addr != source) {
    addresses_.erase(it);
    bindings_changed_locked();
    return std::nullopt;
  }
  // An idle binding is removed in both maps here, so the next register from this address starts
  // fresh.
  if (idle_too_long(binding->second, now)) {
    bindings_.erase(binding);
    addresses_.erase(it);
    bindings_changed_locked();
    bump(stats_.expired_peers);
    return std::nullopt;
  }
  binding->second.last_seen = now;
  return it->second;
}

std::optional<Endpoint> UdpRelaySidecar::check_destination(const NodeId& destination, Instant now) {
  std::lock_guard binding_lock(binding_mutex_);
  std::lock_guard address_lock(address_mutex_);
  auto binding = bindings_.find(destination);
  if (binding == bindings_.end()) return std::nullopt;
  if (idle_too_long(binding->second, now)) {
    if (auto it = addresses_.find(binding->second.addr); it != addresses_.end() && it->second == destination) {
      addresses_.erase(it);
    }
    bindings_.erase(binding);
    bindings_changed_locked();
    bump(stats_.expired_peers);
    return std::nullopt;
  }
  return binding->second.addr;
}

std::optional<Endpoint> UdpRelaySidecar::complete_registration(const NodeId& node, const SessionId& session,
                                                               const UdpRelayNonce& nonce, Instant now) {
  Endpoint addr;
  {
    std::lock_guard lock(pending_mutex_);
    prune_pending_locked(now);
    auto it = pending_.find(nonce);
    if (it == pending_.end()) {
      bump(stats_.register_bind_miss);
      return std::nullopt;
    }
    // The nonce is consumed, so a second completion with the same nonce misses.
    addr = it->second.first;
    pending_.erase(it);
  }
  std::lock_guard binding_lock(binding_mutex_);
  std::lock_guard address_lock(address_mutex_);
  if (auto claim = addresses_.find(addr); claim != addresses_.end() && claim->second != node) {
    // The register datagram's source address is not proof of ownership (it can be forged); a
    // registration never takes an address that another node is actively using.
    auto other = bindings_.find(claim->second);
    // A stale claim does not block: if the other node's binding has been idle for more than 120 s,
    // registration goes ahead and that binding is removed further down.
    if (other != bindings_.end() && other->second.addr == addr && !idle_too_long(other->second, now)) {
      bump(stats_.register_bind_miss);
      return std::nullopt;
    }
  }
  if (auto previous = bindings_.find(node); previous != bindings_.end()) {
    // The node's old address entry is erased only if it still names this node, so an address that
    // has since passed to another node is left alone.
    if (auto it = addresses_.find(previous->second.addr); it != addresses_.end() && it->second == node) {
      addresses_.erase(it);
    }
    bindings_.erase(previous);
  }
  // Clears whatever still claims `addr` at this point, such as another node's idle binding, so
  // that addresses_ and bindings_ agree afterwards.
  if (auto claim = addresses_.find(addr); claim != addresses_.end()) {
    auto other = bindings_.find(claim->second);
    if (other != bindings_.end() && other->second.addr == addr) bindings_.erase(other);
    addresses_.erase(claim);
  }
  bindings_[node] = UdpRelayBinding{addr, session, now};
  addresses_[addr] = node;
  bindings_changed_locked();
  bump(stats_.register_bound);
  return addr;
}

bool UdpRelaySidecar::forget_node(const NodeId& node) {
  bool removed = false;
  {
    std::lock_guard binding_lock(binding_mutex_);
    std::lock_guard address_lock(address_mutex_);
    removed = bindings_.erase(node) != 0;
    // Address entries are searched by value, so stale entries naming the node are removed even
    // when no binding existed.
    if (std::erase_if(addresses_, [&](const auto& entry) { return entry.second == node; }) != 0 || removed) {
      bindings_changed_locked();
    }
  }
  if (removed) bump(stats_.session_invalidated_peers);
  return removed;
}

void UdpRelaySidecar::forget_session_binding(const SessionId& session) {
  std::lock_guard binding_lock(binding_mutex_);
  auto binding = bindings_.find(session.node_id);
  // SessionId comparison keeps an older session's teardown from removing a binding a newer session
  // made.
  if (binding == bindings_.end() || !(binding->second.session == session)) return;
  const Endpoint addr = binding->second.addr;
  // The address lock is taken after the binding lock, which keeps the documented lock order.
  std::lock_guard address_lock(address_mutex_);
  bindings_.erase(binding);
  if (auto it = addresses_.find(addr); it != addresses_.end() && it->second == session.node_id) addresses_.erase(it);
  bindings_changed_locked();
}

boost::system::error_code UdpRelaySidecar::send_now(std::span<const std::uint8_t> datagram, const Endpoint& to) {
  // The send goes straight to the native handle: MSG_DONTWAIT makes it fail with EAGAIN rather
  // than block, and MSG_NOSIGNAL suppresses SIGPIPE.
  const ssize_t n = ::sendto(socket_.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             to.data(), static_cast<socklen_t>(to.size()));
  if (n < 0) return {errno, boost::system::system_category()};
  return {};
}

std::size_t UdpRelaySidecar::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

std::vector<std::pair<NodeId, UdpRelayBinding>> UdpRelaySidecar::bindings() const {
  std::lock_guard lock(binding_mutex_);
  // The copy is taken under the binding mutex only, so it reflects bindings_ alone at one moment.
  return {bindings_.begin(), bindings_.end()};
}

std::optional<UdpRelayBinding> UdpRelaySidecar::binding(const NodeId& node) const {
  std::lock_guard lock(binding_mutex_);
  auto it = bindings_.find(node);
  if (it == bindings_.end()) return std::nullopt;
  return it->second;
}

}  // namespace trovane::mesh::relay::udp_relay
