#pragma once

// The relay's registry of attached sessions and its forwarding switch. Every admitted relay
// session attaches here and gets its outbound queues; readers hand each WireGuard frame to the
// hub, which picks the destination node's newest session, applies the source node's rate limits
// and queues the frame for that session's writer. Producers never wait: a frame that does not fit
// is dropped and counted.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commons/crypto/node_id.hpp"
#include "config/mesh_roles_config.hpp"
#include "mesh/relay/encoded_frame_queue.hpp"
#include "mesh/relay/relay_counters.hpp"
#include "mesh/relay/relay_frame.hpp"
#include "runtime/clock.hpp"
#include "runtime/snapshot.hpp"
#include "runtime/token_bucket.hpp"
#include "runtime/wait_queue.hpp"

namespace trovane::mesh::relay {

namespace udp_relay {
class UdpRelaySidecar;
}

using commons::crypto::NodeId;
using config::DataQueueOverflowPolicy;
using Instant = std::chrono::steady_clock::time_point;

// "DropOldest" / "DropNewest".
std::string_view overflow_policy_debug(DataQueueOverflowPolicy policy);

struct SessionId {
  NodeId node_id;
  std::uint64_t seq = 0;
  // SessionId { node_id: NodeId(1a2b3c4d…), seq: 7 }
  std::string debug() const;
  friend bool operator==(const SessionId&, const SessionId&) = default;
};

enum class RelayChannel : std::uint8_t { Control = 0, Data = 1 };
std::string_view relay_channel_name(RelayChannel channel);

// The channel a WireGuard message travels on: handshake initiation, response and cookie reply
// (first byte 1, 2, 3) are Control; everything else, an empty payload included, is Data.
RelayChannel classify_wireguard(std::span<const std::uint8_t> payload);
// "empty", "handshake_init", "handshake_response", "cookie_reply", "data", "data_or_unknown".
std::string_view wireguard_kind(std::span<const std::uint8_t> payload);

struct EnqueueOutcome {
  enum class Kind : std::uint8_t { Enqueued, NoSession, RateLimited, QueueFull };
  Kind kind = Kind::NoSession;
  RelayChannel channel = RelayChannel::Data;  // Enqueued, QueueFull, RateLimited
  SessionId target;                           // QueueFull
  // QueueFull on Control: the target's writer has ended, so the session can never drain again.
  // A merely full control queue leaves this false, and the target stays attached.
  bool target_gone = false;

  // Enqueued(Data), NoSession, RateLimited, QueueFull(Control, SessionId { … })
  std::string debug() const;
  friend bool operator==(const EnqueueOutcome&, const EnqueueOutcome&) = default;
};

struct DataQueueSnapshot {
  std::size_t capacity = 0;
  std::uint64_t enqueued = 0;
  std::uint64_t dropped_oldest = 0;
  std::uint64_t dropped_newest = 0;
  std::size_t depth_max = 0;
  DataQueueOverflowPolicy overflow_policy = DataQueueOverflowPolicy::DropOldest;
};

struct DataQueueLifetimeStats {
  std::uint64_t enqueued = 0;
  std::uint64_t dropped_oldest = 0;
  std::uint64_t dropped_newest = 0;
  std::size_t depth_max = 0;
  std::uint64_t detached_sessions = 0;
  std::optional<Instant> last_updated;
};

enum class RelayHubError : std::uint8_t { MaxConnsPerNodeReached };
std::string_view relay_hub_error_name(RelayHubError error);

// A session's outbound queues: the control queue (64 frames; handshake traffic, never behind
// data) and the data queue (its capacity and overflow policy from the hub). Both sit under one
// mutex with one wake-up, so the session's writer, their only consumer, waits on a single
// signal. The queues close for the writer when the hub lets go of the session; they close for
// producers when the writer ends.
class RelayDataQueue {
 public:
  static constexpr std::size_t kControlCapacity = 64;

  RelayDataQueue(std::size_t capacity, DataQueueOverflowPolicy policy);

  enum class Push : std::uint8_t { Queued, DroppedOldest, DroppedNewest, Full, ConsumerGone };
  Push push_control(RelayFrame frame);
  // Data frames are queued as the bytes they are sent as; the payload is copied in.
  Push push_data(const RelayFrame& frame);
  // A WireGuard frame from `source`.
  Push push_data(const commons::crypto::Bytes32& source, std::span<const std::uint8_t> payload);
  // WireGuard frames from `source`, queued one after the other as push_data would queue each, under
  // one lock; `results` (as many as `payloads`) gets what became of each.
  void push_data(const commons::crypto::Bytes32& source, std::span<const std::span<const std::uint8_t>> payloads,
                 std::span<Push> results);

