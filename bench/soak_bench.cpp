// Memory of a loaded server over a long run: the real `trovane start`, bootstrapped by `trovane
// mesh init-server` in a state directory of its own and moved onto loopback ports, under a steady
// load driven from a process of its own (this program again, with --drive, at a lower priority):
//   - 200 live control sessions, each heartbeating every 15 s and reading everything it is sent;
//   - 20 relay pairs among them exchanging WireGuard frames over TLS relay sessions, 5 of them over
//     the UDP relay too; every node opens a fresh relay session (and UDP registration) with each
//     ticket its control session delivers, as the 480-second renewals come;
//   - the Admin API polled: the admin status, the mesh status and the node listing every 5 s,
//     `trovane mesh nodes --json` every 10 s, and 3 live-metrics streams, each reopened every 60 s;
//   - churn every 4 to 5 s, in turn: a join with a freshly issued one-shot join code, a drop (the
//     connection reset), a resume of the dropped node, a disable and a remove of the oldest churn
//     node through the Admin API.
// Every 30 s the server's RSS, private memory (Private_Clean + Private_Dirty of smaps_rollup),
// anonymous memory (the heap; the rest of RSS is file-backed), open descriptors and threads are
// sampled and printed; at the end the least-squares slope of each after the warm-up, the load's
// counters and the server's warnings and errors by message. Private memory counts the pages of the
// executable as well, which turn private or shared as other processes map the same file: the
// anonymous figure is the one to read for the heap.
//
//   build/bench/soak_bench [minutes] [warm-up minutes]
//   (default 60 minutes and a 3-minute warm-up; TROVANE_SOAK_MINUTES sets the length when no
//   argument is given, so that scripts/bench.sh can run it shorter; TROVANE_SOAK_CHURN_MS the churn
//   period, default 4500 ms with half a second either way; TROVANE_BENCH_SERVER=<path> runs that
//   trovane executable as the server; TROVANE_SOAK_KEEP=1 keeps the state directory and the
//   server's log.) Loopback only; the run stops by itself.

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "admin/client/admin_client.hpp"
#include "commons/crypto/ed25519.hpp"
#include "commons/crypto/node_id.hpp"
#include "commons/crypto/secure.hpp"
#include "mesh/identity/join_code.hpp"
#include "mesh/relay/relay_frame.hpp"
#include "mesh/transport/tls_transport.hpp"
#include "mesh/wire/constants.hpp"
#include "mesh/wire/frame.hpp"
#include "support/binary.hpp"
#include "support/file_contents.hpp"
#include "support/relay_test_node.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;
namespace wire = trovane::mesh::wire;
namespace relay = trovane::mesh::relay;
namespace admin_client = trovane::admin::client;
using namespace boost::asio::experimental::awaitable_operators;
using trovane::mesh::transport::TlsStream;
using SteadyClock = std::chrono::steady_clock;

constexpr int kSteadyNodes = 200;  // live control sessions, the relay pairs' nodes among them
constexpr int kRelayPairs = 20;
constexpr int kUdpPairs = 5;
constexpr auto kHeartbeatPeriod = std::chrono::seconds(15);
constexpr auto kRelayFramePeriod = std::chrono::milliseconds(200);
constexpr auto kAdminPollPeriod = std::chrono::seconds(5);
constexpr auto kCliPollPeriod = std::chrono::seconds(10);
constexpr int kMetricsStreams = 3;
constexpr auto kMetricsStreamLife = std::chrono::seconds(60);
constexpr auto kSamplePeriod = std::chrono::seconds(30);
constexpr auto kStepDeadline = std::chrono::seconds(15);  // any one network step of the load

// ---- processes and files ---------------------------------------------------------------------

// Starts `argv` with its standard output and error to `out_fd`; `nice` lowers its priority.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int nice = 0) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (out_fd >= 0) {
      ::dup2(out_fd, 1);
      ::dup2(out_fd, 2);
    }
    if (nice != 0) ::setpriority(PRIO_PROCESS, 0, nice);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status of `pid` once it ends within `limit`; killed after it.
int reap(pid_t pid, std::chrono::seconds limit) {
  const auto until = SteadyClock::now() + limit;
  int status = 0;
  while (SteadyClock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return status;
}

// A loopback TCP port that was free a moment ago and whose next port is free for UDP as well (the
// relay's UDP side listens there).
std::uint16_t free_port_pair() {
  asio::io_context io;
  for (;;) {
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = a.local_endpoint().port();
    if (port == 65535) continue;
    boost::system::error_code error;
    asio::ip::udp::socket u(io);
    u.open(asio::ip::udp::v4());
    u.bind({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port + 1)}, error);
    if (!error) return port;
  }
}

// ---- samples of the server -------------------------------------------------------------------

struct Sample {
  double minutes = 0;
  long rss_kib = 0;
  long private_kib = 0;  // Private_Clean + Private_Dirty
  long anon_kib = 0;     // the anonymous share of the resident memory
  long fds = 0;
  long threads = 0;
};

