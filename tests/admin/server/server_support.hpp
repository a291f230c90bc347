#pragma once

// An Admin API server running in-process on a free loopback port with a manual clock, and a
// plain blocking client that speaks HTTP/1.1 to it byte by byte.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "admin/admin_token.hpp"
#include "admin/server/server.hpp"
#include "runtime/runtime.hpp"

namespace trovane::admin::server::testing {

struct TestServer {
  TestServer();
  ~TestServer();
  void stop();

  runtime::Runtime rt{2, 8};
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  AdminToken token = generate_admin_token();
  std::shared_ptr<AdminPublishedState> published = std::make_shared<AdminPublishedState>();
  runtime::ShutdownToken core;
  LiveMetricsRegistry registry;
  AdminServerState state;
  boost::asio::ip::tcp::endpoint endpoint;
  runtime::TaskHandle task;
  bool stopped = false;

  std::string bearer() const { return "Bearer " + token.token; }
};

class Client {
 public:
  explicit Client(const boost::asio::ip::tcp::endpoint& endpoint);
  void send(std::string_view bytes);
  // Reads until the peer closes the connection (or `max` bytes).
  std::string read_to_close();
  // Reads exactly one response (head and content-length body).
  std::string read_response();
  // Reads one response's head alone, as an answer to HEAD has no body whatever its content-length;
  // bytes after the head stay for the next read.
  std::string read_head();
  // True when the server has closed the connection (reads EOF).
  bool closed_by_peer();
  void close();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  std::string pending_;
};

// Waits (in real time, briefly) until `pred` holds; for socket delivery, never for protocol time.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5));

std::string get_request(std::string_view target, std::string_view authorization, bool close = true);

}  // namespace trovane::admin::server::testing
