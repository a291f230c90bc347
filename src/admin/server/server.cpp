#include "admin/server/server.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new in the
// connection coroutine and warns; the frame is allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "admin/server/log_targets.hpp"
#include "admin/server/router.hpp"
#include "commons/net/socket_address.hpp"
#include "commons/os_error.hpp"
#include "runtime/accept_loop.hpp"
#include "runtime/deadline.hpp"
#include "runtime/log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/socket_address.hpp"
#include "runtime/tcp_listener.hpp"

namespace trovane::admin::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace log = runtime::log;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = kServerTarget;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A deadline for one step on the connection's socket. Once it has passed, the awaited side of
// the socket is shut down before the step is cancelled, so that a composed read or write ends at
// once even when it is between two of its own steps, where no cancellation reaches it; `expired()`
// tells why the step failed.
class SocketDeadline {
 public:
  using Side = tcp::socket::shutdown_type;

  SocketDeadline(tcp::socket& socket, Side side, runtime::Clock& clock, runtime::Clock::Duration within,
                 const asio::any_io_executor& executor, asio::cancellation_slot outer)
      : deadline_(clock, clock.steady_now() + within, executor, outer, [&socket, side] {
          boost::system::error_code ignored;
          socket.shutdown(side, ignored);
        }) {}

  // The completion token of the step: bound to the deadline, results as a tuple.
  auto token() { return asio::bind_cancellation_slot(deadline_.slot(), kTuple); }
  bool expired() const { return deadline_.expired(); }

 private:
  runtime::Deadline deadline_;
};

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

std::string error_text(const boost::system::error_code& ec) { return commons::io_error_text(ec); }

void log_connection_error(std::string_view error, const std::string& peer) {
  log::debug(kTarget, "Admin HTTP connection ended with error", {{"error", error}, {"peer_addr", peer}});
}

AdminResponse body_failure(unsigned status, std::string_view code, std::string_view message) {
  AdminResponse r = admin_error_response(status, code, message, false);
  // The rest of the body is still on the wire; the connection cannot carry another request.
  r.close_connection = true;
  return r;
}

using BodyParser = http::request_parser<http::buffer_body>;

// Reads the whole body within `limit` bytes, each frame within 10 seconds and all of it within 30.
asio::awaitable<std::expected<std::string, AdminResponse>> read_admin_body(tcp::socket& socket,
                                                                            beast::flat_buffer& buffer,
                                                                            BodyParser& parser, std::uint64_t limit,
                                                                            runtime::Clock& clock) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  std::string body;
  const auto start = clock.steady_now();
  char chunk[16384];
  while (!parser.is_done()) {
    auto elapsed = clock.steady_now() - start;
    if (elapsed > kBodyTotalTimeout) co_return std::unexpected(body_failure(400, "bad_request", "request body timed out"));
    auto bound = std::min<runtime::Clock::Duration>(kBodyFrameTimeout, kBodyTotalTimeout - elapsed);
    auto& frame = parser.get().body();
    frame.data = chunk;
    frame.size = sizeof chunk;
    frame.more = true;
    SocketDeadline deadline(socket, tcp::socket::shutdown_receive, clock, bound, executor, cancellation.slot());
    auto op = http::async_read_some(socket, buffer, parser, deadline.token());
    auto [ec, ignored] = co_await std::move(op);
    (void)ignored;
    if (ec && deadline.expired()) co_return std::unexpected(body_failure(400, "bad_request", "request body timed out"));
    if (ec && ec != http::error::need_buffer) {
      co_return std::unexpected(body_failure(400, "bad_request", "invalid request body"));
    }
    std::size_t n = sizeof chunk - frame.size;
    if (n > limit || body.size() > limit - n) {
      co_return std::unexpected(body_failure(413, "payload_too_large", "request body too large"));
    }
    body.append(chunk, n);
  }
  co_return body;
}

// `head` then `tail` in one gathered write, each from where it lies, within 30 seconds. Most
// answers fit the socket's send buffer and are sent here at once; only what does not fit waits,
// under the deadline, so that an answer that is never waited on arms no timer.
asio::awaitable<bool> write_all_bytes(tcp::socket& socket, std::string head, std::string tail, runtime::Clock& clock) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(tail)};
  boost::system::error_code send_error;
  const std::size_t sent = socket.write_some(buffers, send_error);
  if (send_error && send_error != asio::error::would_block && send_error != asio::error::try_again) co_return false;
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
  rest.consume(sent);
  if (beast::buffer_bytes(rest) == 0) co_return true;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  SocketDeadline deadline(socket, tcp::socket::shutdown_send, clock, kWriteTimeout, executor, cancellation.slot());
  auto op = asio::async_write(socket, rest, deadline.token());
  auto [ec, n] = co_await std::move(op);
  (void)n;
  co_return !ec;
}

