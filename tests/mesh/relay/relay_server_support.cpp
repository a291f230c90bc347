/*
 * Implements the relay test harness: a membership whose answers tests switch off, hold or
 * pre-approve; a log capture that points the process logger at a temporary file and reads its JSON
 * lines back; and a loopback relay server. The server's hub, admission and loops share one manual
 * clock that moves only when a test advances it, while eventually() polls in real time.
 */
#include "mesh/relay/relay_server_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "mesh/relay/udp_relay/udp_relay_loop.hpp"
#include "support/log_capture.hpp"
#include "support/test_certificate.hpp"

namespace trovane::mesh::relay::testing {

namespace asio = boost::asio;

// Every question is counted first, so asked() includes held and pre-approved ones. A hold is
// cleared by the first question about its node, so only one question waits, for release() or at
// most 10 s, with the mutex dropped meanwhile. Pre-approvals come before the switches: after
// set_active(n, false) and allow_next(1), the next question answers true and the one after it
// false.
bool SwitchableMembership::is_active_node(const NodeId& node) {
  std::unique_lock lock(mutex_);
  ++asked_[node];
  if (hold_ == node) {
    hold_.reset();
    holding_ = true;
    released_.wait_for(lock, std::chrono::seconds(10), [&] { return !holding_; });
    holding_ = false;
  }
  if (allow_ > 0) {
    --allow_;
    return true;
  }
  return !inactive_.contains(node);
}

// Looks the node up without inserting it, so a node never asked reads 0.
int SwitchableMembership::asked(const NodeId& node) {
  std::lock_guard lock(mutex_);
  auto it = asked_.find(node);
  return it == asked_.end() ? 0 : it->second;
}

void SwitchableMembership::set_active(const NodeId& node, bool active) {
  std::lock_guard lock(mutex_);
  if (active) {
    inactive_.erase(node);
  } else {
    inactive_.insert(node);
  }
}

void SwitchableMembership::hold_next(const NodeId& node) {
  std::lock_guard lock(mutex_);
  hold_ = node;
}

bool SwitchableMembership::held() {
  std::lock_guard lock(mutex_);
  return holding_;
}

void SwitchableMembership::release() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  released_.notify_all();
}

void SwitchableMembership::allow_next(int n) {
  std::lock_guard lock(mutex_);
  allow_ = n;
}

NodeId node_id(std::uint8_t b) {
  NodeId id;
  id.bytes.fill(b);
  return id;
}