  // Consumer side.
  std::optional<RelayFrame> try_pop_control();
  std::optional<RelayFrame> try_pop_data();
  // Takes the oldest data frames off the queue under one lock, in order, and leaves their bytes
  // where they are until finish_data_batch(): at most `max_frames`, none after the frame that
  // brings their wire size to `max_wire_bytes`, and none at all while a control frame waits (those
  // go first). Frames that lie apart in the queue's memory go with the next batch. The frames
  // taken (none: `bytes` is empty).
  using DataBatch = EncodedFrameQueue::Run;
  DataBatch take_data_batch(std::size_t max_frames, std::size_t max_wire_bytes);
  // The bytes of the last batch taken have been written (or given up): they may be reused.
  void finish_data_batch();
  // Frees the data queue's memory while no frame waits and no batch is out: an idle session holds
  // none.
  void release_idle_memory();
  // Bytes of memory the data queue holds.
  std::size_t data_memory_bytes() const;
  // A frame of either kind waits.
  bool ready() const;
  // Completes when a frame waits or the producers are gone; throws operation_aborted when the
  // wait is cancelled (task abort).
  boost::asio::awaitable<void> wait_ready();
  // Producers gone and nothing left to take.
  bool finished() const;
  // The writer ended: producers find the queues closed from now on, and what waits is dropped.
  void close_consumer();

  // The hub's side: its session reference went away.
  void close_producers();

  DataQueueSnapshot snapshot() const;
  std::size_t capacity() const { return capacity_; }
  DataQueueOverflowPolicy overflow_policy() const { return policy_; }

 private:
  void push_data_as(RelayFrameKind kind, const commons::crypto::Bytes32& node_id, std::uint16_t flags,
                    std::span<const std::span<const std::uint8_t>> payloads, std::span<Push> results);

  // Slots are made as frames queue up, up to `limit`: an idle session holds none.
  struct Ring {
    explicit Ring(std::size_t limit) : limit(limit) {}
    std::vector<RelayFrame> slots;
    std::size_t head = 0;
    std::size_t size = 0;
    std::size_t limit;
    bool full() const { return size == limit; }
    void push(RelayFrame frame);
    RelayFrame pop();
  };

  mutable runtime::WaitQueue wq_;
  Ring control_;
  EncodedFrameQueue data_;
  bool producers_ = true;
  bool consumer_ = true;
  const std::size_t capacity_;
  const DataQueueOverflowPolicy policy_;
  std::atomic<std::uint64_t> enqueued_{0};
  std::atomic<std::uint64_t> dropped_oldest_{0};
  std::atomic<std::uint64_t> dropped_newest_{0};
  std::atomic<std::size_t> depth_max_{0};
};

struct RelayHubSettings {
  std::uint32_t max_conns_per_node = 16;
  std::uint32_t data_queue_capacity = 256;
  DataQueueOverflowPolicy data_queue_overflow_policy = DataQueueOverflowPolicy::DropOldest;
  // Data frames (and UDP relay datagrams) per source node: bucket capacity and refill per second.
  std::uint32_t per_node_rate_per_sec = 5000;
  // Handshake-class frames per source node, in a bucket of their own: room for a node that
  // re-keys with every peer of a large mesh at once, but not for a flood.
  std::uint32_t control_burst = 4096;
  std::uint32_t control_rate_per_sec = 2000;
};

struct RelaySessionStatus {
  NodeId node;
  std::uint64_t seq = 0;
  DataQueueSnapshot data_queue;
};

struct RelayHubStatus {
  std::size_t live_sessions = 0;
  RelayHubCounters counters;
  std::vector<RelaySessionStatus> sessions;
  std::unordered_map<NodeId, DataQueueLifetimeStats> data_queue_lifetime;
  std::shared_ptr<udp_relay::UdpRelaySidecar> udp_sidecar;
};

struct RelayAttachment {
  SessionId session_id;
  std::shared_ptr<RelayDataQueue> queues;
};

class RelayHub {
  struct Limiter;

 public:
  // The UDP tokens of one source node at one instant (the UDP relay's receive batch): its limiter
  // is looked up once for the batch, as the TLS path does for the frames of one read, and every
  // datagram still takes its own token.
  class UdpTokens {
   public:
    // One more datagram; false when the bucket is empty.
    bool take();

   private:
    friend class RelayHub;
    UdpTokens(std::shared_ptr<Limiter> limiter, Instant now) : limiter_(std::move(limiter)), now_(now) {}
    std::shared_ptr<Limiter> limiter_;
    Instant now_;
  };