// Not a coroutine: it hands the coroutine moved values, never temporaries (g++ 12 destroys a
// temporary passed straight into a coroutine parameter twice).
asio::awaitable<bool> write_all(tcp::socket& socket, std::string bytes, runtime::Clock& clock, std::string tail = {}) {
  return write_all_bytes(socket, std::move(bytes), std::move(tail), clock);
}

// Completes when the peer closes its side (or the socket fails); data it sends is discarded.
asio::awaitable<void> peer_gone(tcp::socket& socket) {
  char scratch[512];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kTuple);
    (void)n;
    if (ec) co_return;
  }
}

// The event stream: headers now, then one chunk per message until the channel closes or the
// client goes away. The service's token ends the whole connection from outside.
asio::awaitable<void> serve_event_stream(tcp::socket& socket, std::shared_ptr<runtime::BroadcastReceiver<std::string>> stream,
                                         runtime::Clock& clock) {
  static constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\nconnection: keep-alive\r\n"
      "access-control-allow-origin: *\r\ntransfer-encoding: chunked\r\n\r\n";
  auto head_op = write_all(socket, std::string(kHead), clock);
  if (!co_await std::move(head_op)) co_return;
  for (;;) {
    auto next_op = stream->recv() || peer_gone(socket);
    auto next = co_await std::move(next_op);
    if (next.index() == 1) co_return;
    auto& message = std::get<0>(next);
    if (!message) {
      if (message.error().kind == runtime::BroadcastRecvError::Kind::Lagged) continue;
      break;
    }
    std::string event = "data: " + *message + "\n\n";
    auto event_op = write_all(socket, fmt::format("{:x}\r\n{}\r\n", event.size(), event), clock);
    if (!co_await std::move(event_op)) co_return;
  }
  auto last_op = write_all(socket, "0\r\n\r\n", clock);
  co_await std::move(last_op);
}

// The status line and the headers; the body follows them in the same write.
std::string response_head(const AdminResponse& response, bool keep_alive) {
  auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
  std::string out = fmt::format("HTTP/1.1 {} {}\r\ncontent-type: {}\r\ncache-control: no-store\r\ncontent-length: {}\r\n",
                                response.status, sv(reason), response.content_type, response.body.size());
  if (!keep_alive) out += "connection: close\r\n";
  out += "\r\n";
  return out;
}


}  // namespace

namespace {
constexpr auto kAcceptBackoff = runtime::AcceptBackoff::doubling(kAcceptBackoffFirst, kAcceptBackoffMax);
}  // namespace

std::chrono::milliseconds next_accept_backoff(std::chrono::milliseconds previous) {
  return kAcceptBackoff.next(previous);
}

namespace {

asio::awaitable<void> serve_admin_requests(tcp::socket& socket, const AdminServerState& state, const tcp::endpoint& peer) {
  runtime::Clock& clock = *state.clock;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  const std::string peer_text = runtime::socket_address_text(peer);
  const std::string peer_ip = peer.address().to_string();
  beast::flat_buffer buffer(kMaxBufferBytes);
  VerifiedBearer verified;
  // An answer is written at once and waits on the loop only for what does not fit the socket's
  // send buffer (write_all_bytes).
  boost::system::error_code mode_error;
  socket.non_blocking(true, mode_error);
  if (mode_error) {
    log_connection_error(error_text(mode_error), peer_text);
    co_return;
  }
  for (;;) {
    // An idle keep-alive connection waits for its next request without a deadline; the head's
    // 10 seconds start with its first byte.
    if (buffer.size() == 0) {
      // The answer has just been sent at once: the client cannot have sent its next request yet,
      // and a read now would fail and cost a second one. The loop's other connections go first.
      auto yield_op = asio::post(executor, asio::use_awaitable);
      co_await std::move(yield_op);
      auto first_op = socket.async_read_some(buffer.prepare(kMaxBufferBytes), kTuple);
      auto [ec, n] = co_await std::move(first_op);
      if (ec) {
        if (ec != asio::error::eof) log_connection_error(error_text(ec), peer_text);
        co_return;
      }
      buffer.commit(n);
    }
    BodyParser parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxBufferBytes));
    parser.body_limit(boost::none);
    // A head that arrived whole is parsed where it lies; only one still arriving is read on, under
    // its deadline.
    boost::system::error_code head_error;
    buffer.consume(parser.put(buffer.data(), head_error));
    if (head_error == http::error::need_more) {
      SocketDeadline deadline(socket, tcp::socket::shutdown_receive, clock, kHeaderReadTimeout, executor,
                              cancellation.slot());
      auto head_op = http::async_read_header(socket, buffer, parser, deadline.token());
      auto [read_error, head_bytes] = co_await std::move(head_op);
      (void)head_bytes;
      if (read_error) {
        log_connection_error(deadline.expired() ? std::string("timeout while reading request head") : read_error.message(),
                             peer_text);
        co_return;
      }
    } else if (head_error) {
      log_connection_error(head_error.message(), peer_text);
      co_return;
    }

