/*
 * Forwards relay frames between attached sessions. attach_relay_session registers a session for a
 * node, up to max_conns_per_node, each with its own RelayDataQueue that a writer drains. The
 * registry lives under sessions_mutex_ and is republished after each change as a snapshot, which
 * enqueue_relay_frames reads without that lock. Each frame goes to the last-attached session of
 * its destination, passes the source's control or data token bucket, and lands in a bounded
 * control ring or in a data ring that drops the newest or oldest frame when full. Detaching folds
 * a queue's counters into per-node lifetime totals, and two prune calls drop idle rate limiters
 * and stale totals.
 */
#include "mesh/relay/relay_hub.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns;
// the frame is allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/system/system_error.hpp>

#include "commons/exit_status.hpp"
#include "mesh/relay/log_targets.hpp"
#include "mesh/relay/udp_relay/udp_relay_sidecar.hpp"
#include "runtime/log/log.hpp"

namespace trovane::mesh::relay {

namespace log = runtime::log;
using commons::crypto::node_id_short_hex;

namespace {

void atomic_max(std::atomic<std::size_t>& target, std::size_t value) {
  // compare_exchange_weak reloads `seen` on failure, so the loop stops once the stored value is at
  // least `value`. For example, with 5 stored and 9 offered, 9 is stored; if another thread stores
  // 12 first, `seen` becomes 12 and nothing is written.
  std::size_t seen = target.load(std::memory_order_relaxed);
  while (seen < value && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Relaxed: each counter stands alone and orders no other memory.
void bump(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::string_view overflow_policy_debug(DataQueueOverflowPolicy policy) {
  return policy == DataQueueOverflowPolicy::DropNewest ? "DropNewest" : "DropOldest";
}

std::string SessionId::debug() const {
  return fmt::format("SessionId {{ node_id: NodeId({}…), seq: {} }}", node_id_short_hex(node_id), seq);
}

std::string_view relay_channel_name(RelayChannel channel) {
  return channel == RelayChannel::Control ? "Control" : "Data";
}

RelayChannel classify_wireguard(std::span<const std::uint8_t> payload) {
  // The first byte is WireGuard's message type. Types 1 to 3 (handshake init, response, cookie
  // reply) go on Control; type 4, any other value and an empty payload go on Data.
  if (!payload.empty() && payload[0] >= 1 && payload[0] <= 3) return RelayChannel::Control;
  return RelayChannel::Data;
}

std::string_view wireguard_kind(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return "empty";
  switch (payload[0]) {
    case 1: return "handshake_init";
    case 2: return "handshake_response";
    case 3: return "cookie_reply";
    case 4: return "data";
    default: return "data_or_unknown";
  }
}

std::string EnqueueOutcome::debug() const {
  switch (kind) {
    case Kind::Enqueued: return fmt::format("Enqueued({})", relay_channel_name(channel));
    case Kind::NoSession: return "NoSession";
    case Kind::RateLimited: return "RateLimited";
    case Kind::QueueFull: return fmt::format("QueueFull({}, {})", relay_channel_name(channel), target.debug());
  }
  return {};
}

// Only one error exists, so every value maps to this name.
std::string_view relay_hub_error_name(RelayHubError) { return "MaxConnsPerNodeReached"; }

// ---- RelayDataQueue --------------------------------------------------------------------------

void RelayDataQueue::Ring::push(RelayFrame frame) {
  // A full ring grows to twice its size, at least 8 slots and never past `limit`, for example 0 to
  // 8 to 16. Elements are copied out from head, so the grown ring starts at slot 0.
  if (size == slots.size()) {
    std::vector<RelayFrame> grown(std::min(limit, std::max<std::size_t>(8, slots.size() * 2)));
    for (std::size_t i = 0; i < size; ++i) grown[i] = std::move(slots[(head + i) % slots.size()]);
    slots = std::move(grown);
    head = 0;
  }
  // The slot after the last occupied one, wrapping modulo the ring size.
  slots[(head + size) % slots.size()] = std::move(frame);
  ++size;
}

RelayFrame RelayDataQueue::Ring::pop() {
  // Callers check that the ring is not empty first.
  RelayFrame frame = std::move(slots[head]);
  head = (head + 1) % slots.size();
  --size;
  return frame;
}

// A capacity of 0 is raised to 1, so the data ring can always hold a frame; the control ring
// always gets kControlCapacity.
RelayDataQueue::RelayDataQueue(std::size_t capacity, DataQueueOverflowPolicy policy)
    : control_(kControlCapacity), data_(std::max<std::size_t>(1, capacity)), capacity_(std::max<std::size_t>(1, capacity)),
      policy_(policy) {}

RelayDataQueue::Push RelayDataQueue::push_control(RelayFrame frame) {
  std::lock_guard lock(wq_.mutex());
  // Once the writer has closed, a control frame reports ConsumerGone. A full control ring refuses
  // the new frame; control frames never evict older ones.
  if (!consumer_) return Push::ConsumerGone;
  if (control_.full()) return Push::Full;
  control_.push(std::move(frame));
  // Wakes the writer waiting in wait_ready.
  wq_.notify_all_locked();
  return Push::Queued;
}

RelayDataQueue::Push RelayDataQueue::push_data(const RelayFrame& frame) {
  const std::span<const std::uint8_t> payload = frame.payload;
  Push result = Push::Queued;
  // A single frame goes through the batch path with one-element spans, so it shares the overflow
  // policy and the counters.
  push_data_as(frame.kind, frame.node_id, frame.flags, std::span(&payload, 1), std::span(&result, 1));
  return result;
}

RelayDataQueue::Push RelayDataQueue::push_data(const commons::crypto::Bytes32& source, std::span<const std::uint8_t> payload) {
  Push result = Push::Queued;
  push_data_as(RelayFrameKind::WireGuardPacket, source, 0, std::span(&payload, 1), std::span(&result, 1));
  return result;
}

void RelayDataQueue::push_data(const commons::crypto::Bytes32& source, std::span<const std::span<const std::uint8_t>> payloads,
                               std::span<Push> results) {
  push_data_as(RelayFrameKind::WireGuardPacket, source, 0, payloads, results);
}

void RelayDataQueue::push_data_as(RelayFrameKind kind, const commons::crypto::Bytes32& node_id, std::uint16_t flags,
                                  std::span<const std::span<const std::uint8_t>> payloads, std::span<Push> results) {
  // Per payload: queued, refused under DropNewest, or queued after evicting the oldest under
  // DropOldest. With capacity 2 and the ring full, three payloads under DropOldest each evict one
  // (enqueued 3, dropped_oldest 3); under DropNewest all three are refused and enqueued stays 0.
  // The counts are added to the atomics after the lock is released.
  std::uint64_t enqueued = 0, dropped_oldest = 0, dropped_newest = 0;
  std::size_t depth = 0;
  {
    std::lock_guard lock(wq_.mutex());
    if (!consumer_) {
      // Every result becomes ConsumerGone and no counter moves.
      std::fill(results.begin(), results.end(), Push::ConsumerGone);
      return;
    }
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      results[i] = Push::Queued;
      if (data_.full()) {
        if (policy_ == DataQueueOverflowPolicy::DropNewest) {
          ++dropped_newest;
          results[i] = Push::DroppedNewest;
          continue;
        }
        data_.pop();
        ++dropped_oldest;
        results[i] = Push::DroppedOldest;
      }
      // The data ring holds frames in wire form: try_pop_data decodes its front.
      data_.push(kind, node_id, flags, payloads[i]);
      ++enqueued;
    }
    // The queue only grows or stays full while the lock is held: its depth now is the deepest.
    depth = data_.size();
    // A batch that was dropped entirely does not wake the writer.
    if (enqueued != 0) wq_.notify_all_locked();
  }
  const auto add = [](std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    if (n != 0) counter.fetch_add(n, std::memory_order_relaxed);
  };
  add(enqueued_, enqueued);
  add(dropped_oldest_, dropped_oldest);
  add(dropped_newest_, dropped_newest);
  // depth_max_ only ever rises.
  atomic_max(depth_max_, depth);
}

std::optional<RelayFrame> RelayDataQueue::try_pop_control() {
  std::lock_guard lock(wq_.mutex());
  if (control_.size == 0) return std::nullopt;
  return control_.pop();
}

std::optional<RelayFrame> RelayDataQueue::try_pop_data() {
  std::lock_guard lock(wq_.mutex());
  if (data_.empty()) return std::nullopt;
  // The decode copies the payload into a pooled buffer. Only push_data_as writes this ring, so a
  // failed decode is treated as a broken invariant.
  auto frame = decode_relay_frame(data_.front());
  if (!frame) commons::invariant_failure("a queued relay data frame does not decode");
  data_.pop();
  return std::move(*frame);
}

RelayDataQueue::DataBatch RelayDataQueue::take_data_batch(std::size_t max_frames, std::size_t max_wire_bytes) {
  std::lock_guard lock(wq_.mutex());
  // While a control frame waits, no data batch is handed out, so the writer sends control traffic
  // first.
  if (control_.size != 0) return {};
  return data_.take(max_frames, max_wire_bytes);
}

void RelayDataQueue::finish_data_batch() {
  std::lock_guard lock(wq_.mutex());
  data_.give_back();
}

void RelayDataQueue::release_idle_memory() {
  std::lock_guard lock(wq_.mutex());
  data_.release_memory();
}

std::size_t RelayDataQueue::data_memory_bytes() const {
  std::lock_guard lock(wq_.mutex());
  return data_.held_bytes();
}

bool RelayDataQueue::ready() const {
  std::lock_guard lock(wq_.mutex());
  return control_.size != 0 || !data_.empty();
}

boost::asio::awaitable<void> RelayDataQueue::wait_ready() {
  // Wakes on a queued frame or on closed producers; a false result from wait_until is thrown as an
  // operation_aborted system_error.
  const bool woke = co_await wq_.wait_until([this] { return control_.size != 0 || !data_.empty() || !producers_; });
  if (!woke) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

bool RelayDataQueue::finished() const {
  std::lock_guard lock(wq_.mutex());
  // True only once producers are closed and both rings are drained, so frames queued before the
  // close still go out.
  return !producers_ && control_.size == 0 && data_.empty();
}

void RelayDataQueue::close_consumer() {
  std::lock_guard lock(wq_.mutex());
  // Closing the consumer discards everything queued; later pushes get ConsumerGone.
  consumer_ = false;
  while (control_.size != 0) (void)control_.pop();
  data_.clear();
}

void RelayDataQueue::close_producers() {
  {
    std::lock_guard lock(wq_.mutex());
    producers_ = false;
  }
  // The hub lets go of a session also while the executors shut down (the last reference going
  // with a task they destroy): the writer, woken then, is destroyed on the spot and closes the
  // queues for producers, which takes the lock.
  wq_.notify_all();
}

DataQueueSnapshot RelayDataQueue::snapshot() const {
  // Each counter is loaded on its own, so the fields may come from slightly different moments.
  return DataQueueSnapshot{capacity_,
                           enqueued_.load(std::memory_order_relaxed),
                           dropped_oldest_.load(std::memory_order_relaxed),
                           dropped_newest_.load(std::memory_order_relaxed),
                           depth_max_.load(std::memory_order_relaxed),
                           policy_};
}

// ---- RelayHub --------------------------------------------------------------------------------

// The hub's handle of an attached session. Its last reference (the registry's or a snapshot's)
// going away closes the queues for the writer, which then drains them and ends.
struct RelayHub::RelaySession {
  RelaySession(SessionId id, std::shared_ptr<RelayDataQueue> q) : session_id(id), queues(std::move(q)) {}
  // A session's destruction closes its queue to producers, which lets the writer finish once the
  // queue is drained.
  ~RelaySession() { queues->close_producers(); }
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;

  SessionId session_id;
  std::shared_ptr<RelayDataQueue> queues;
};

RelayHubSettings relay_hub_settings(const config::MeshRelayConfig& relay) {
  RelayHubSettings s;
  // Configured limits of 0 are raised to 1.
  s.max_conns_per_node = std::max<std::uint32_t>(1, relay.max_conns_per_node);
  s.data_queue_capacity = std::max<std::uint32_t>(1, relay.data_queue_capacity);
  s.data_queue_overflow_policy = relay.data_queue_overflow_policy;
  return s;
}

RelayHub::RelayHub(RelayHubSettings settings, std::shared_ptr<runtime::Clock> clock)
    : settings_(settings), clock_(std::move(clock)) {}

void RelayHub::republish_locked() { sessions_snapshot_.store(sessions_); }

std::expected<RelayAttachment, RelayHubError> RelayHub::attach_relay_session(const NodeId& node) {
  // With max_conns 2, a node already holding 2 sessions is refused and counted; one already
  // holding 1 is attached after a warning.
  const std::size_t max_conns = std::max<std::uint32_t>(1, settings_.max_conns_per_node);
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(node);
  const std::size_t existing = it == sessions_.end() ? 0 : it->second.size();
  if (existing >= max_conns) {
    bump(max_conns_rejected_);
    return std::unexpected(RelayHubError::MaxConnsPerNodeReached);
  }
  if (existing > 0) {
    log::warn(kRelayDataPathTarget, "relay hub attaching duplicate session for node",
              {{"event_kind", "mesh_relay_duplicate_session"},
               {"owner", "relay_hub"},
               {"operation", "attach_session"},
               {"failure_class", "duplicate_session"},
               {"component", "relay_hub"},
               {"node", node_id_short_hex(node)},
               {"existing_sessions", existing}});
  }
  // fetch_add gives every attachment a distinct seq, even for the same node.
  const SessionId id{node, next_session_seq_.fetch_add(1)};
  auto queues = std::make_shared<RelayDataQueue>(std::max<std::uint32_t>(1, settings_.data_queue_capacity),
                                                 settings_.data_queue_overflow_policy);
  sessions_[node].push_back(std::make_shared<const RelaySession>(id, queues));
  bump(sessions_total_);
  // Republished before returning, so frames enqueued from now on see the new session.
  republish_locked();
  return RelayAttachment{id, std::move(queues)};
}

// The data and UDP buckets take the per-node rate as both burst and rate. The control bucket takes
// control_burst and control_rate_per_sec. Zero settings are raised to 1.
RelayHub::Limiter::Limiter(const RelayHubSettings& settings, Instant now)
    : data(std::max<std::uint32_t>(1, settings.per_node_rate_per_sec), std::max<std::uint32_t>(1, settings.per_node_rate_per_sec), now),
      control(std::max<std::uint32_t>(1, settings.control_burst), std::max<std::uint32_t>(1, settings.control_rate_per_sec), now),
      udp(std::max<std::uint32_t>(1, settings.per_node_rate_per_sec), std::max<std::uint32_t>(1, settings.per_node_rate_per_sec), now),
      last_used(now) {}

std::shared_ptr<RelayHub::Limiter> RelayHub::limiter_for(const NodeId& source, Instant now) {
  std::lock_guard lock(rate_limiters_mutex_);
  auto& slot = rate_limiters_[source];
  // A limiter is created on a source's first use. It is shared, so a limiter pruned from the map
  // stays alive for any caller still holding it.
  if (!slot) slot = std::make_shared<Limiter>(settings_, now);
  return slot;
}

RelayHub::UdpTokens RelayHub::udp_tokens(const NodeId& source, Instant now) { return {limiter_for(source, now), now}; }

bool RelayHub::UdpTokens::take() {
  // Runs under the limiter's own mutex, and marks the limiter used so pruning keeps it.
  std::lock_guard lock(limiter_->mutex);
  limiter_->last_used = now_;
  return limiter_->udp.try_take(now_);
}

EnqueueOutcome RelayHub::enqueue_relay_frame(std::span<const std::uint8_t> payload, const NodeId& source,
                                             const NodeId& destination) {
  const RelayFrameView frame{destination.bytes, payload};
  EnqueueOutcome outcome;
  // Runs the batch path with a single frame.
  enqueue_relay_frames(source, std::span(&frame, 1), std::span(&outcome, 1));
  return outcome;
}

void RelayHub::enqueue_relay_frames(const NodeId& source, std::span<RelayFrame> frames,
                                    std::span<EnqueueOutcome> outcomes) {
  std::vector<RelayFrameView> views;
  views.reserve(frames.size());
  // Views borrow the frames' payloads; the queues copy what they keep.
  for (const RelayFrame& frame : frames) views.push_back(RelayFrameView{frame.node_id, frame.payload});
  enqueue_relay_frames(source, views, outcomes);
  // The payload buffers go back to the calling thread's pool once the queues have taken their
  // copies.
  for (RelayFrame& frame : frames) recycle_payload_buffer(std::move(frame.payload));
}

void RelayHub::enqueue_relay_frames(const NodeId& source, std::span<const RelayFrameView> frames,
                                    std::span<EnqueueOutcome> outcomes) {
  using Kind = EnqueueOutcome::Kind;
  // Loaded once: a session attached during this call is not seen until the next call.
  const auto snapshot = sessions_snapshot_.load();
  const Instant now = clock_->steady_now();
  // Taken with the first frame that has somewhere to go, and held for the rest.
  std::shared_ptr<Limiter> limiter;
  std::unique_lock<std::mutex> limiter_lock;
  // Frames of one read mostly go to one destination: its lookup is kept.
  std::optional<commons::crypto::Bytes32> looked_up;
  const RelaySession* target = nullptr;
  RelayHubCounters counted;
  // Data frames for one target go into its queue together, under one lock, once a frame for
  // another target or a control frame comes (the latter after them, as it would have).
  constexpr std::size_t kRun = 32;
  std::array<std::span<const std::uint8_t>, kRun> run;
  std::array<std::size_t, kRun> run_frames;
  std::size_t run_size = 0;
  const RelaySession* run_target = nullptr;
  const auto flush = [&] {
    if (run_size == 0) return;
    std::array<RelayDataQueue::Push, kRun> pushed;
    run_target->queues->push_data(source.bytes, std::span(run.data(), run_size), std::span(pushed.data(), run_size));
    for (std::size_t k = 0; k < run_size; ++k) {
      // Maps each queue result back to the frame's position in `outcomes`.
      EnqueueOutcome& outcome = outcomes[run_frames[k]];
      switch (pushed[k]) {
        case RelayDataQueue::Push::Queued:
          outcome.kind = Kind::Enqueued;
          ++counted.enqueued_data;
          break;
        case RelayDataQueue::Push::ConsumerGone:
          outcome.target_gone = true;
          [[fallthrough]];
        // Every other result, DroppedOldest included, is reported as QueueFull.
        default:
          outcome.kind = Kind::QueueFull;
          ++counted.queue_full_data;
          break;
      }
    }
    run_size = 0;
  };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const RelayFrameView& frame = frames[i];
    EnqueueOutcome& outcome = outcomes[i];
    outcome = EnqueueOutcome{};
    // The lookup is kept across frames: ten frames to node A and then five to node B cost two
    // lookups.
    if (looked_up != frame.node_id) {
      const auto it = snapshot->find(NodeId{frame.node_id});
      // The last session in the list is the one attached most recently.
      target = it == snapshot->end() || it->second.empty() ? nullptr : it->second.back().get();
      looked_up = frame.node_id;
    }
    if (!target) {
      ++counted.no_session;
      continue;  // NoSession
    }
    outcome.channel = classify_wireguard(frame.payload);
    outcome.target = target->session_id;
    // The limiter is created lazily, so frames that have no target neither create nor consume one.
    // Its lock is then held for the rest of the call, queue pushes included.
    if (!limiter) {
      limiter = limiter_for(source, now);
      limiter_lock = std::unique_lock(limiter->mutex);
      limiter->last_used = now;
    }
    // Handshake traffic has a bucket of its own per source: a member flooding a victim with it
    // drops its own frames and never fills anyone's queue fast enough to cut the victim off.
    const bool allowed = outcome.channel == RelayChannel::Control ? limiter->control.try_take(now) : limiter->data.try_take(now);
    if (!allowed) {
      outcome.kind = Kind::RateLimited;
      ++counted.rate_limited;
      continue;
    }
    if (outcome.channel == RelayChannel::Control) {
      flush();
      // The copy carries the source's id as its node_id, which tells the receiving edge who sent
      // it.
      RelayFrame copy{RelayFrameKind::WireGuardPacket, source.bytes, 0, {}};
      copy.payload.assign(frame.payload.begin(), frame.payload.end());
      const auto pushed = target->queues->push_control(std::move(copy));
      if (pushed == RelayDataQueue::Push::Queued) {
        outcome.kind = Kind::Enqueued;
        ++counted.enqueued_control;
      } else {
        outcome.kind = Kind::QueueFull;
        outcome.target_gone = pushed == RelayDataQueue::Push::ConsumerGone;
        ++counted.queue_full_control;
      }
      continue;
    }
    // A new run starts when the target changes or 32 payloads are waiting.
    if (run_target != target || run_size == kRun) {
      flush();
      run_target = target;
    }
    // The view stays valid because `frames` outlives this call.
    run[run_size] = frame.payload;
    run_frames[run_size] = i;
    ++run_size;
  }
  // Pushes the data frames left in the last run.
  flush();
  const auto add = [](std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    if (n != 0) counter.fetch_add(n, std::memory_order_relaxed);
  };
  add(enqueued_control_, counted.enqueued_control);
  add(enqueued_data_, counted.enqueued_data);
  add(no_session_, counted.no_session);
  add(rate_limited_, counted.rate_limited);
  add(queue_full_control_, counted.queue_full_control);
  add(queue_full_data_, counted.queue_full_data);
}

bool RelayHub::detach_relay_session(const SessionId& id) {
  // The removed session is kept past the lock, so the final snapshot is recorded without holding
  // sessions_mutex_. Older registry snapshots may still hold the session; its queue closes only
  // when the last reference goes.
  std::shared_ptr<const RelaySession> removed;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(id.node_id);
    if (it == sessions_.end()) return false;
    auto& list = it->second;
    auto pos = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s->session_id == id; });
    if (pos == list.end()) return false;
    removed = std::move(*pos);
    list.erase(pos);
    if (list.empty()) sessions_.erase(it);
    republish_locked();
  }
  record_data_queue_final_snapshot(id, removed->queues->snapshot());
  return true;
}

void RelayHub::evict_relay_node(const NodeId& node) {
  // Removes every session of the node at once, then has the UDP sidecar forget the node.
  SessionList removed;
  {
    std::lock_guard lock(sessions_mutex_);
    if (auto it = sessions_.find(node); it != sessions_.end()) {
      removed = std::move(it->second);
      sessions_.erase(it);
      republish_locked();
    }
  }
  for (auto& session : removed) {
    record_data_queue_final_snapshot(session->session_id, session->queues->snapshot());
    // Drops the registry's reference; the queue closes for producers unless a snapshot still holds
    // it.
    session.reset();
  }
  // The sidecar lock is taken only after sessions_mutex_ has been released.
  std::lock_guard lock(udp_sidecar_mutex_);
  if (udp_sidecar_) udp_sidecar_->forget_node(node);
}

bool RelayHub::has_relay_session(const NodeId& node) const {
  const auto snapshot = sessions_snapshot_.load();
  const auto it = snapshot->find(node);
  return it != snapshot->end() && !it->second.empty();
}

bool RelayHub::is_attached(const SessionId& id) const {
  std::lock_guard lock(sessions_mutex_);
  const auto it = sessions_.find(id.node_id);
  if (it == sessions_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const auto& s) { return s->session_id == id; });
}

