#pragma once

// Admission of a relay connection after its TLS handshake: the node's capability hello, the ticket
// checks, the relay's answer, the hub attach, a second membership check, the reset of the node's
// UDP relay binding and the start of the session's reader and writer tasks.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/crypto/bytes.hpp"
#include "mesh/relay/relay_hub.hpp"
#include "mesh/relay/session_stats.hpp"
#include "mesh/relay/tls_transport.hpp"
#include "runtime/shutdown_token.hpp"
#include "runtime/task.hpp"

namespace trovane::mesh::relay {

namespace udp_relay {
class UdpRelaySidecar;
}

inline constexpr auto kRelayAdmissionTimeout = std::chrono::seconds(30);

// Whether a node may use the relay. Never fails: an answer that cannot be had is "no".
class RelayMembership {
 public:
  virtual ~RelayMembership() = default;
  virtual bool is_active_node(const NodeId& node) = 0;
};

struct RelayAdmissionSettings {
  std::string relay_id;
  std::vector<std::uint8_t> supported_envelope_versions{1};
  commons::crypto::Bytes32 control_public_key{};
  std::int64_t ticket_skew_secs = 60;
  std::uint64_t min_peer_map_epoch = 0;
  std::shared_ptr<RelayMembership> membership;
};

// What one receive of a relay stream may take at most (records of several reads). A busy stream
// holds this much while it reads (none once its reader waits); 128 KiB halves the receives of a
// stream that always has bytes waiting against 64 KiB, and with them the kernel's work per receive
// (the call, and the window update it sends back).
inline constexpr std::size_t kRelayReadAheadBytes = 128 * 1024;

// The stream of an admitted session, shared by its reader and writer tasks and the connection
// task; it lives as long as the last of them.
struct RelaySessionIo {
  explicit RelaySessionIo(std::unique_ptr<transport::TlsStream> s) : stream(std::move(s)), reader(*stream, RelayDirection::EdgeToRelay) {}
  std::unique_ptr<transport::TlsStream> stream;
  RelayFrameReader reader;
};

// A session task and how its body ended: `ended` is set as the body ends, however it ends
// (before the task itself counts as finished), `reason` only when it returned one.
struct RelaySessionTaskResult {
  struct Outcome {
    // Set on the tasks' strand, read on the connection task's.
    std::atomic<bool> ended = false;
    std::optional<RelaySessionEndReason> reason;
  };
  runtime::TaskHandle task;
  std::shared_ptr<Outcome> outcome;
};

struct AdmittedRelaySession {
  NodeId node;
  SessionId session_id;
  std::int64_t deadline_unix = 0;  // the ticket's expiry plus the skew
  std::shared_ptr<RelaySessionIo> io;
  RelaySessionTaskResult reader;
  RelaySessionTaskResult writer;
  // Cancelled when the reader or the writer ends (and with the token it was made from).
  runtime::ShutdownToken task_ended;
};

struct RelayAdmissionContext {
  std::shared_ptr<RelayHub> hub;
  std::shared_ptr<const RelayAdmissionSettings> settings;
  std::shared_ptr<udp_relay::UdpRelaySidecar> sidecar;  // absent without a UDP relay
  std::shared_ptr<runtime::Clock> clock;
};

// Runs admission on `io` (the TLS handshake done); nothing when the connection was refused, after
// logging why (the caller drops the connection). The hello and the answer are bounded by 30
// seconds; the reader and writer tasks start on a strand of their own, beside the caller's (they
// share the stream, which must never be used from two threads at once: the caller leaves it to
// them from then on), and the end of either cancels `task_ended`.
boost::asio::awaitable<std::optional<AdmittedRelaySession>> admit_relay_session(std::shared_ptr<RelaySessionIo> io,
                                                                                const std::string& peer,
                                                                                const RelayAdmissionContext& ctx,
                                                                                runtime::ShutdownToken task_ended);

// Writes the capability answer as one relay frame.
boost::asio::awaitable<std::expected<void, RelayTransportError>> send_capability_ack(transport::TlsStream& stream,
                                                                                   std::optional<std::uint8_t> version,
                                                                                   std::optional<std::string> code);

}  // namespace trovane::mesh::relay