    auto& req = parser.get();
    RequestHead request_head;
    request_head.method = sv(req.method_string());
    request_head.target = sv(req.target());
    if (auto it = req.find(http::field::authorization); it != req.end()) request_head.authorization = sv(it->value());
    const bool client_keep_alive = req.keep_alive();
    // An answer to HEAD announces the length of the body but never carries it: the client reads
    // no body, so bytes after the head would be taken for the start of the next answer.
    const bool head_only = req.method() == http::verb::head;

    AdminRequestPlan plan = plan_admin_request(request_head, state, peer_ip, &verified);
    std::string body;
    std::optional<AdminResponse> failed_body;
    if (!plan.answer && route_takes_body(plan.route)) {
      auto read_op = read_admin_body(socket, buffer, parser, plan.settings->request_body_limit_bytes, clock);
      auto read = co_await std::move(read_op);
      if (read) {
        body = std::move(*read);
      } else {
        failed_body = std::move(read.error());
      }
    }
    AdminResponse response;
    if (failed_body) {
      response = std::move(*failed_body);
    } else if (auto now = answer_at_once(plan, state)) {
      response = std::move(*now);
    } else {
      auto route_op = run_admin_route(std::move(plan), std::move(body), state);
      response = co_await std::move(route_op);
    }
    if (response.event_stream) {
      auto stream_op = serve_event_stream(socket, std::move(response.event_stream), clock);
      co_await std::move(stream_op);
      co_return;
    }
    // A body nobody read (a refused request, a route without one) cannot be skipped safely.
    const bool keep_alive = client_keep_alive && parser.is_done() && !response.close_connection;
    std::string response_bytes = response_head(response, keep_alive);
    if (head_only) response.body.clear();
    auto write_op = write_all(socket, std::move(response_bytes), clock, std::move(response.body));
    if (!co_await std::move(write_op) || !keep_alive) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> serve_admin_connection(tcp::socket socket, AdminServerState state, tcp::endpoint peer) {
  auto served = serve_admin_requests(socket, state, peer);
  co_await std::move(served);
}

namespace {

// co_spawn needs a result it can default-construct, which a socket is not.
asio::awaitable<std::optional<std::expected<tcp::socket, boost::system::error_code>>> accept_held(AcceptFn accept) {
  co_return co_await accept();
}

}  // namespace

asio::awaitable<void> run_accept_loop(AcceptFn accept, AdminServerState state, std::function<void()> close_listener) {
  std::vector<runtime::TaskHandle> connections;
  runtime::AcceptOnce accept_once = [accept](asio::cancellation_slot cancel)
      -> asio::awaitable<std::expected<runtime::AcceptedSocket, boost::system::error_code>> {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto op = asio::co_spawn(executor, accept_held(accept), asio::bind_cancellation_slot(cancel, asio::use_awaitable));
    auto held = co_await std::move(op);
    auto& accepted = *held;
    if (!accepted) co_return std::unexpected(accepted.error());
    boost::system::error_code ec;
    tcp::endpoint peer = accepted->remote_endpoint(ec);
    co_return runtime::AcceptedSocket{std::move(*accepted), peer};
  };
  runtime::ConnectionHandler handle = [&connections, state](runtime::AcceptedSocket connection) {
    std::erase_if(connections, [](const runtime::TaskHandle& t) { return t.is_finished(); });
    auto socket = std::make_shared<tcp::socket>(std::move(connection.socket));
    connections.push_back(runtime::spawn_task(socket->get_executor(), [socket, state, peer = connection.peer]() -> asio::awaitable<void> {
      auto op = serve_admin_connection(std::move(*socket), state, peer) || state.cancel.cancelled();
      co_await std::move(op);
    }));
  };
  runtime::AcceptLoopSettings settings;
  settings.events.target = kTarget;
  settings.events.failure_level = log::Level::Error;
  settings.events.failure_message = "Admin listener accept failed";
  settings.events.repeat_message = "Admin listener accept failed";
  settings.events.recovered_level = log::Level::Warn;
  settings.events.recovered_message = "Admin listener accept recovered";
  settings.events.error_text = &error_text;
  settings.backoff = kAcceptBackoff;
  auto loop = runtime::accept_loop(std::move(accept_once), std::move(handle), settings, *state.clock, state.cancel);
  co_await std::move(loop);
  log::info(kTarget, "Admin server shutdown initiated");
  if (close_listener) close_listener();
  for (const auto& task : connections) {
    auto exit = co_await task.join();
    if (exit.kind != runtime::TaskExit::Kind::Finished) {
      std::string error = exit.kind == runtime::TaskExit::Kind::Aborted ? std::string("task was aborted") : exit.error;
      log::warn(kTarget, "Admin connection task failed during shutdown", {{"error", error}});
    }
  }
  log::info(kTarget, "Admin server stopped accepting new connections");
}

asio::awaitable<void> run_admin_server(tcp::acceptor listener, AdminServerState state, std::string bind_text,
                                       std::optional<runtime::OneshotSender<AdminReady>> ready) {
  boost::system::error_code ec;
  auto local = listener.local_endpoint(ec);
  std::string addr = bind_text;
  if (!ec) {
    addr = local.address().is_v6() ? "[" + local.address().to_string() + "]:" + std::to_string(local.port())
                                   : local.address().to_string() + ":" + std::to_string(local.port());
  }
  log::info(kTarget, "Admin server listening", {{"addr", addr}});
  if (ready) (void)std::move(*ready).send(AdminReady{});

  auto acceptor = std::make_shared<tcp::acceptor>(std::move(listener));
  // The socket belongs to the executor its connection will run on.
  AcceptFn accept = [once = runtime::accept_from(acceptor, state.connection_executor)]()
      -> asio::awaitable<std::expected<tcp::socket, boost::system::error_code>> {
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    auto op = once(cancellation.slot());
    auto accepted = co_await std::move(op);
    if (!accepted) co_return std::unexpected(accepted.error());
    co_return std::move(accepted->socket);
  };
  std::function<void()> close = [acceptor] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  };
  auto loop = run_accept_loop(std::move(accept), state, std::move(close));
  co_await std::move(loop);
}

}  // namespace trovane::admin::server

