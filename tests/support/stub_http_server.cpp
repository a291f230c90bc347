/*
 * Runs a scripted loopback HTTP server on one background thread. serve() polls the listener in 20
 * ms slices so that it notices the destructor's stop flag. handle() reads one request, runs the
 * hook, records the request and answers it. All state shared with the test sits under mutex_, and
 * the hook runs outside that lock.
 */
#include "support/stub_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace trovane::testing {

std::string stub_http_response(unsigned status, std::string_view body, std::string_view extra_headers) {
  // For example, status 404 with body "{}" gives "HTTP/1.1 404 Stub\r\ncontent-length:
  // 2\r\n\r\n{}"; each extra header line must carry its own CRLF.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Stub\r\ncontent-length: " + std::to_string(body.size()) +
                    "\r\n";
  out += extra_headers;
  out += "\r\n";
  out += body;
  return out;
}

StubHttpServer::StubHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("stub server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("stub server: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Until a reply is scripted, every connection gets a 200 with an ok JSON body.
  last_reply_ = stub_http_response(200, R"({"ok":true,"data":{}})");
  thread_ = std::thread([this] { serve(); });
}

StubHttpServer::~StubHttpServer() {
  // Both loops check the flag at least every 20 ms, so the join waits no longer than the step in
  // progress.
  stop_ = true;
  thread_.join();
  // Stalled connections stay open until here, so their clients see neither an answer nor a close.
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
}

void StubHttpServer::reply(std::string raw) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(raw));
}

void StubHttpServer::reply_json(unsigned status, std::string_view body) { reply(stub_http_response(status, body)); }

void StubHttpServer::stall() { reply(std::string()); }

void StubHttpServer::on_request(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<std::string> StubHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t StubHttpServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<StubHttpServer::Request> StubHttpServer::parsed_requests() const {
  std::vector<Request> out;
  for (const auto& raw : requests()) {
    Request r;
    auto head_end = raw.find("\r\n\r\n");
    r.head = raw.substr(0, head_end);
    r.body = head_end == std::string::npos ? std::string() : raw.substr(head_end + 4);
    auto first_space = r.head.find(' ');
    auto second_space = r.head.find(' ', first_space + 1);
    r.method = r.head.substr(0, first_space);
    r.target = r.head.substr(first_space + 1, second_space - first_space - 1);
    out.push_back(std::move(r));
  }
  return out;
}

void StubHttpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
  }
}

void StubHttpServer::handle(int fd) {
  std::string raw;
  std::size_t wanted = std::string::npos;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stop_ && std::chrono::steady_clock::now() < give_up) {
    if (wanted == std::string::npos) {
      auto head_end = raw.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        auto at = raw.find("content-length:");
        // The match is case-sensitive: only a lower-case content-length counts, and without one
        // the body is taken as empty.
        if (at != std::string::npos && at < head_end) length = std::strtoul(raw.c_str() + at + 15, nullptr, 10);
        wanted = head_end + 4 + length;
      }
    }
    if (wanted != std::string::npos && raw.size() >= wanted) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Reading also stops at end of stream, on a read error, at the 10-second limit or on stop;
    // whatever arrived by then is recorded, complete or not.
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    // Copied out so the hook runs without mutex_ held and may itself call reply() or requests().
    hook = hook_;
  }
  if (hook) hook();
  std::string answer;
  {
    std::lock_guard lock(mutex_);
    ++connections_;
    requests_.push_back(raw);
    if (!replies_.empty()) {
      // A dequeued reply becomes last_reply_ and is repeated once the queue is empty; a stall
      // repeats the same way.
      last_reply_ = std::move(replies_.front());
      replies_.pop_front();
    }
    answer = last_reply_;
    if (answer.empty()) {
      held_.push_back(fd);
      return;
    }
  }
  std::size_t sent = 0;
  while (sent < answer.size()) {
    ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace trovane::testing
