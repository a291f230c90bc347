#pragma once

// A scripted HTTP server on a loopback port chosen by the kernel: it records each request (head
// and body) and answers it with the next scripted reply, or holds the connection open without a
// word. One connection at a time, one request per connection, for clients that open a fresh
// connection per request.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace trovane::testing {

// "HTTP/1.1 {status} Stub\r\ncontent-length: ...\r\n{headers}\r\n{body}".
std::string stub_http_response(unsigned status, std::string_view body, std::string_view extra_headers = {});

class StubHttpServer {
 public:
  StubHttpServer();
  ~StubHttpServer();
  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Raw bytes for the next connection; the last reply is repeated once the queue runs dry.
  void reply(std::string raw);
  void reply_json(unsigned status, std::string_view body);
  // The next connection is read and then left hanging without an answer.
  void stall();
  // Runs on the server's thread once each request has been read, before it is answered.
  void on_request(std::function<void()> hook);

  std::vector<std::string> requests() const;
  std::size_t connections() const;

  struct Request {
    std::string method;
    std::string target;
    std::string head;  // request line and headers, lower-case names untouched
    std::string body;
  };
  std::vector<Request> parsed_requests() const;

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::deque<std::string> replies_;  // "" means stall
  std::string last_reply_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::size_t connections_ = 0;
  std::function<void()> hook_;
  std::thread thread_;
};

}  // namespace trovane::testing