  RelayHub(RelayHubSettings settings, std::shared_ptr<runtime::Clock> clock);
  RelayHub(const RelayHub&) = delete;
  RelayHub& operator=(const RelayHub&) = delete;

  std::expected<RelayAttachment, RelayHubError> attach_relay_session(const NodeId& node);
  // The payload is copied into the destination's queue; the caller keeps it.
  EnqueueOutcome enqueue_relay_frame(std::span<const std::uint8_t> payload, const NodeId& source,
                                     const NodeId& destination);
  // Forwards the WireGuard frames of `source` in order, as enqueue_relay_frame would one after the
  // other, with the registry, the clock and the source's limits consulted once for them all: each
  // frame's node_id names its destination, its payload is copied once, into the destination's
  // queue, and `outcomes` (as many as `frames`) gets the outcome of each.
  void enqueue_relay_frames(const NodeId& source, std::span<const RelayFrameView> frames, std::span<EnqueueOutcome> outcomes);
  // The same for decoded frames; their payloads are consumed.
  void enqueue_relay_frames(const NodeId& source, std::span<RelayFrame> frames, std::span<EnqueueOutcome> outcomes);
  bool detach_relay_session(const SessionId& id);
  // Removes every session of the node and its UDP relay binding (eviction of a disabled or
  // removed node). Never takes a lock of the control hub.
  void evict_relay_node(const NodeId& node);
  bool has_relay_session(const NodeId& node) const;
  // Whether `id` is still attached.
  bool is_attached(const SessionId& id) const;
  // Runs `f` on the UDP relay sidecar while `id` is attached and a sidecar is set, holding the
  // registry lock and then the sidecar slot's lock (a UDP relay registration binds only for a
  // current session); false, without calling `f`, when either is missing.
  bool with_current_sidecar(const SessionId& id, const std::function<void(udp_relay::UdpRelaySidecar&)>& f);

  void record_data_queue_final_snapshot(const SessionId& id, const DataQueueSnapshot& snapshot);

  UdpTokens udp_tokens(const NodeId& source, Instant now);

  void set_udp_relay_sidecar(std::shared_ptr<udp_relay::UdpRelaySidecar> sidecar);
  std::shared_ptr<udp_relay::UdpRelaySidecar> udp_relay_sidecar() const;

  std::size_t prune_idle_rate_limiters(Instant now);
  std::size_t prune_data_queue_lifetime(Instant now);

  RelayHubStatus relay_hub_status() const;
  RelayHubCounters counters() const;
  const runtime::Clock& clock() const { return *clock_; }

 private:
  struct RelaySession;
  using SessionList = std::vector<std::shared_ptr<const RelaySession>>;
  using SessionMap = std::unordered_map<NodeId, SessionList>;
  struct Limiter {
    Limiter(const RelayHubSettings& settings, Instant now);
    std::mutex mutex;
    runtime::TokenBucket data;
    runtime::TokenBucket control;
    runtime::TokenBucket udp;
    Instant last_used;
  };
  // The source's limiter, made on first use.
  std::shared_ptr<Limiter> limiter_for(const NodeId& source, Instant now);
  void republish_locked();

  const RelayHubSettings settings_;
  const std::shared_ptr<runtime::Clock> clock_;
  runtime::Snapshot<SessionMap> sessions_snapshot_;
  mutable std::mutex sessions_mutex_;
  SessionMap sessions_;
  std::mutex rate_limiters_mutex_;
  std::unordered_map<NodeId, std::shared_ptr<Limiter>> rate_limiters_;
  std::atomic<std::uint64_t> next_session_seq_{1};
  std::atomic<std::uint64_t> sessions_total_{0};
  std::atomic<std::uint64_t> max_conns_rejected_{0};
  std::atomic<std::uint64_t> enqueued_control_{0};
  std::atomic<std::uint64_t> enqueued_data_{0};
  std::atomic<std::uint64_t> no_session_{0};
  std::atomic<std::uint64_t> rate_limited_{0};
  std::atomic<std::uint64_t> queue_full_control_{0};
  std::atomic<std::uint64_t> queue_full_data_{0};
  mutable std::mutex lifetime_mutex_;
  std::unordered_map<NodeId, DataQueueLifetimeStats> data_queue_lifetime_;
  mutable std::mutex udp_sidecar_mutex_;
  std::shared_ptr<udp_relay::UdpRelaySidecar> udp_sidecar_;
};

// The hub's settings from the relay configuration: zero limits count as one.
RelayHubSettings relay_hub_settings(const config::MeshRelayConfig& relay);

}  // namespace trovane::mesh::relay
