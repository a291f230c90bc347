/*
 * Builds a loopback control role for session tests. It wires a control server over the store
 * fixture, with a fixed identity seed, two static join tokens, a /24 address pool and one relay
 * endpoint, and puts a hub and a TLS listener on a system-chosen port over it. start() runs the
 * accept loop and wraps each session so a shared counter tracks its live coroutine. The destructor
 * cancels the token, joins any event loop, and if started waits for the accept loop to stop and
 * that counter to reach zero. connect and joined report failures to the running test rather than
 * throwing.
 */
#include "mesh/control/session/control_session_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <stdexcept>

#include "commons/crypto/hex.hpp"
#include "mesh/control/hub_event_loop.hpp"
#include "mesh/identity/node_identity.hpp"
#include "mesh/transport/tls_transport.hpp"
#include "mesh/wire/constants.hpp"
#include "mesh/wire/signing.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
#include "support/poll.hpp"
#include "support/test_certificate.hpp"

namespace trovane::mesh::control::session::testing {

namespace asio = boost::asio;
using wire::ControlError;

namespace {

// Counts one session as running for as long as it lives.
class RunningSession {
 public:
  // The count rises when the wrapper is built in `counting`, before the session coroutine is first
  // resumed.
  explicit RunningSession(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) { ++*count_; }
  // The defaulted move empties the source's pointer, so only the instance that ends up in the
  // coroutine frame decrements; the null check in the destructor skips moved-from ones.
  RunningSession(RunningSession&& other) noexcept = default;
  RunningSession& operator=(RunningSession&&) = delete;
  ~RunningSession() {
    if (count_) --*count_;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// Coroutine parameters live in the coroutine frame, so `running` is destroyed, and the count
// drops, only when the frame goes, whether the session completed or was destroyed unresumed.
asio::awaitable<void> counted(asio::awaitable<void> session, [[maybe_unused]] RunningSession running) {
  co_await std::move(session);
}

// `session`, each run counted in `running` until its coroutine is gone.
ControlSessionFn counting(ControlSessionFn session, std::shared_ptr<std::atomic<std::size_t>> running) {
  return [session = std::move(session), running = std::move(running)](
             std::unique_ptr<transport::TlsStream> stream, std::string peer, runtime::Clock::SteadyTime start,
             HandshakeGate::Slot slot) {
    // Counted before `session` is called: if that call throws, `counted_as` is destroyed here and
    // the count returns to its earlier value.
    RunningSession counted_as(running);
    auto run = session(std::move(stream), std::move(peer), start, std::move(slot));
    return counted(std::move(run), std::move(counted_as));
  };
}

}  // namespace

SessionTicketHooks::IssueFn test_ticket_issuer() {
  return [](const control::ControlServer& server, const control::NodeId& node,
            std::uint64_t now) -> std::expected<std::optional<wire::RelayTicket>, ControlError> {
    // A failed lookup, an absent record and an inactive node all refuse with NodeDisabled.
    auto record = server.store->get_node(node);
    if (!record || !*record || !(*record)->active()) return std::unexpected(ControlError(ControlError::Kind::NodeDisabled));
    auto epochs = server.store->read_epochs();
    // A store error reading the epochs surfaces as a closed transport, not as a refusal of the
    // node.
    if (!epochs) return std::unexpected(ControlError::transport_closed("store error"));
    wire::RelayTicket ticket;
    ticket.node_id = node;
    // A truthy result from the decode is taken as failure and refuses with InvalidPublicKey.
    if (commons::crypto::hex_decode_into((*record)->wireguard_public_key, ticket.wireguard_public_key)) {
      return std::unexpected(ControlError(ControlError::Kind::InvalidPublicKey));
    }
    ticket.relay_id = "relay-1";
    // For example, now = 1000 gives an expiry of 1600.
    ticket.expires_at_unix_seconds = static_cast<std::int64_t>(now + 600);
    ticket.peer_map_epoch = epochs->last_peer_map_epoch;
    // Signed only after every field is set.
    wire::sign_relay_ticket(ticket, server.identity->signing_key());
    return ticket;
  };
}

SessionWorld::SessionWorld(SessionTicketHooks hooks_in, std::size_t worker_threads)
    : hooks(std::move(hooks_in)), rt(worker_threads, 4) {
  pushers = std::make_shared<control::SharedPushers>(clock->steady_now());
  store::StaticJoinTokenMap tokens;
  tokens[store::hash_join_token("open")] = {{}, {}, true, 0};
  tokens[store::hash_join_token("gw")] = {{"edge", "gateway"}, {}, true, 0};
  server = std::make_shared<control::ControlServer>();
  server->mesh_domain = "mesh.test";
  wire::Bytes32 seed;
  seed.fill(0xc0);
  server->identity = std::make_shared<identity::NodeIdentity>(seed);
  // The no-op deleter leaves ownership with the `store` fixture, which is declared before `server`
  // and so outlives it.
  server->store = std::shared_ptr<store::ControlStore>(&store.store(), [](store::ControlStore*) {});
  server->static_join_tokens = std::make_shared<const store::StaticJoinTokenMap>(tokens);
  server->address_pool = store::Ipv4Network{10u << 24, 24};
  server->relay_endpoints = {{"relay-1", "198.51.100.1:443"}};
  server->shared_pushers = pushers;
  server->clock = clock;
  hub = control::new_control_hub(server, std::make_shared<runtime::AsyncMutex>(), pushers);
  tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  trovane::testing::use_test_certificate(*tls);
  transport::select_alpn(*tls, wire::kControlAlpn);
  // Bound and set up as the server's own listener is.
  auto bound = bind_control_listener(rt.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // A constructor has no error return, so a bind failure aborts the test by exception.
  if (!bound) throw std::runtime_error("control listener: " + bound.error().message());
  // Read from the bound socket before it is moved into the acceptor.
  options_preset_ = preset_connection_options(*bound);
  acceptor = std::make_shared<asio::ip::tcp::acceptor>(std::move(*bound));
}

SessionWorld::~SessionWorld() {
  // Cancelling first lets both the event loop and the accept loop leave their waits.
  token.cancel();
  if (event_loop_.valid()) rt.block_on(event_loop_.join());
  // Without start() no accept loop ran and no session was counted, so there is nothing more to
  // wait for.
  if (!started_) return;
  trovane::testing::wait_for([&] { return stopped.load(); });
  // No event loop drains the hub's events here: the queue goes as at shutdown, so that no session
  // ending now waits for room in it.
  (void)hub->events().take_receiver();
  // The nodes have gone, and their sessions end on their own; the runtime stops only once they
  // have. A session waiting on its queues is held by those queues, not by the event loop: stopping
  // the loop under it would neither resume nor destroy it, and it would stay behind with its stream.
  trovane::testing::wait_for([&] { return sessions_running_->load() == 0; });
}

void SessionWorld::start() {
  // Set before the spawn so the destructor always waits for `stopped` once a loop may be running.
  started_ = true;
  ControlSessionContext context{server, hub, hooks, kHandshakeTimeout};
  // `counting` wraps the session function so every accepted session is tracked in
  // `sessions_running_` until its coroutine is gone.
  ControlListener listener{accept_from(acceptor), tls, counting(control_session_fn(context), sessions_running_), clock,
                           gate, options_preset_};
  // On a strand, as the server runs it: the token's cancellation ends a pending accept there.
  asio::co_spawn(runtime::new_strand(rt.executor()), control_accept_loop(std::move(listener), token),
                 [this](std::exception_ptr) { stopped = true; });
}

// The handle is kept so the destructor can join the loop after cancelling the token.
void SessionWorld::start_event_loop() { event_loop_ = control::spawn_event_loop(rt.executor(), hub, token); }

trovane::testing::ControlTestNodeOptions SessionWorld::options(std::string name, std::uint8_t seed,
                                                               std::vector<std::string> capabilities,
                                                               std::vector<std::string> roles) const {
  trovane::testing::ControlTestNodeOptions o;
  // The acceptor was bound to port 0, so the real port is only known from its local endpoint.
  o.port = acceptor->local_endpoint().port();
  o.node_name = std::move(name);
  o.key_seed = seed;
  o.capabilities = std::move(capabilities);
  o.roles = std::move(roles);
  return o;
}

std::unique_ptr<trovane::testing::ControlTestNode> SessionWorld::connect(trovane::testing::ControlTestNodeOptions o) {
  auto node = trovane::testing::ControlTestNode::connect(std::move(o));
  if (!node) {
    // ADD_FAILURE does not abort the test; callers check for the returned nullptr.
    ADD_FAILURE() << node.error();
    return nullptr;
  }
  return std::move(*node);
}

std::unique_ptr<trovane::testing::ControlTestNode> SessionWorld::joined(trovane::testing::ControlTestNodeOptions o,
                                                                        std::string join_token,
                                                                        std::vector<std::string> routes) {
  auto node = connect(std::move(o));
  if (!node) return nullptr;
  // The hello exchange must come before join; either step failing yields nullptr after recording
  // the failure.
  if (auto challenge = node->hello(); !challenge) {
    ADD_FAILURE() << "hello: " << challenge.error().message();
    return nullptr;
  }
  if (auto result = node->join(std::move(join_token), std::move(routes)); !result) {
    ADD_FAILURE() << "join: " << result.error().message();
    return nullptr;
  }
  return node;
}

runtime::Receiver<control::HubEvent> SessionWorld::take_events() {
  // Taking the receiver leaves the hub's events for the test to read, since no event loop can then
  // drain them.
  std::optional<runtime::Receiver<control::HubEvent>> rx = hub->events().take_receiver();
  return std::move(*rx);
}

}  // namespace trovane::mesh::control::session::testing