// The value of `field` in a /proc file of "Name:   value ..." lines, -1 when absent.
long proc_field(const fs::path& file, std::string_view field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

Sample sample(pid_t pid, double minutes) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  Sample s;
  s.minutes = minutes;
  s.rss_kib = proc_field(proc / "status", "VmRSS");
  s.threads = proc_field(proc / "status", "Threads");
  s.private_kib = proc_field(proc / "smaps_rollup", "Private_Clean") + proc_field(proc / "smaps_rollup", "Private_Dirty");
  s.anon_kib = proc_field(proc / "smaps_rollup", "Anonymous");
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  return s;
}

// Least-squares slope of `value` over the samples at or after `from` minutes, per minute.
template <class Value>
double slope_per_minute(const std::vector<Sample>& samples, double from, Value value) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& s : samples) {
    if (s.minutes < from) continue;
    const double x = s.minutes, y = static_cast<double>(value(s));
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return n < 2 || d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// ---- the load (the second process) -----------------------------------------------------------

struct Counters {
  std::atomic<long> joins{0}, join_failures{0}, resumes{0}, resume_failures{0}, drops{0}, disables{0}, removes{0};
  std::atomic<long> codes_issued{0}, heartbeats{0}, control_frames{0}, tickets{0}, ended_by_server{0};
  std::atomic<long> relay_sessions{0}, relay_failures{0}, udp_registrations{0}, udp_register_failures{0};
  std::atomic<long> tls_sent{0}, tls_received{0}, udp_sent{0}, udp_received{0};
  std::atomic<long> admin_ok{0}, admin_failed{0}, cli_ok{0}, cli_failed{0}, metrics_streams{0}, metrics_bytes{0};

  std::string line() const {
    return fmt::format(
        "joins {} (failed {}) resumes {} (failed {}) drops {} disables {} removes {} codes {} | heartbeats {} "
        "control frames {} tickets {} sessions ended by server {} | relay sessions {} (failed {}) udp registrations "
        "{} (failed {}) tls frames {}/{} udp {}/{} (sent/received) | admin {} (failed {}) cli {} (failed {}) metrics streams {} "
        "({} bytes)",
        joins.load(), join_failures.load(), resumes.load(), resume_failures.load(), drops.load(), disables.load(),
        removes.load(), codes_issued.load(), heartbeats.load(), control_frames.load(), tickets.load(),
        ended_by_server.load(), relay_sessions.load(), relay_failures.load(), udp_registrations.load(), udp_register_failures.load(),
        tls_sent.load(), tls_received.load(), udp_sent.load(), udp_received.load(), admin_ok.load(),
        admin_failed.load(), cli_ok.load(), cli_failed.load(), metrics_streams.load(), metrics_bytes.load());
  }
};

struct Target {
  std::uint16_t control_port = 0;
  std::uint16_t relay_port = 0;
  std::uint16_t admin_port = 0;
  fs::path state_dir;
  std::string binary;
};

wire::Bytes32 seeded(std::uint32_t seed, std::uint8_t salt) {
  wire::Bytes32 out{};
  out.fill(salt);
  for (int b = 0; b < 4; ++b) out[b] = static_cast<std::uint8_t>(seed >> (8 * b));
  return out;
}

asio::awaitable<void> sleep_for(SteadyClock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// `op` or nothing when it takes longer than `limit` (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, SteadyClock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

class Load;

// A node's control session: hello, join or resume, then heartbeats and reading all that comes.
// All of it runs on the node's own I/O context (one thread).
struct ControlNode {
  enum class State : std::uint8_t { Idle, Connecting, Live, Dropped, Disabled };
  std::uint32_t seed = 0;
  asio::io_context* io = nullptr;
  trovane::commons::crypto::Ed25519SigningKey key;
  trovane::commons::crypto::NodeId id;
  wire::Bytes32 wireguard{};
  std::unique_ptr<TlsStream> stream;
  State state = State::Idle;
  bool steady = true;          // one of the 200: resumes when the server ends its session
  std::uint64_t generation = 0;  // of the connection; loops of an older one stop
  bool writing = false;
  std::function<void(wire::RelayTicket)> on_ticket;

  ControlNode(std::uint32_t s, asio::io_context& context)
      : seed(s),
        io(&context),
        key(seeded(s, 0xa5)),
        id(trovane::commons::crypto::node_id_from_public_key(key.public_key())),
        wireguard(seeded(s, 0x3c)) {}
};

struct RelayPeer {
  ControlNode* control = nullptr;
  RelayPeer* partner = nullptr;
  bool udp = false;
  std::shared_ptr<trovane::testing::RelayTestNode> link;
  bool udp_bound = false;
  bool sending = false;
};

class Load {
 public:
  Load(Target target, std::chrono::seconds length, std::chrono::milliseconds churn)
      : target_(std::move(target)), length_(length), churn_period_(churn) {
    tls_.set_verify_mode(ssl::verify_none);
    for (int i = 0; i < 3; ++i) {
      ios_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(ios_.back()->get_executor());
    }
  }

  int run();

 private:
  asio::ip::tcp::endpoint control_endpoint() const { return {asio::ip::address_v4::loopback(), target_.control_port}; }
  asio::ip::tcp::endpoint relay_endpoint() const { return {asio::ip::address_v4::loopback(), target_.relay_port}; }
  asio::ip::udp::endpoint udp_endpoint() const {
    return {asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(target_.relay_port + 1)};
  }

  void note(std::string text) {
    static std::atomic<int> shown{0};
    if (shown++ < 40) std::fprintf(stderr, "load: %s\n", text.c_str());
  }

  // ---- control sessions
  asio::awaitable<bool> handshake(ControlNode& node, std::optional<std::string> token);
  asio::awaitable<void> run_session(ControlNode& node, std::optional<std::string> token);
  asio::awaitable<void> heartbeats(ControlNode& node, std::uint64_t generation);
  void drop(ControlNode& node);

  // ---- relay
  asio::awaitable<void> open_relay(RelayPeer& peer, wire::RelayTicket ticket);
  asio::awaitable<void> relay_reader(std::shared_ptr<trovane::testing::RelayTestNode> link);
  asio::awaitable<void> udp_reader(std::shared_ptr<trovane::testing::RelayTestNode> link);
  asio::awaitable<void> relay_sender(RelayPeer& peer);

  // ---- admin
  asio::awaitable<std::optional<std::string>> issue_join_token(std::string body);
  asio::awaitable<bool> admin_post(std::string_view route, const trovane::commons::crypto::NodeId& node);
  asio::awaitable<void> admin_polls();
  asio::awaitable<void> metrics_stream(int index);
  void cli_polls();

  // ---- churn
  asio::awaitable<void> churn();

  Target target_;
  std::chrono::seconds length_;
  std::chrono::milliseconds churn_period_;
  SteadyClock::time_point end_;
  std::atomic<bool> stopping_{false};
  ssl::context tls_{ssl::context::tls_client};
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  admin_client::AdminApiCredentials admin_;
  std::string fleet_token_;
  std::vector<std::unique_ptr<ControlNode>> steady_;
  std::vector<std::unique_ptr<RelayPeer>> peers_;
  std::deque<std::unique_ptr<ControlNode>> churned_;  // on ios_[0], oldest first
  std::uint32_t next_seed_ = 100000;
  std::mt19937 random_{42};
  Counters counters_;
};

asio::awaitable<void> read_frame_bytes(TlsStream& stream, std::vector<std::uint8_t>& frame,
                                       boost::system::error_code& error) {
  std::array<std::uint8_t, 4> prefix{};
  std::size_t have = 0;
  if ((error = co_await trovane::mesh::transport::read_counted(stream, prefix, have))) co_return;
  frame.resize(4 + wire::control_frame_body_len(prefix));
  std::copy(prefix.begin(), prefix.end(), frame.begin());
  error = co_await trovane::mesh::transport::read_counted(stream, frame, have);
}

bool body_starts_with(const std::vector<std::uint8_t>& frame, std::string_view tag) {
  return frame.size() >= wire::kControlFramePrefix + tag.size() &&
         std::string_view(reinterpret_cast<const char*>(frame.data()) + wire::kControlFramePrefix, tag.size()) == tag;
}

asio::awaitable<bool> Load::handshake(ControlNode& node, std::optional<std::string> token) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  auto& stream = *node.stream;
  trovane::mesh::transport::offer_alpn(stream, wire::kControlAlpn);
  if (auto [e] = co_await stream.lowest_layer().async_connect(control_endpoint(), tuple); e) co_return false;
  if (auto [e] = co_await stream.async_handshake(ssl::stream_base::client, tuple); e) co_return false;
  const wire::ControlMessage hello{wire::Hello{1, fmt::format("soak-{}", node.seed), {"edge"}, {}}};
  if (!co_await trovane::mesh::transport::write_control_frame(stream, hello)) co_return false;
  std::vector<std::uint8_t> frame;
  boost::system::error_code error;
  co_await read_frame_bytes(stream, frame, error);
  if (error) co_return false;
  auto challenge = wire::decode_control_frame(frame);
  if (!challenge || !std::holds_alternative<wire::Challenge>(challenge->body)) co_return false;
  const auto& nonce = std::get<wire::Challenge>(challenge->body).nonce;
  const wire::ControlMessage answer =
      token ? wire::ControlMessage{wire::Join{*token, node.key.public_key(), node.key.sign(nonce), node.wireguard, {}}}
            : wire::ControlMessage{wire::Resume{node.id, node.key.sign(nonce), node.wireguard, 0, 0}};
  if (!co_await trovane::mesh::transport::write_control_frame(stream, answer)) co_return false;
  co_await read_frame_bytes(stream, frame, error);
  if (error || !body_starts_with(frame, R"({"type":"join_result")")) {
    if (!error) {
      auto decoded = wire::decode_control_frame(frame);
      if (decoded && std::holds_alternative<wire::Error>(decoded->body)) {
        note(fmt::format("node {}: {}", node.seed, std::get<wire::Error>(decoded->body).message));
      }
    }
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Load::run_session(ControlNode& node, std::optional<std::string> token) {
  const bool joining = token.has_value();
  const std::uint64_t generation = ++node.generation;
  node.state = ControlNode::State::Connecting;
  node.writing = false;
  node.stream = std::make_unique<TlsStream>(*node.io, tls_);
  auto done = co_await within(handshake(node, std::move(token)), kStepDeadline);
  if (!done || !*done) {
    ++(joining ? counters_.join_failures : counters_.resume_failures);
    if (node.generation == generation) {
      boost::system::error_code ignored;
      node.stream->lowest_layer().close(ignored);
      node.state = ControlNode::State::Dropped;
    }
    co_return;
  }
  ++(joining ? counters_.joins : counters_.resumes);
  node.state = ControlNode::State::Live;
  asio::co_spawn(*node.io, heartbeats(node, generation), asio::detached);
  std::vector<std::uint8_t> frame;
  for (;;) {
    boost::system::error_code error;
    co_await read_frame_bytes(*node.stream, frame, error);
    if (error) break;
    ++counters_.control_frames;
    if (node.on_ticket && body_starts_with(frame, R"({"type":"relay_ticket")")) {
      auto message = wire::decode_control_frame(frame);
      if (message && std::holds_alternative<wire::RelayTicket>(message->body)) {
        ++counters_.tickets;
        node.on_ticket(std::get<wire::RelayTicket>(message->body));
      }
    }
  }
  if (node.generation != generation) co_return;  // dropped on purpose and perhaps connected again
  if (node.state == ControlNode::State::Live) {
    ++counters_.ended_by_server;
    node.state = ControlNode::State::Dropped;
    if (node.steady && !stopping_) {
      co_await sleep_for(std::chrono::seconds(1));
      if (node.generation == generation && !stopping_) co_await run_session(node, std::nullopt);
    }
  }
}

asio::awaitable<void> Load::heartbeats(ControlNode& node, std::uint64_t generation) {
  // Spread over the period, so that the beats of the fleet come evenly.
  co_await sleep_for(std::chrono::milliseconds(node.seed * 7919 % 15'000));
  while (!stopping_ && node.generation == generation && node.state == ControlNode::State::Live) {
    if (!node.writing) {
      node.writing = true;
      const wire::ControlMessage beat{wire::Heartbeat{0, "", 0, {}}};
      if (co_await trovane::mesh::transport::write_control_frame(*node.stream, beat)) ++counters_.heartbeats;
      node.writing = false;
    }
    co_await sleep_for(kHeartbeatPeriod);
  }
}

// A node that crashes or loses its link: a reset, nothing more sent.
void Load::drop(ControlNode& node) {
  ++node.generation;
  node.state = ControlNode::State::Dropped;
  auto& socket = node.stream->lowest_layer();
  const linger abort_on_close{1, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  boost::system::error_code ignored;
  socket.close(ignored);
}

// The register datagram, then the same nonce over the relay session, until the relay acknowledges
// it: the datagram may reach the relay after the frame, and then the relay knows no such nonce.
asio::awaitable<bool> udp_register(std::shared_ptr<trovane::testing::RelayTestNode> link,
                                   trovane::commons::crypto::NodeId id, asio::ip::udp::endpoint relay_udp) {
  const auto nonce = trovane::commons::crypto::random_array<relay::kUdpRelayNonceLen>();
  try {
    co_await link->udp_send(relay::udp_relay_register(nonce), relay_udp);
    co_await sleep_for(std::chrono::milliseconds(20));
    const relay::RelayFrame reg{relay::RelayFrameKind::UdpRelayRegister, id.bytes, 0,
                                std::vector<std::uint8_t>(nonce.begin(), nonce.end())};
    if (!co_await link->send(reg)) co_return false;
    const auto ack = relay::udp_relay_register_ack(nonce);
    for (;;) {
      if (co_await link->udp_receive() == ack) co_return true;
    }
  } catch (const boost::system::system_error&) {
  }
  co_return false;
}

asio::awaitable<bool> relay_hello(std::shared_ptr<trovane::testing::RelayTestNode> link, wire::RelayTicket ticket) {
  if (!co_await link->connect()) co_return false;
  std::vector<std::uint8_t> versions{relay::kRelayFrameVersion};
  auto ack = co_await link->hello(std::move(versions), std::move(ticket));
  co_return ack && !ack->error;
}

// A fresh relay session with the ticket just delivered, then the UDP registration of a UDP pair;
// the session it replaces is closed once the new one stands, as a node rotating its ticket does.
asio::awaitable<void> Load::open_relay(RelayPeer& peer, wire::RelayTicket ticket) {
  auto link = std::make_shared<trovane::testing::RelayTestNode>(peer.control->io->get_executor(), relay_endpoint());
  auto hello = relay_hello(link, std::move(ticket));
  auto opened = co_await within(std::move(hello), kStepDeadline);
  if (!opened || !*opened) {
    ++counters_.relay_failures;
    co_return;
  }
  ++counters_.relay_sessions;
  asio::co_spawn(*peer.control->io, relay_reader(link), asio::detached);
  bool bound = false;
  if (peer.udp) {
    for (int attempt = 0; attempt < 5 && !bound; ++attempt) {
      auto registered = udp_register(link, peer.control->id, udp_endpoint());
      bound = (co_await within(std::move(registered), std::chrono::seconds(2))).value_or(false);
    }
    ++(bound ? counters_.udp_registrations : counters_.udp_register_failures);
    asio::co_spawn(*peer.control->io, udp_reader(link), asio::detached);
  }
  auto old = std::exchange(peer.link, link);
  peer.udp_bound = bound;
  // The sender may be writing on the old link: it holds its own reference until it is done.
  if (old) old->disconnect();
}

asio::awaitable<void> Load::relay_reader(std::shared_ptr<trovane::testing::RelayTestNode> link) {
  for (;;) {
    auto frame = co_await link->next();
    if (!frame) co_return;
    ++counters_.tls_received;
  }
}

asio::awaitable<void> Load::udp_reader(std::shared_ptr<trovane::testing::RelayTestNode> link) {
  try {
    for (;;) {
      auto datagram = co_await link->udp_receive();
      if (!datagram.empty() && datagram.size() > 5 && datagram[4] == 4) ++counters_.udp_received;
    }
  } catch (const boost::system::system_error&) {
  }
}

asio::awaitable<void> Load::relay_sender(RelayPeer& peer) {
  std::vector<std::uint8_t> packet(96, 0x5a);
  packet[0] = 4;  // a WireGuard data message
  while (!stopping_) {
    co_await sleep_for(kRelayFramePeriod);
    auto link = peer.link;
    if (!link || !peer.partner->control) continue;
    if (auto sent = co_await within(link->send_packet(peer.partner->control->id, packet), kStepDeadline); sent && *sent) {
      ++counters_.tls_sent;
    }
    if (peer.udp && peer.udp_bound && peer.link == link) {
      try {
        co_await link->udp_send(relay::udp_relay_data_to_relay(peer.partner->control->id.bytes, packet), udp_endpoint());
        ++counters_.udp_sent;
      } catch (const boost::system::system_error&) {
      }
    }
  }
  if (peer.link) peer.link->disconnect();
}

// A fresh join code's token: issued through the Admin API and read back out of the code.
asio::awaitable<std::optional<std::string>> Load::issue_join_token(std::string body) {
  auto answer = co_await admin_client::admin_api_post_json(admin_, std::string(admin_client::kMeshJoinCodesRoute),
                                                          std::move(body));
  if (!answer) {
    ++counters_.admin_failed;
    note("issue join code: " + answer.error().message());
    co_return std::nullopt;
  }
  ++counters_.admin_ok;
  auto data = admin_client::unwrap_admin_envelope(*answer);
  const trovane::formats::Value* code = data ? data->find("join_code") : nullptr;
  if (!code) co_return std::nullopt;
  auto payload = trovane::mesh::identity::decode_join_code(code->text);
  if (!payload) co_return std::nullopt;
  ++counters_.codes_issued;
  co_return payload->token;
}

asio::awaitable<bool> Load::admin_post(std::string_view route, const trovane::commons::crypto::NodeId& node) {
  const std::string path =
      admin_client::replace_path_placeholder(route, "{node_ref}", trovane::commons::crypto::node_id_hex(node));
  auto answer = co_await admin_client::admin_api_post_json(admin_, path, admin_client::serialize_reason_body("soak"));
  ++(answer ? counters_.admin_ok : counters_.admin_failed);
  if (!answer) note(fmt::format("{}: {}", path, answer.error().message()));
  co_return answer.has_value();
}

asio::awaitable<void> Load::admin_polls() {
  while (!stopping_) {
    for (const char* path : {"/api/v1/admin/status", "/api/v1/mesh/status"}) {
      auto answer = co_await admin_client::admin_api_get(admin_, path);
      ++(answer ? counters_.admin_ok : counters_.admin_failed);
    }
    auto nodes = co_await admin_client::admin_api_get_nodes(admin_, false);
    ++(nodes ? counters_.admin_ok : counters_.admin_failed);
    co_await sleep_for(kAdminPollPeriod);
  }
}

// One subscriber of the live-metrics stream at a time in this slot, each held for a minute and read
// to the last byte.
asio::awaitable<void> Load::metrics_stream(int index) {
  co_await sleep_for(std::chrono::seconds(index * 20));
  const std::string request = fmt::format(
      "GET /api/metrics/live HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer {}\r\n\r\n", admin_.token);
  while (!stopping_) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    const auto until = SteadyClock::now() + kMetricsStreamLife;
    auto held = co_await within(
        [&]() -> asio::awaitable<bool> {
          constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
          if (auto [e] = co_await socket.async_connect({asio::ip::address_v4::loopback(), target_.admin_port}, tuple); e) {
            co_return false;
          }
          if (auto [e, n] = co_await asio::async_write(socket, asio::buffer(request), tuple); e) co_return false;
          ++counters_.metrics_streams;
          std::array<char, 4096> buffer;
          for (;;) {
            auto [e, n] = co_await socket.async_read_some(asio::buffer(buffer), tuple);
            if (e) co_return true;
            counters_.metrics_bytes += static_cast<long>(n);
          }
        }(),
        until - SteadyClock::now());
    (void)held;
    boost::system::error_code ignored;
    socket.close(ignored);
    if (SteadyClock::now() < until) co_await sleep_for(until - SteadyClock::now());
  }
}

// `trovane mesh nodes --json`, as an operator's script runs it, on a thread of its own.
void Load::cli_polls() {
  const int null_fd = ::open("/dev/null", O_WRONLY);
  while (!stopping_) {
    const pid_t pid = spawn({target_.binary, "--state-dir", target_.state_dir.string(), "mesh", "nodes", "--json",
                             "--admin-port", std::to_string(target_.admin_port)},
                            null_fd);
    const int status = reap(pid, std::chrono::seconds(30));
    ++(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? counters_.cli_ok : counters_.cli_failed);
    for (auto slept = std::chrono::milliseconds(0); slept < kCliPollPeriod && !stopping_;
         slept += std::chrono::milliseconds(100)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ::close(null_fd);
}

// In turn: join a new node with a code of its own, drop a live one, resume it, disable the oldest
// live one and remove it. A step without a node to act on joins one instead.
asio::awaitable<void> Load::churn() {
  std::uniform_int_distribution<int> jitter(-500, 500);
  ControlNode* dropped = nullptr;
  ControlNode* disabled = nullptr;
  for (std::uint64_t step = 0; !stopping_; ++step) {
    co_await sleep_for(churn_period_ + std::chrono::milliseconds(jitter(random_)));
    if (stopping_) break;
    auto live = [&]() -> ControlNode* {
      for (auto& n : churned_) {
        if (n->state == ControlNode::State::Live && n.get() != dropped) return n.get();
      }
      return nullptr;
    };
    switch (step % 5) {
      case 1:
        if (ControlNode* n = live(); n && churned_.size() > 2) {
          // The newest live node: the oldest go on to be disabled and removed.
          for (auto it = churned_.rbegin(); it != churned_.rend(); ++it) {
            if ((*it)->state == ControlNode::State::Live) {
              n = it->get();
              break;
            }
          }
          drop(*n);
          dropped = n;
          ++counters_.drops;
          continue;
        }
        break;
      case 2:
        if (dropped) {
          asio::co_spawn(*ios_[0], run_session(*std::exchange(dropped, nullptr), std::nullopt), asio::detached);
          continue;
        }
        break;
      case 3:
        if (ControlNode* n = live(); n && churned_.size() > 4) {
          // Set first: the server ends the session before it answers.
          n->state = ControlNode::State::Disabled;
          if (co_await admin_post(admin_client::kMeshNodeDisableRoute, n->id)) ++counters_.disables;
          disabled = n;
          continue;
        }
        break;
      case 4:
        if (disabled) {
          if (co_await admin_post(admin_client::kMeshNodeRemoveRoute, disabled->id)) ++counters_.removes;
          ControlNode* gone = std::exchange(disabled, nullptr);
          ++gone->generation;
          if (gone->stream) {
            boost::system::error_code ignored;
            gone->stream->lowest_layer().close(ignored);
          }
          // Kept until the end of the run: its coroutines may still be unwinding.
          continue;
        }
        break;
      default:
        break;
    }
    auto token = co_await issue_join_token(R"({"label":"soak-churn","max_uses":1,"reusable":false})");
    if (!token) continue;
    churned_.push_back(std::make_unique<ControlNode>(next_seed_++, *ios_[0]));
    churned_.back()->steady = false;
    asio::co_spawn(*ios_[0], run_session(*churned_.back(), std::move(token)), asio::detached);
  }
}


int Load::run() {
  const auto token = admin_client::trim_secret_text(trovane::testing::slurp(target_.state_dir / "admin.token"));
  auto credentials = admin_client::build_admin_api_credentials(target_.admin_port, token.value_or(""));
  if (!credentials) {
    std::fprintf(stderr, "load: %s\n", credentials.error().message().c_str());
    return 1;
  }
  admin_ = *credentials;
  std::vector<std::thread> runners;
  for (auto& io : ios_) runners.emplace_back([&io] { io->run(); });
  end_ = SteadyClock::now() + length_;

  auto fleet = asio::co_spawn(*ios_[0], issue_join_token(R"({"label":"soak-fleet","max_uses":100000,"reusable":true})"),
                              asio::use_future);
  auto fleet_token = fleet.get();
  if (!fleet_token) {
    std::fprintf(stderr, "load: no join code for the fleet\n");
    std::fflush(nullptr);
    ::_exit(1);
  }
  for (int i = 0; i < kSteadyNodes; ++i) {
    steady_.push_back(std::make_unique<ControlNode>(static_cast<std::uint32_t>(i + 1), *ios_[1 + i % 2]));
  }
  for (int p = 0; p < kRelayPairs; ++p) {
    auto a = std::make_unique<RelayPeer>();
    auto b = std::make_unique<RelayPeer>();
    a->control = steady_[2 * p].get();
    b->control = steady_[2 * p + 1].get();
    a->partner = b.get();
    b->partner = a.get();
    a->udp = b->udp = p < kUdpPairs;
    for (RelayPeer* peer : {a.get(), b.get()}) {
      peer->control->on_ticket = [this, peer](wire::RelayTicket ticket) {
        asio::co_spawn(*peer->control->io, open_relay(*peer, std::move(ticket)), asio::detached);
      };
    }
    peers_.push_back(std::move(a));
    peers_.push_back(std::move(b));
  }
  // The fleet joins 20 at a time, as a mesh that comes up.
  for (int i = 0; i < kSteadyNodes; ++i) {
    auto& node = *steady_[i];
    asio::co_spawn(*node.io, run_session(node, *fleet_token), asio::detached);
    if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  for (auto& peer : peers_) asio::co_spawn(*peer->control->io, relay_sender(*peer), asio::detached);
  asio::co_spawn(*ios_[0], admin_polls(), asio::detached);
  for (int i = 0; i < kMetricsStreams; ++i) asio::co_spawn(*ios_[0], metrics_stream(i), asio::detached);
  asio::co_spawn(*ios_[0], churn(), asio::detached);
  std::thread cli([this] { cli_polls(); });

  auto next_report = SteadyClock::now() + std::chrono::minutes(5);
  while (SteadyClock::now() < end_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (SteadyClock::now() >= next_report) {
      next_report += std::chrono::minutes(5);
      long live = 0;
      for (auto& n : steady_) live += n->state == ControlNode::State::Live;
      std::printf("load: %ld/%d steady sessions live; %s\n", live, kSteadyNodes, counters_.line().c_str());
      std::fflush(stdout);
    }
  }
  stopping_ = true;
  cli.join();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long live = 0;
  for (auto& n : steady_) live += n->state == ControlNode::State::Live;
  std::printf("load at the end: %ld/%d steady sessions live; %s\n", live, kSteadyNodes, counters_.line().c_str());
  // The process ends here, its sessions with it: tearing down the contexts under coroutines that
  // still hold the nodes would only add a way to crash at the end of a run.
  std::fflush(nullptr);
  ::_exit(0);
}

// ---- the run ---------------------------------------------------------------------------------

// Replaces the first "listen = \"0.0.0.0:" line after `section` with a loopback address and `port`.
bool move_listener(std::string& config, std::string_view section, std::uint16_t port) {
  const std::size_t at = config.find(section);
  if (at == std::string::npos) return false;
  const std::size_t line = config.find("listen = \"", at);
  if (line == std::string::npos) return false;
  const std::size_t end = config.find('\n', line);
  config.replace(line, end - line, fmt::format("listen = \"127.0.0.1:{}\"", port));
  return true;
}

// Warnings and errors of the server's log, counted by level and message.
std::map<std::string, int> notable_log_lines(const fs::path& log) {
  std::map<std::string, int> counted;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    for (std::string_view level : {"WARN", "ERROR"}) {
      if (line.find(fmt::format("\"level\":\"{}\"", level)) == std::string::npos) continue;
      std::string message = line.substr(0, 160);
      if (const std::size_t m = line.find("\"message\":\""); m != std::string::npos) {
        const std::size_t from = m + 11;
        message = line.substr(from, line.find('"', from) - from);
      }
      ++counted[fmt::format("{} {}", level, message)];
    }
  }
  return counted;
}

int run_soak(double minutes, double warmup) {
  const char* other = std::getenv("TROVANE_BENCH_SERVER");
  const std::string binary = other && *other ? std::string(other) : trovane::testing::trovane_binary().string();
  const char* churn_env = std::getenv("TROVANE_SOAK_CHURN_MS");
  const long churn_ms = churn_env && *churn_env ? std::atol(churn_env) : 4500;
  char templ[] = "/tmp/trovane-soak-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const fs::path dir = templ;
  const fs::path state = dir / "state";
  const std::uint16_t control_port = free_port_pair();
  std::uint16_t relay_port = free_port_pair();
  while (relay_port == control_port || relay_port == control_port + 1 || relay_port + 1 == control_port) {
    relay_port = free_port_pair();
  }
  std::uint16_t admin_port = free_port_pair();
  while (admin_port == control_port || admin_port == relay_port || admin_port == relay_port + 1 ||
         admin_port == control_port + 1) {
    admin_port = free_port_pair();
  }

  const int init_fd = ::open((dir / "init-server.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int init_status = reap(spawn({binary, "--state-dir", state.string(), "mesh", "init-server",
                                      "--public-endpoint", "127.0.0.1", "--admin-port", std::to_string(admin_port)},
                                     init_fd),
                               std::chrono::seconds(60));
  ::close(init_fd);
  std::string config = trovane::testing::slurp(state / "config.toml");
  if (init_status != 0 || !move_listener(config, "[mesh.control]", control_port) ||
      !move_listener(config, "[mesh.relay]", relay_port)) {
    std::fprintf(stderr, "mesh init-server failed:\n%s\n", trovane::testing::slurp(dir / "init-server.txt").c_str());
    return 1;
  }
  trovane::testing::spit(state / "config.toml", config);

  const fs::path log = dir / "server.log";
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t server = spawn({binary, "--state-dir", state.string(), "start"}, log_fd);
  ::close(log_fd);
  bool started = false;
  for (int i = 0; i < 1200 && !started; ++i) {
    started = trovane::testing::slurp(log).find("mesh supervisor started") != std::string::npos;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!started) {
    std::fprintf(stderr, "server did not start:\n%s\n", trovane::testing::slurp(log).c_str());
    ::kill(server, SIGKILL);
    reap(server, std::chrono::seconds(5));
    return 1;
  }
  std::printf("server pid %d, state %s, control 127.0.0.1:%u, relay 127.0.0.1:%u (UDP %u), admin 127.0.0.1:%u\n",
              server, state.c_str(), control_port, relay_port, relay_port + 1, admin_port);
  std::printf("load: %d control sessions heartbeating every 15 s, %d relay pairs (%d over UDP too), admin polls, "
              "churn every %ld ms; %.0f minutes, slopes after %.0f\n",
              kSteadyNodes, kRelayPairs, kUdpPairs, churn_ms, minutes, warmup);
  const Sample before = sample(server, 0);
  std::printf("before the load: rss %ld KiB private %ld KiB anon %ld KiB fds %ld threads %ld\n", before.rss_kib,
              before.private_kib, before.anon_kib, before.fds, before.threads);
  std::fflush(stdout);

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto seconds = static_cast<long>(minutes * 60);
  const pid_t load = spawn({self, "--drive", std::to_string(control_port), std::to_string(relay_port),
                            std::to_string(admin_port), state.string(), binary, std::to_string(seconds),
                            std::to_string(churn_ms)},
                           -1, 5);
  const auto t0 = SteadyClock::now();
  std::vector<Sample> samples;
  // RSS less its anonymous share is what files back: the executable and the store's LMDB map, which
  // grows with the store and is shared with the page cache.
  std::printf("%8s %10s %12s %10s %10s %6s %8s\n", "minute", "rss_kib", "private_kib", "anon_kib", "file_kib", "fds",
              "threads");
  bool server_died = false;
  for (auto next = t0; next <= t0 + std::chrono::seconds(seconds); next += kSamplePeriod) {
    std::this_thread::sleep_until(next);
    int status = 0;
    if (::waitpid(server, &status, WNOHANG) == server) {
      std::printf("the server ended during the run (status %d)\n", status);
      server_died = true;
      break;
    }
    const Sample s = sample(server, std::chrono::duration<double, std::ratio<60>>(SteadyClock::now() - t0).count());
    samples.push_back(s);
    std::printf("%8.1f %10ld %12ld %10ld %10ld %6ld %8ld\n", s.minutes, s.rss_kib, s.private_kib, s.anon_kib,
                s.rss_kib - s.anon_kib, s.fds, s.threads);
    std::fflush(stdout);
  }
  reap(load, std::chrono::seconds(60));
  if (!server_died) {
    ::kill(server, SIGTERM);
    const int status = reap(server, std::chrono::seconds(30));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("server stop: status %d\n", status);
  }

  if (!samples.empty()) {
    const Sample& first = samples.front();
    const Sample& last = samples.back();
    const auto warm = std::find_if(samples.begin(), samples.end(), [&](const Sample& s) { return s.minutes >= warmup; });
    auto show = [](const char* label, const Sample& s) {
      std::printf("%-18s minute %5.1f: rss %ld KiB, private %ld KiB, anon %ld KiB, fds %ld, threads %ld\n", label,
                  s.minutes, s.rss_kib, s.private_kib, s.anon_kib, s.fds, s.threads);
    };
    show("first sample", first);
    if (warm != samples.end()) show("after warm-up", *warm);
    show("last sample", last);
    auto range = [&](auto member) {
      long lo = member(first), hi = member(first);
      for (const auto& s : samples) lo = std::min(lo, member(s)), hi = std::max(hi, member(s));
      return std::pair{lo, hi};
    };
    const auto [fd_lo, fd_hi] = range([](const Sample& s) { return s.fds; });
    const auto [th_lo, th_hi] = range([](const Sample& s) { return s.threads; });
    std::printf("slope after %.0f min (least squares over %td samples): rss %.1f KiB/min, private %.1f KiB/min, "
                "anon %.1f KiB/min\n",
                warmup, samples.end() - warm, slope_per_minute(samples, warmup, [](const Sample& s) { return s.rss_kib; }),
                slope_per_minute(samples, warmup, [](const Sample& s) { return s.private_kib; }),
                slope_per_minute(samples, warmup, [](const Sample& s) { return s.anon_kib; }));
    const double half = warmup + (last.minutes - warmup) / 2;
    std::printf("slope over the second half (from minute %.1f): rss %.1f KiB/min, private %.1f KiB/min, anon %.1f "
                "KiB/min\n",
                half, slope_per_minute(samples, half, [](const Sample& s) { return s.rss_kib; }),
                slope_per_minute(samples, half, [](const Sample& s) { return s.private_kib; }),
                slope_per_minute(samples, half, [](const Sample& s) { return s.anon_kib; }));
    std::printf("fds %ld..%ld, threads %ld..%ld\n", fd_lo, fd_hi, th_lo, th_hi);
  }
  const auto notable = notable_log_lines(log);
  std::printf("server warnings and errors: %s\n", notable.empty() ? "none" : "");
  for (const auto& [text, count] : notable) std::printf("  %6d  %s\n", count, text.c_str());
  const char* keep = std::getenv("TROVANE_SOAK_KEEP");
  if (keep && *keep == '1') {
    std::printf("kept: %s\n", dir.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return server_died ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 9 && std::string_view(argv[1]) == "--drive") {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    Target target;
    target.control_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    target.relay_port = static_cast<std::uint16_t>(std::atoi(argv[3]));
    target.admin_port = static_cast<std::uint16_t>(std::atoi(argv[4]));
    target.state_dir = argv[5];
    target.binary = argv[6];
    Load load(std::move(target), std::chrono::seconds(std::atol(argv[7])), std::chrono::milliseconds(std::atol(argv[8])));
    return load.run();
  }
  const char* env = std::getenv("TROVANE_SOAK_MINUTES");
  const double minutes = argc > 1 ? std::atof(argv[1]) : env && *env ? std::atof(env) : 60;
  const double warmup = argc > 2 ? std::atof(argv[2]) : 3;
  if (minutes <= 0 || warmup < 0) {
    std::fprintf(stderr, "usage: soak_bench [minutes] [warm-up minutes]\n");
    return 2;
  }
  return run_soak(minutes, warmup);
}
