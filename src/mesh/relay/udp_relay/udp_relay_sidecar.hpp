#pragma once

// The UDP relay's shared state: pending registrations (nonce → the UDP address that sent it),
// bindings (node → its registered UDP address and the TLS session that registered it), the
// reverse address map, the counters and the pacing settings. The receive loop, the relay hub and
// the session readers work on it from their own tasks; three mutexes guard it, taken in the
// order binding, then address, and the pending-registration mutex never together with them.

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/mesh_config.hpp"
#include "mesh/relay/relay_frame.hpp"
#include "mesh/relay/relay_hub.hpp"

namespace trovane::mesh::relay::udp_relay {

using Endpoint = boost::asio::ip::udp::endpoint;

inline constexpr std::size_t kReceiveBuffer = 2112;
inline constexpr auto kPendingLifetime = std::chrono::seconds(10);
inline constexpr auto kBindingIdleLimit = std::chrono::seconds(120);
inline constexpr auto kReceiveRetryDelay = std::chrono::milliseconds(250);
inline constexpr std::uint64_t kLegacyBurstFrames = 8;
inline constexpr auto kLegacySleep = std::chrono::milliseconds(1);

struct UdpRelayBinding {
  Endpoint addr;
  SessionId session;
  Instant last_seen;
};

struct UdpRelayPacingStats {
  std::atomic<std::uint64_t> sent_datagrams{0};
  std::atomic<std::uint64_t> sent_bytes{0};
  std::atomic<std::uint64_t> sleep_count{0};
  std::atomic<std::uint64_t> sleep_requested_us{0};
  std::atomic<std::uint64_t> sleep_elapsed_us{0};
  std::atomic<std::uint64_t> sleep_elapsed_max_us{0};
};

struct UdpRelayStats {
  Endpoint listen_addr;
  std::shared_ptr<UdpRelayPacingStats> pacing = std::make_shared<UdpRelayPacingStats>();
  std::atomic<std::uint64_t> register_probe_rx{0};
  std::atomic<std::uint64_t> register_bound{0};
  std::atomic<std::uint64_t> register_bind_miss{0};
  std::atomic<std::uint64_t> register_ack_sent{0};
  std::atomic<std::uint64_t> register_ack_send_errors{0};
  std::atomic<std::uint64_t> session_invalidated_peers{0};
  std::atomic<std::uint64_t> data_rx{0};
  std::atomic<std::uint64_t> data_rx_bytes{0};
  std::atomic<std::uint64_t> data_tx{0};
  std::atomic<std::uint64_t> data_tx_bytes{0};
  std::atomic<std::uint64_t> source_unknown{0};
  std::atomic<std::uint64_t> destination_unknown{0};
  std::atomic<std::uint64_t> data_fallback_tcp_enqueued{0};
  std::atomic<std::uint64_t> data_fallback_tcp_enqueued_bytes{0};
  std::atomic<std::uint64_t> data_fallback_tcp_dropped{0};
  std::atomic<std::uint64_t> send_errors{0};
  std::atomic<std::uint64_t> decode_errors{0};
  std::atomic<std::uint64_t> expired_peers{0};
  // Data datagrams dropped by their source node's rate limit.
  std::atomic<std::uint64_t> rate_limited{0};
};

// Adds with saturation at the largest value instead of wrapping.
void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t n);

class UdpRelaySidecar {
 public:
  UdpRelaySidecar(boost::asio::ip::udp::socket socket, config::MeshRelayUdpSidecarPacingConfig pacing);

  boost::asio::ip::udp::socket& socket() { return socket_; }
  const config::MeshRelayUdpSidecarPacingConfig& pacing() const { return pacing_; }
  UdpRelayStats& stats() { return stats_; }
  const UdpRelayStats& stats() const { return stats_; }

  // A register datagram from `source`: refreshes the binding of the address when it is the
  // bound node's own, drops a stale address entry otherwise, and records the nonce.
  void note_register(const UdpRelayNonce& nonce, const Endpoint& source, Instant now);

  // The node bound to `source` while its binding is live (refreshing it), else nothing; stale
  // entries found on the way are removed.
  std::optional<NodeId> check_source(const Endpoint& source, Instant now);
  // The live binding address of `destination`, if any (its last_seen is not touched).
  std::optional<Endpoint> check_destination(const NodeId& destination, Instant now);

  // The TLS half of a registration for `node` through `session`: takes the pending registration
  // of the nonce (those older than 10 s dropped first) and binds the node to its address. Nothing
  // when no pending registration matches, or when another node holds a live binding of that
  // address (a registration never takes a live address away from another node).
  std::optional<Endpoint> complete_registration(const NodeId& node, const SessionId& session,
                                                const UdpRelayNonce& nonce, Instant now);

  // Drops the node's binding and every address entry naming it; true when a binding was removed.
  bool forget_node(const NodeId& node);
  // Drops the node's binding only if `session` made it (a newer session's binding stays).
  void forget_session_binding(const SessionId& session);

  // Sends one datagram at once without waiting (the register ack of a session reader; the socket
  // is the receive loop's, so other tasks only ever send on it this way). Fails with the OS error,
  // also when the socket buffer is full.
  boost::system::error_code send_now(std::span<const std::uint8_t> datagram, const Endpoint& to);

  // Changes whenever a binding or an address entry is made or dropped, and never when a binding is
  // only refreshed: while it stays the same, check_source and check_destination at one instant
  // answer as they did before, so that the receive loop can keep their answers for a batch.
  std::uint64_t bindings_version() const { return bindings_version_.load(std::memory_order_acquire); }

  std::size_t pending_count() const;
  std::optional<UdpRelayBinding> binding(const NodeId& node) const;
  // Every binding, for status documents.
  std::vector<std::pair<NodeId, UdpRelayBinding>> bindings() const;

 private:
  void prune_pending_locked(Instant now);
  // Called with the binding and address mutexes held, after a change to either map.
  void bindings_changed_locked() { bindings_version_.fetch_add(1, std::memory_order_acq_rel); }

  boost::asio::ip::udp::socket socket_;
  const config::MeshRelayUdpSidecarPacingConfig pacing_;
  UdpRelayStats stats_;
  mutable std::mutex pending_mutex_;
  std::map<UdpRelayNonce, std::pair<Endpoint, Instant>> pending_;
  mutable std::mutex binding_mutex_;
  std::unordered_map<NodeId, UdpRelayBinding> bindings_;
  mutable std::mutex address_mutex_;
  std::map<Endpoint, NodeId> addresses_;
  std::atomic<std::uint64_t> bindings_version_{0};
};

}  // namespace trovane::mesh::relay::udp_relay
