#pragma once

// The Admin API's HTTP/1.1 server on its loopback listener: the accept loop, one task per
// connection, and the start step that binds the listener and spawns the service.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "admin/server/server_state.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace trovane::admin::server {

inline constexpr std::chrono::seconds kHeaderReadTimeout{10};
inline constexpr std::size_t kMaxBufferBytes = 65536;
inline constexpr std::chrono::seconds kBodyFrameTimeout{10};
inline constexpr std::chrono::seconds kBodyTotalTimeout{30};
inline constexpr std::chrono::seconds kWriteTimeout{30};

// Deliberate departure from accepting again at once after a failed accept: the loop pauses instead
// of spinning (EMFILE does not clear by retrying at once): 50 ms first, doubling up to one second,
// back to none after a success. An episode logs its first failure at ERROR "Admin listener accept
// failed", the repeats at DEBUG, and its end at WARN "Admin listener accept recovered".
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{50};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
std::chrono::milliseconds next_accept_backoff(std::chrono::milliseconds previous);

// The threads the connections run on, each connection on one of them from accept to close.
inline constexpr std::size_t kAdminIoThreads = 2;

struct AdminReady {};

// The accept loop task: reports on `ready` once it listens, and returns when the state's token is
// cancelled and every connection task has ended. Never fails.
boost::asio::awaitable<void> run_admin_server(boost::asio::ip::tcp::acceptor listener, AdminServerState state,
                                              std::string bind_text,
                                              std::optional<runtime::OneshotSender<AdminReady>> ready);

// Serves one connection until the peer closes it, an HTTP error ends it, or the token fires.
boost::asio::awaitable<void> serve_admin_connection(boost::asio::ip::tcp::socket socket, AdminServerState state,
                                                    boost::asio::ip::tcp::endpoint peer);

// The accept loop over any source of connections, for tests that make accepting fail.
using AcceptFn = std::function<boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, boost::system::error_code>>()>;
boost::asio::awaitable<void> run_accept_loop(AcceptFn accept, AdminServerState state,
                                             std::function<void()> close_listener);

struct AdminApiSettings {
  std::string bind_addr;  // `listeners.admin.bind_addr` as configured
  std::uint64_t live_metrics_interval_ms = 1000;
  std::shared_ptr<AdminPublishedState> published;
  runtime::ShutdownToken core_token;
  std::optional<MeshAdminContext> mesh;
  std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
};

struct AdminApiStarted {
  runtime::TaskHandle task;
  boost::asio::ip::tcp::endpoint local_endpoint;
  runtime::Receiver<AdminReady> ready;  // one value once the service listens; closed if it ended first
};

// The Admin API step of the service start: binds the listener (a bad address or a failed bind is
// an error text and nothing runs), registers the live-metrics broadcaster, builds the state and
// spawns the server. The listener accepts into its backlog from here on.
std::expected<AdminApiStarted, std::string> start_admin_api(boost::asio::any_io_executor executor,
                                                            AdminApiSettings settings);

}  // namespace trovane::admin::server
