/*
 * Runs a real admin server in-process on a loopback port the OS picks, inside its own runtime,
 * with a manual clock and a live metrics registry, and stops it by cancelling a shutdown token and
 * joining the server task. Client is a blocking socket on its own io_context. It keeps any bytes
 * read past one response in pending_, so responses that arrive back to back can be split apart and
 * read one at a time. eventually polls a predicate in real time for socket delivery.
 */
#include "admin/server/server_support.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <thread>

namespace trovane::admin::server::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

TestServer::TestServer() {
  AdminRuntimeSettings s;
  s.token_hash = token.hash;
  s.enabled = true;
  published->settings.store(s);
  // Port 0 lets the OS pick a free port; binding before the server task starts means endpoint is
  // known, and early connections wait in the backlog until the accept loop runs.
  tcp::acceptor acceptor(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  endpoint = acceptor.local_endpoint();
  // The registry and the server state get children of core, so core.cancel in stop reaches both.
  registry.start(rt.executor(), 1000, core.child(), clock);
  state = new_admin_server_state(published, core.child(), clock, registry);
  // Held by shared_ptr so a copyable lambda can carry the move-only acceptor into the task, where
  // it is moved out into run_admin_server.
  auto shared = std::make_shared<tcp::acceptor>(std::move(acceptor));
  auto st = state;
  task = runtime::spawn_task(rt.executor(), [shared, st]() -> asio::awaitable<void> {
    std::string bind_text = "127.0.0.1:0";
    std::optional<runtime::OneshotSender<AdminReady>> no_report;
    auto op = run_admin_server(std::move(*shared), st, bind_text, std::move(no_report));
    co_await std::move(op);
  });
}

// stopped makes the call idempotent, so an explicit stop followed by the destructor joins the task
// only once; it blocks until the server task has finished.
void TestServer::stop() {
  if (stopped) return;
  stopped = true;
  core.cancel();
  auto t = task;
  rt.block_on([t]() -> asio::awaitable<void> { co_await t.join(); }());
}

TestServer::~TestServer() { stop(); }

Client::Client(const tcp::endpoint& endpoint) { socket_.connect(endpoint); }

void Client::send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

// Starts from the bytes left over from earlier reads and appends each read, including the bytes of
// the read that ends with EOF or another error; the error itself is not reported.
std::string Client::read_to_close() {
  std::string out = std::move(pending_);
  pending_.clear();
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    std::size_t n = socket_.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

// read_until may read past the blank line; head_end counts up to and including "\r\n\r\n", and the
// surplus stays in pending_. On error, whatever was buffered is returned as is and pending_ is
// emptied.
std::string Client::read_head() {
  boost::system::error_code ec;
  std::size_t head_end = asio::read_until(socket_, asio::dynamic_buffer(pending_), "\r\n\r\n", ec);
  if (ec) return std::exchange(pending_, {});
  std::string out = pending_.substr(0, head_end);
  pending_.erase(0, head_end);
  return out;
}

std::string Client::read_response() {
  std::string head = read_head();
  // A head without its closing blank line means read_head hit an error or EOF before the head
  // ended.
  if (!head.ends_with("\r\n\r\n")) return head;  // the connection ended first
  std::size_t length = 0;
  // Matches the lower-case header name with one space, as the server writes it; 16 is the length
  // of "content-length: ", and stoul stops at the "\r". Without the header the body length is 0.
  if (auto at = head.find("content-length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
  // Reads only the bytes the buffer still lacks; surplus from an earlier read already counts
  // toward the body.
  if (pending_.size() < length) {
    boost::system::error_code ec;
    std::string rest(length - pending_.size(), '\0');
    asio::read(socket_, asio::buffer(rest), ec);
    pending_ += rest;
  }
  std::string out = head + pending_.substr(0, length);
  pending_.erase(0, length);
  return out;
}

// Buffered unread bytes mean data is still there, so this answers false without reading; otherwise
// a one-byte blocking read decides, and only EOF or a reset count as closed.
bool Client::closed_by_peer() {
  if (!pending_.empty()) return false;
  boost::system::error_code ec;
  char c;
  socket_.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

void Client::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

// Checks once more after the deadline, so a predicate that came true during the last 2 ms sleep
// still counts.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// host is always sent and authorization only when non-empty; by default the request asks the
// server to close, which lets read_to_close end.
std::string get_request(std::string_view target, std::string_view authorization, bool close) {
  std::string r = "GET " + std::string(target) + " HTTP/1.1\r\nhost: x\r\n";
  if (!authorization.empty()) r += "authorization: " + std::string(authorization) + "\r\n";
  if (close) r += "connection: close\r\n";
  return r + "\r\n";
}

}  // namespace trovane::admin::server::testing