bool RelayHub::with_current_sidecar(const SessionId& id, const std::function<void(udp_relay::UdpRelaySidecar&)>& f) {
  // f runs with both locks held, sessions_mutex_ taken first, so the session cannot detach while f
  // runs.
  std::lock_guard lock(sessions_mutex_);
  const auto it = sessions_.find(id.node_id);
  if (it == sessions_.end() ||
      std::none_of(it->second.begin(), it->second.end(), [&](const auto& s) { return s->session_id == id; })) {
    return false;
  }
  std::lock_guard sidecar_lock(udp_sidecar_mutex_);
  if (!udp_sidecar_) return false;
  f(*udp_sidecar_);
  return true;
}

void RelayHub::record_data_queue_final_snapshot(const SessionId& id, const DataQueueSnapshot& snapshot) {
  const Instant now = clock_->steady_now();
  {
    std::lock_guard lock(lifetime_mutex_);
    // Totals are kept per node and summed over all of that node's detached sessions.
    auto& entry = data_queue_lifetime_[id.node_id];
    entry.enqueued += snapshot.enqueued;
    entry.dropped_oldest += snapshot.dropped_oldest;
    entry.dropped_newest += snapshot.dropped_newest;
    entry.depth_max = std::max(entry.depth_max, snapshot.depth_max);
    entry.detached_sessions += 1;
    entry.last_updated = now;
  }
  log::debug(kRelayDataPathTarget, "relay session data queue final snapshot",
             {{"component", "relay_hub"},
              {"dst", node_id_short_hex(id.node_id)},
              {"session_seq", id.seq},
              {"capacity", snapshot.capacity},
              {"overflow_policy", overflow_policy_debug(snapshot.overflow_policy)},
              {"enqueued", snapshot.enqueued},
              {"dropped_oldest", snapshot.dropped_oldest},
              {"dropped_newest", snapshot.dropped_newest},
              {"depth_max", snapshot.depth_max}});
}