// The logger's debug output goes to the stdout file in the temporary directory, which lines()
// reads back; trovane.log is locked, trimmed and handed over as the size-limited log file.
CapturedLog::CapturedLog() {
  fd_ = ::open((dir_.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int file_fd = ::open((dir_.path() / "trovane.log").c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  guard_ = runtime::log::install_logger({runtime::log::Level::Debug, {}, fd_, 1000},
                                        std::move(*runtime::log::SizeLimitedLogFile::lock_and_trim(file_fd)));
}

CapturedLog::~CapturedLog() {
  guard_.release();
  trovane::testing::retire_log_fd(fd_);
}

std::vector<std::string> CapturedLog::lines() const {
  std::ifstream in(dir_.path() / "stdout");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> CapturedLog::await(std::string_view message, std::size_t count) const {
  (void)RelayServer::eventually([&] { return find(message).size() >= count; });
  return find(message);
}

// Waits on the message alone, then parses every captured line as JSON, so a line that is not JSON
// makes parse throw; level and target are matched by expect_log_event.
std::vector<nlohmann::json> CapturedLog::await_event(const trovane::testing::LogEvent& event, std::size_t count,
                                                     std::source_location where) const {
  (void)await(event.message, count);
  std::vector<nlohmann::json> parsed;
  for (const auto& line : lines()) parsed.push_back(nlohmann::json::parse(line));
  return trovane::testing::expect_log_event(parsed, event, where);
}

// The message is matched as a quoted JSON string inside the raw line, so a longer message
// containing it does not match, though the same string in another field would.
std::vector<std::string> CapturedLog::find(std::string_view message) const {
  std::vector<std::string> out;
  const std::string needle = "\"" + std::string(message) + "\"";
  for (auto& line : lines()) {
    if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

RelayServer::RelayServer(RelayServerOptions options) {
  hub = std::make_shared<RelayHub>(options.hub, clock);
  settings->relay_id = "relay-1";
  settings->control_public_key = control_key.public_key();
  settings->membership = membership;
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  trovane::testing::use_test_certificate(*tls);
  transport::select_alpn(*tls, relay::kRelayAlpn);
  if (options.udp) {
    asio::ip::udp::socket socket(io, {asio::ip::address_v4::loopback(), 0});
    udp_endpoint = socket.local_endpoint();
    sidecar = std::make_shared<udp_relay::UdpRelaySidecar>(std::move(socket), options.pacing);
    hub->set_udp_relay_sidecar(sidecar);
    tasks_.push_back(runtime::spawn_task(io.get_executor(), [s = sidecar, h = hub, t = token, c = clock] {
      return udp_relay::relay_udp_receive_loop(s, h, t, c);
    }));
  }
  auto ctx = std::make_shared<RelayListenerContext>(RelayListenerContext{tls, {hub, settings, sidecar, clock}, token});
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  endpoint = acceptor.local_endpoint();
  listener_fd = acceptor.native_handle();
  tasks_.push_back(runtime::spawn_task(io.get_executor(), [a = std::make_shared<asio::ip::tcp::acceptor>(std::move(acceptor)), ctx] {
    return relay_accept_loop(std::move(*a), ctx);
  }));
  // The threads start only after every task is spawned, and the work guard keeps io.run from
  // returning while the loop is idle; with two threads, one can be blocked, as by a held
  // membership answer, while the other serves.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
}

RelayServer::~RelayServer() {
  // Cancelling first lets the accept loop and sessions end; each task is then joined through run,
  // which gives up after 20 s.
  token.cancel();
  for (auto& t : tasks_) {
    run([](runtime::TaskHandle h) -> asio::awaitable<int> {
      co_await h.join();
      co_return 0;
    }(t));
  }
  // Sessions end on the cancelled token; give them a moment to detach before the loop stops.
  eventually([this] { return hub->relay_hub_status().live_sessions == 0; });
  work_.reset();
  io.stop();
  for (auto& t : threads_) t.join();
}

bool RelayServer::eventually(const std::function<bool()>& done) {
  // At most 10000 polls 1 ms apart, so about 10 s plus the polls' own time; the check after the
  // loop still counts a condition that turned true during the final sleep.
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

std::int64_t RelayServer::now_unix() const { return static_cast<std::int64_t>(clock->unix_seconds()); }

wire::RelayTicket RelayServer::ticket(const NodeId& node, std::int64_t expires_in) {
  return trovane::testing::signed_relay_ticket(control_key, node, settings->relay_id, now_unix() + expires_in);
}

std::unique_ptr<trovane::testing::RelayTestNode> RelayServer::node(std::optional<std::string_view> alpn) {
  return std::make_unique<trovane::testing::RelayTestNode>(io.get_executor(), endpoint, alpn);
}

std::unique_ptr<trovane::testing::RelayTestNode> RelayServer::attached(const NodeId& id, std::int64_t expires_in) {
  auto n = node();
  // Both counts are taken before connecting so the wait below measures this attach alone; its
  // result is not checked, so after 10 s the node is returned regardless.
  const auto before = hub->relay_hub_status().live_sessions;
  const int asked = membership->asked(id);
  auto ack = run([&]() -> asio::awaitable<std::expected<CapabilityAck, std::string>> {
    if (auto c = co_await n->connect(); !c) co_return std::unexpected(c.error());
    std::vector<std::uint8_t> versions(1, 1);
    co_return co_await n->hello(std::move(versions), ticket(id, expires_in));
  }());
  if (!ack || ack->error) throw std::runtime_error("node was not admitted");
  // The node's membership is asked at the ticket check, after the attach, and when the session's
  // watch starts: from then on a test may move the clock or switch the node off, and the session
  // (not the admission) sees it.
  eventually([&] { return hub->relay_hub_status().live_sessions > before && membership->asked(id) >= asked + 3; });
  return n;
}

}  // namespace trovane::mesh::relay::testing
