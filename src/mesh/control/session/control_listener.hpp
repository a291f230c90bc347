#pragma once

// The control listener: one accept loop per listener, one task per accepted connection that sets
// the socket up, runs the TLS handshake with the control ALPN under a 30-second deadline and hands
// the stream to the control session. Before a node has proven its key a connection is cheap to
// open and costly to serve, so at most `max_handshakes` connections may be in their TLS or
// protocol handshake at once; the excess is closed at accept, counted and logged once per episode.
// The frame buffers of those connections share a cap as well: a connection whose frame would
// pass it is closed, counted and logged the same way.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "mesh/transport/preauth_budget.hpp"
#include "mesh/transport/refusal_episodes.hpp"
#include "mesh/transport/tls_transport.hpp"
#include "runtime/clock.hpp"
#include "runtime/shutdown_token.hpp"

namespace trovane::mesh::control::session {

inline constexpr std::chrono::milliseconds kAcceptRetryDelay{50};
inline constexpr std::chrono::seconds kHandshakeTimeout{30};
inline constexpr std::size_t kDefaultMaxHandshakes = 1024;
// What the frame buffers of all connections in their handshake may hold together. A buffer grows
// with the bytes its peer has sent, so honest handshakes (a few hundred bytes each) use little of
// it; without the cap, as many connections announcing 1 MiB bodies could hold a gigabyte.
inline constexpr std::size_t kMaxPreAuthBufferedBytes = 64 * 1024 * 1024;

// Counts the connections that are in their TLS or protocol handshake. A slot is held from accept
// until the protocol handshake ends (the session releases it); a full gate refuses new
// connections, and the refusals of one episode are logged once, with the recovery when a slot is
// granted again. The gate also holds the budget that the frame readers of these connections share.
class HandshakeGate : public std::enable_shared_from_this<HandshakeGate> {
 public:
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    ~Slot() { release(); }
    void release();
    bool held() const { return gate_ != nullptr; }
    // The budget of the gate's connections for the frame reader of this one; none for an empty slot.
    std::shared_ptr<transport::PreAuthBudget> buffer_budget() const;

   private:
    friend class HandshakeGate;
    explicit Slot(std::shared_ptr<HandshakeGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<HandshakeGate> gate_;
  };

  explicit HandshakeGate(std::size_t limit, std::size_t buffer_cap = kMaxPreAuthBufferedBytes)
      : limit_(limit), buffers_(std::make_shared<transport::PreAuthBudget>(buffer_cap)) {}

  // A slot, or an empty one when the gate is full (the caller then closes the connection).
  Slot try_enter();

  std::size_t in_handshake() const { return in_handshake_.load(); }
  std::uint64_t refused_total() const { return refusals_.total(); }
  std::size_t limit() const { return limit_; }
  // The frame buffers of the connections in their handshake: what they hold, and the refusals.
  const transport::PreAuthBudget& buffers() const { return *buffers_; }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> in_handshake_{0};
  transport::RefusalEpisodes refusals_;
  std::shared_ptr<transport::PreAuthBudget> buffers_;
};

// What runs a control session on a stream whose TLS handshake and ALPN check succeeded: the
// stream, the peer as text, the connection's start instant, and the handshake slot, which the
// session releases once its protocol handshake has ended.
using ControlSessionFn = std::function<boost::asio::awaitable<void>(
    std::unique_ptr<transport::TlsStream> stream, std::string peer, runtime::Clock::SteadyTime start,
    HandshakeGate::Slot slot)>;

// An accepted connection with its peer's address, or the failure of the accept (no socket then).
struct AcceptedConnection {
  boost::system::error_code error;
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint peer;
};

// One accept, which a cancellation on `cancel` ends. Tests put failing accepts in its place.
using AcceptFn = std::function<boost::asio::awaitable<AcceptedConnection>(boost::asio::cancellation_slot cancel)>;

// The control listener bound to `endpoint`. Its accept queue holds as many connections as the
// gate lets into their handshakes at once: a burst of nodes connecting together waits there to be
// accepted. Past a full queue the kernel drops handshakes: a node whose connection it had half set
// up believes it is connected, and once the kernel gives up on it (within seconds while the queue
// stays crowded) the node's next bytes are answered with a reset.
std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_control_listener(
    boost::asio::any_io_executor executor, const boost::asio::ip::tcp::endpoint& endpoint);

// Gives `listener` the options each control connection needs (keepalive, no-delay), which Linux
// copies to every socket the listener accepts, so that connections need no calls of their own:
// false when one of them failed (each connection then sets them, and reports its failure).
bool preset_connection_options(boost::asio::ip::tcp::acceptor& listener);

// Accept from a bound listener: close-on-exec sockets, the peer's address as accept reported it.
AcceptFn accept_from(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor);

struct ControlListener {
  AcceptFn accept;
  std::shared_ptr<boost::asio::ssl::context> tls;
  ControlSessionFn session;
  std::shared_ptr<runtime::Clock> clock;
  std::shared_ptr<HandshakeGate> gate;
  // The accepted sockets come with their options (see preset_connection_options).
  bool options_preset = false;
};

// Runs until `token` is cancelled, on a strand or a loop one thread runs (the token's cancellation
// ends a pending accept there). Connection tasks are started detached, each on a new strand of the
// loop's event loop, so that they run on all its threads; they outlive the loop.
boost::asio::awaitable<void> control_accept_loop(ControlListener listener, runtime::ShutdownToken token);

// The connection task: socket options (unless the listener preset them), TLS under the 30-second
// deadline, then the session. Runs on a strand or a loop one thread runs (the deadline cancels the
// handshake there). The connections of a listener share it.
boost::asio::awaitable<void> control_connection_task(boost::asio::ip::tcp::socket socket,
                                                     boost::asio::ip::tcp::endpoint peer,
                                                     std::shared_ptr<const ControlListener> listener,
                                                     HandshakeGate::Slot slot);

// The server side of the TLS handshake and the ALPN check on one stream; `cancel` ends the
// handshake (a deadline's slot).
boost::asio::awaitable<std::expected<void, wire::TlsTransportError>> control_tls_accept(
    transport::TlsStream& stream, boost::asio::cancellation_slot cancel);

}  // namespace trovane::mesh::control::session