namespace trovane::admin::server {

std::expected<AdminApiStarted, std::string> start_admin_api(asio::any_io_executor executor, AdminApiSettings settings) {
  constexpr std::string_view key = "listeners.admin.bind_addr";
  auto parsed = commons::net::parse_socket_address(settings.bind_addr);
  if (!parsed) return std::unexpected(fmt::format("{} `{}` is invalid: invalid socket address syntax", key, settings.bind_addr));
  auto address = asio::ip::make_address(parsed->ip.to_string());
  tcp::endpoint endpoint(address, parsed->port);
  auto listener = runtime::bind_tcp_listener(executor, endpoint);
  if (!listener) {
    return std::unexpected(
        fmt::format("{} `{}` TCP bind failed: {}", key, settings.bind_addr, error_text(listener.error())));
  }
  const tcp::endpoint local = runtime::reported_address(*listener, endpoint);

  live_metrics().start(executor, settings.live_metrics_interval_ms, settings.core_token.child(), settings.clock);
  auto state = new_admin_server_state(settings.published, settings.core_token.child(), settings.clock);
  state = install_admin_mesh_state(std::move(state), std::move(settings.mesh));
  // Connections run on loops of their own; the server's task owns them and stops them once every
  // connection has ended.
  auto loops = std::make_shared<runtime::IoThreads>(kAdminIoThreads);
  state.connection_executor = [threads = loops.get()] { return threads->next_executor(); };
  state.background = executor;
  auto [ready_tx, ready_rx] = runtime::make_oneshot<AdminReady>();
  auto shared_listener = std::make_shared<tcp::acceptor>(std::move(*listener));
  auto shared_ready = std::make_shared<std::optional<runtime::OneshotSender<AdminReady>>>(std::move(ready_tx));
  std::string bind_text = settings.bind_addr;
  auto task = runtime::spawn_task(executor, [shared_listener, state, bind_text, shared_ready, loops]() -> asio::awaitable<void> {
    auto server = run_admin_server(std::move(*shared_listener), state, bind_text, std::move(*shared_ready));
    co_await std::move(server);
    loops->stop();
  });
  return AdminApiStarted{std::move(task), local, std::move(ready_rx)};
}

}  // namespace trovane::admin::server