void RelayHub::set_udp_relay_sidecar(std::shared_ptr<udp_relay::UdpRelaySidecar> sidecar) {
  // Declared before the lock guard, so the old sidecar is destroyed after the lock is released.
  std::shared_ptr<udp_relay::UdpRelaySidecar> previous;
  std::lock_guard lock(udp_sidecar_mutex_);
  previous = std::exchange(udp_sidecar_, std::move(sidecar));
}

std::shared_ptr<udp_relay::UdpRelaySidecar> RelayHub::udp_relay_sidecar() const {
  std::lock_guard lock(udp_sidecar_mutex_);
  return udp_sidecar_;
}

std::size_t RelayHub::prune_idle_rate_limiters(Instant now) {
  std::lock_guard lock(rate_limiters_mutex_);
  return std::erase_if(rate_limiters_, [&](const auto& entry) {
    std::lock_guard limiter_lock(entry.second->mutex);
    const Instant last = entry.second->last_used;
    // A limiter is pruned after 300 seconds unused. The now >= last test keeps one whose last use
    // is later than `now`.
    return now >= last && std::chrono::duration_cast<std::chrono::seconds>(now - last) >= std::chrono::seconds(300);
  });
}

std::size_t RelayHub::prune_data_queue_lifetime(Instant now) {
  const auto snapshot = sessions_snapshot_.load();
  std::lock_guard lock(lifetime_mutex_);
  return std::erase_if(data_queue_lifetime_, [&](const auto& entry) {
    // Entries for nodes still attached, and entries never updated, are kept; the rest go after an
    // hour untouched.
    if (snapshot->contains(entry.first) || !entry.second.last_updated) return false;
    const Instant last = *entry.second.last_updated;
    return now >= last && std::chrono::duration_cast<std::chrono::seconds>(now - last) >= std::chrono::seconds(3600);
  });
}

RelayHubCounters RelayHub::counters() const {
  // Each counter is loaded separately, so the totals are not one consistent cut.
  return RelayHubCounters{sessions_total_.load(),    max_conns_rejected_.load(), enqueued_control_.load(),
                          enqueued_data_.load(),     no_session_.load(),         rate_limited_.load(),
                          queue_full_control_.load(), queue_full_data_.load()};
}

RelayHubStatus RelayHub::relay_hub_status() const {
  RelayHubStatus status;
  // Sessions come from the published snapshot, each with a snapshot of its own queue.
  const auto snapshot = sessions_snapshot_.load();
  for (const auto& [node, list] : *snapshot) {
    status.live_sessions += list.size();
    for (const auto& s : list) status.sessions.push_back({node, s->session_id.seq, s->queues->snapshot()});
  }
  status.counters = counters();
  {
    std::lock_guard lock(lifetime_mutex_);
    status.data_queue_lifetime = data_queue_lifetime_;
  }
  status.udp_sidecar = udp_relay_sidecar();
  return status;
}

}  // namespace trovane::mesh::relay
