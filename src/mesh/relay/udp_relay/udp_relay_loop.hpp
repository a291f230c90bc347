#pragma once

// The UDP relay's receive loop: register datagrams start a registration, data datagrams from a
// bound address go to the destination's bound address (or to its TLS session when it has none),
// paced by the configured mode.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "mesh/relay/relay_hub.hpp"
#include "mesh/relay/udp_relay/udp_relay_sidecar.hpp"
#include "runtime/shutdown_token.hpp"

namespace trovane::mesh::relay::udp_relay {

// The pause after each forwarded datagram, by pacing mode: none (unlimited); 1 ms after every 8th
// (legacy); in bandwidth mode, once `burst_bytes` have gone out, the time they take at
// `target_bps`, with pauses adding up while traffic keeps coming.
class UdpRelayPacer {
 public:
  explicit UdpRelayPacer(const config::MeshRelayUdpSidecarPacingConfig& pacing) : pacing_(pacing) {}
  std::optional<std::chrono::nanoseconds> after_send(std::size_t datagram_len, Instant now);

 private:
  config::MeshRelayUdpSidecarPacingConfig pacing_;
  std::uint64_t legacy_count_ = 0;
  std::uint64_t accumulated_ = 0;
  std::optional<Instant> next_deadline_;
};

// Hands one packet to the destination's TLS session (the destination has no live UDP binding, or
// the UDP send failed).
void udp_relay_tcp_fallback(UdpRelaySidecar& sidecar, RelayHub& hub, const NodeId& source, const NodeId& destination,
                            std::span<const std::uint8_t> packet);

// Runs until the token is cancelled.
boost::asio::awaitable<void> relay_udp_receive_loop(std::shared_ptr<UdpRelaySidecar> sidecar, std::shared_ptr<RelayHub> hub,
                                                    runtime::ShutdownToken token, std::shared_ptr<runtime::Clock> clock);

}  // namespace trovane::mesh::relay::udp_relay
