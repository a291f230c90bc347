/*
 * End-to-end tests of the admin HTTP server over real loopback sockets. They cover exact response
 * envelopes and headers, keep-alive and pipelined requests, HEAD, body size limits, and head, body
 * and write deadlines driven by the manual clock. They also cover token reloads on an open
 * connection, the live metrics event stream, shutdown and its log lines, back-off in the accept
 * loop, and start-up errors. Each test builds its own TestServer, so no rate windows, settings or
 * connections carry from one test to the next.
 */
#include "admin/server/server.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>
#include <thread>

#include "admin/server/router.hpp"
#include "admin/server/server_support.hpp"
#include "support/log_capture.hpp"

namespace trovane::admin::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Client;
using testing::eventually;
using testing::get_request;
using testing::TestServer;

// Adding 4 skips the blank line; the response must contain a complete head.
std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

// Announces a content-length of its own, so tests can send the body in pieces, wrongly sized, or
// not at all.
std::string post_head(std::string_view path, std::string_view authorization, std::size_t length) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nhost: x\r\nauthorization: " + std::string(authorization) +
         "\r\ncontent-length: " + std::to_string(length) + "\r\n\r\n";
}

// read_to_close can finish because get_request asks for connection: close by default.
TEST(AdminServer, UnknownPathAnswersTheExactEnvelopeWithNoStore) {
  TestServer server;
  Client c(server.endpoint);
  c.send(get_request("/nope", server.bearer()));
  std::string r = c.read_to_close();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 404 Not Found\r\n")) << r;
  EXPECT_NE(r.find("\r\ncache-control: no-store\r\n"), std::string::npos);
  EXPECT_NE(r.find("\r\ncontent-type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(body_of(r), R"({"ok":false,"error":{"code":"not_found","message":"not found","retryable":false}})");
}

// Both requests keep their connections open; closing a must not disturb b, which is served again
// afterwards.
TEST(AdminServer, KeepAliveConnectionsServeSeveralRequestsConcurrently) {
  TestServer server;
  Client a(server.endpoint), b(server.endpoint);
  a.send(get_request("/readyz", server.bearer(), false));
  b.send(get_request("/readyz", server.bearer(), false));
  EXPECT_EQ(body_of(a.read_response()), R"({"ok":true,"data":{"status":"ok","upstreams":[]}})");
  EXPECT_EQ(body_of(b.read_response()), R"({"ok":true,"data":{"status":"ok","upstreams":[]}})");
  a.close();
  b.send(get_request("/readyz", server.bearer(), false));
  EXPECT_TRUE(b.read_response().starts_with("HTTP/1.1 200 OK"));
}

// Compared as an exact string, so header order and spelling matter: content-type, cache-control,
// then content-length.
std::string envelope_head(std::string_view status_line, std::string_view envelope) {
  return "HTTP/1.1 " + std::string(status_line) + "\r\ncontent-type: application/json\r\ncache-control: no-store\r\n" +
         "content-length: " + std::to_string(envelope.size()) + "\r\n\r\n";
}

// HEAD selects no route, so every answer to it is an error envelope; whichever step answers, the
// head announces the envelope's length and nothing follows it, and the connection goes on.
TEST(AdminServer, HeadIsAnsweredWithTheHeadAloneAndTheConnectionServesTheNextRequest) {
  constexpr std::string_view kNotFound =
      R"({"ok":false,"error":{"code":"not_found","message":"not found","retryable":false}})";
  constexpr std::string_view kUnauthorized =
      R"({"ok":false,"error":{"code":"unauthorized","message":"unauthorized","retryable":false}})";
  constexpr std::string_view kRateLimited =
      R"({"ok":false,"error":{"code":"rate_limited","message":"rate limit exceeded","retryable":true}})";
  struct Case {
    std::string_view name;
    std::string_view target;
    bool authorised;
    bool public_livez;
    std::uint32_t rate_limit;
    bool refused_before;  // one refused GET first spends the failed attempts' window
    std::string_view status_line;
    std::string_view envelope;
  };
  // With a limit of 1, the unauthorised GET spends the failed attempts' window, so the tokenless
  // HEAD that follows is answered 429 rather than 401.
  const Case cases[] = {
      {"unknown path", "/nope", true, false, 120, false, "404 Not Found", kNotFound},
      {"route that answers GET", "/api/v1/admin/status", true, false, 120, false, "404 Not Found", kNotFound},
      {"public probe is not public to HEAD", "/livez", false, true, 120, false, "401 Unauthorized", kUnauthorized},
      {"refused for its token", "/nope", false, false, 120, false, "401 Unauthorized", kUnauthorized},
      {"refused by the rate limit", "/nope", false, false, 1, true, "429 Too Many Requests", kRateLimited},
  };
  // A fresh server for each case keeps rate windows and settings from carrying over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    AdminRuntimeSettings s = *server.published->settings.load();
    s.public_livez = c.public_livez;
    s.rate_limit_per_minute = c.rate_limit;
    server.published->settings.store(s);
    Client client(server.endpoint);
    if (c.refused_before) {
      client.send(get_request("/nope", "", false));
      EXPECT_TRUE(client.read_response().starts_with("HTTP/1.1 401 ")) << "the refused GET";
    }
    std::string head = "HEAD " + std::string(c.target) + " HTTP/1.1\r\nhost: x\r\n";
    if (c.authorised) head += "authorization: " + server.bearer() + "\r\n";
    client.send(head + "\r\n");
    // read_head stops at the blank line, leaving any later bytes for the next read.
    EXPECT_EQ(client.read_head(), envelope_head(c.status_line, c.envelope));
    // Any body bytes after the HEAD answer would come first here.
    client.send(get_request("/nope", server.bearer(), false));
    // Any body bytes sent after the HEAD answer would sit at the front of this read and break the
    // exact comparison.
    EXPECT_EQ(client.read_response(), envelope_head("404 Not Found", kNotFound) + std::string(kNotFound));
  }
}

// With a limit of 16, a 16-byte body is read and reaches the route, whatever else it answers. A
// 17-byte body gets 413 with connection: close, and the server then closes the socket.
TEST(AdminServer, BodyOfExactlyTheLimitIsReadAndOneMoreByteIs413AndClosesTheConnection) {
  TestServer server;
  AdminRuntimeSettings s = *server.published->settings.load();
  s.request_body_limit_bytes = 16;
  server.published->settings.store(s);
  const std::string path = "/api/v1/mesh/tokens/jc_abc/revoke";
  {
    Client c(server.endpoint);
    c.send(post_head(path, server.bearer(), 16) + std::string(16, ' '));
    std::string r = c.read_response();
    EXPECT_EQ(r.find("payload_too_large"), std::string::npos) << r;
  }
  Client c(server.endpoint);
  c.send(post_head(path, server.bearer(), 17) + std::string(17, ' '));
  std::string r = c.read_response();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 413")) << r;
  EXPECT_EQ(body_of(r),
            R"({"ok":false,"error":{"code":"payload_too_large","message":"request body too large","retryable":false}})");
  EXPECT_NE(r.find("connection: close"), std::string::npos);
  EXPECT_TRUE(c.closed_by_peer());
}

// The body is announced at 100 MB but never sent: the invalid node ref gets its 400 from the head
// alone, then the connection is closed.
TEST(AdminServer, BadPathSegmentIsAnsweredBeforeAHugeBodyIsRead) {
  TestServer server;
  Client c(server.endpoint);
  c.send(post_head("/api/v1/mesh/nodes/xyz/disable", server.bearer(), 100'000'000));
  std::string r = c.read_response();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 400")) << r;
  EXPECT_NE(r.find("node_ref path segment is invalid"), std::string::npos);
  EXPECT_TRUE(c.closed_by_peer());
}

// The body's deadlines run on the server's clock; the test moves it and waits only for bytes to
// travel over the loopback.
struct SlowBody : ::testing::Test {
  TestServer server;
  Client client{server.endpoint};
  // Waits until the server is sleeping on the manual clock, so advancing it lands on a live
  // deadline rather than before the wait exists.
  void armed() { ASSERT_TRUE(eventually([&] { return server.clock->sleepers() >= 1; })); }
};

// A body gets 10 seconds between reads and 30 in all. Three 9-second gaps each stay under 10, yet
// after 27 seconds the next wait is capped at the 3 that remain. Advancing 2 leaves it at 29,
// short of the limit; advancing 2 more reaches 31 and ends the body.
TEST_F(SlowBody, OneByteEveryNineSecondsIsCutOffOnceThirtySecondsHavePassed) {
  client.send(post_head("/api/v1/mesh/tokens/jc_abc/revoke", server.bearer(), 100) + "x");
  for (int i = 0; i < 3; ++i) {
    armed();
    // Gives the server time to take the byte and arm its next wait before armed counts sleepers
    // again.
    std::this_thread::sleep_for(50ms);  // the armed wait may still be the previous one
    server.clock->advance(9s);
    client.send("x");
  }
  // 27 seconds in: the next wait is bounded by the 3 seconds that remain.
  std::this_thread::sleep_for(50ms);
  armed();
  server.clock->advance(2s);
  std::this_thread::sleep_for(50ms);
  server.clock->advance(2s);
  std::string r = client.read_response();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 400")) << r;
  EXPECT_NE(r.find("request body timed out"), std::string::npos);
  EXPECT_TRUE(client.closed_by_peer());
}

// 9 seconds of silence is tolerated; the tenth second reaches the idle limit.
TEST_F(SlowBody, NothingForTenSecondsEndsTheBody) {
  client.send(post_head("/api/v1/mesh/tokens/jc_abc/revoke", server.bearer(), 100));
  armed();
  std::this_thread::sleep_for(50ms);
  server.clock->advance(9s);
  std::this_thread::sleep_for(50ms);
  server.clock->advance(1s);
  std::string r = client.read_response();
  EXPECT_NE(r.find("request body timed out"), std::string::npos) << r;
}

// The head's 10 seconds run from its first byte: 6 plus 4 seconds ends it, although more bytes
// arrived at 6.
TEST_F(SlowBody, AHeadStillIncompleteTenSecondsAfterItsFirstByteEndsTheConnection) {
  client.send("GET /readyz HTTP/1.1\r\n");
  armed();
  std::this_thread::sleep_for(50ms);
  server.clock->advance(6s);
  client.send("host: x\r\n");  // more of the head does not buy more time
  std::this_thread::sleep_for(50ms);
  server.clock->advance(4s);
  EXPECT_TRUE(client.closed_by_peer());
}

// A client that sends requests but stops reading the answers: the write that cannot finish is
// given up 30 seconds in, and the connection ends instead of waiting for ever.
TEST_F(SlowBody, AClientThatStopsReadingIsCutOffThirtySecondsIntoAWrite) {
  AdminRuntimeSettings s = *server.published->settings.load();
  s.rate_limit_per_minute = 1'000'000;
  server.published->settings.store(s);
  asio::io_context io;
  asio::ip::tcp::socket reader(io);
  reader.open(asio::ip::tcp::v4());
  // A small receive buffer makes the server's writes block early, once this socket and the
  // server's send buffer are full.
  reader.set_option(asio::socket_base::receive_buffer_size(4096));
  reader.connect(server.endpoint);
  const int fd = reader.native_handle();
  // Far more answers than the sockets can hold; the sender stops once the connection is gone.
  std::thread sender([&] {
    const std::string request = get_request("/api/v1/admin/status", server.bearer(), false);
    for (int i = 0; i < 20000; ++i) {
      // MSG_NOSIGNAL turns a send on a closed connection into an error instead of a SIGPIPE that
      // would end the process.
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return;
    }
  });
  std::this_thread::sleep_for(500ms);  // the server fills the socket and waits for the client
  // 31 seconds passes the 30-second limit on the blocked write.
  server.clock->advance(31s);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[65536];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  const int error = n < 0 ? errno : 0;
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  // recv returns 0 on EOF (error 0) or fails with ECONNRESET when the server drops the connection
  // with unread data; either means the server gave up.
  EXPECT_TRUE(error == 0 || error == ECONNRESET) << "the server still holds the connection: " << std::strerror(error);
}

// Answers that the client's small socket cannot hold are written in parts: each part carries on
// exactly where the previous one stopped, and the next request is read only after its answer.
TEST(AdminServer, PipelinedAnswersLargerThanTheClientsSocketArriveWholeAndInOrder) {
  TestServer server;
  AdminRuntimeSettings s = *server.published->settings.load();
  s.rate_limit_per_minute = 1'000'000;
  server.published->settings.store(s);
  const std::string status = get_request("/api/v1/admin/status", server.bearer(), false);
  Client first(server.endpoint);
  first.send(status);
  // The answer from a separate connection is the reference; each pipelined answer must be
  // byte-identical to it, which holds because the manual clock does not move.
  const std::string answer = first.read_response();
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;

  asio::io_context io;
  asio::ip::tcp::socket reader(io);
  reader.open(asio::ip::tcp::v4());
  reader.set_option(asio::socket_base::receive_buffer_size(4096));
  reader.connect(server.endpoint);
  constexpr int kRequests = 200;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += status;
  requests += get_request("/nope", server.bearer(), true);
  asio::write(reader, asio::buffer(requests));
  std::string expected;
  for (int i = 0; i < kRequests; ++i) expected += answer;
  // 81 is the byte length of the not-found envelope, and connection: close appears because that
  // last request asked for it.
  expected += "HTTP/1.1 404 Not Found\r\ncontent-type: application/json\r\ncache-control: no-store\r\n"
              "content-length: 81\r\nconnection: close\r\n\r\n"
              R"({"ok":false,"error":{"code":"not_found","message":"not found","retryable":false}})";
  std::string got;
  char chunk[1024];
  boost::system::error_code ec;
  // Reading until got exceeds expected would also catch surplus bytes; the loop normally ends with
  // EOF after the close.
  while (got.size() <= expected.size()) {
    const std::size_t n = reader.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    got.append(chunk, n);
  }
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the answers differ from the first one";
}

// One keep-alive connection across reloads of the token: each request is authorised against the
// token configured when it arrives, never against what the connection had authorised before.
TEST(AdminServer, AReloadedTokenTakesEffectAtTheNextRequestOnAnOpenConnection) {
  TestServer server;
  const AdminToken replacement = generate_admin_token();
  const std::string old_bearer = server.bearer();
  const std::string new_bearer = "Bearer " + replacement.token;
  struct Case {
    std::string_view step;
    std::optional<config::AdminTokenHash> configured;
    std::string authorization;
    std::string_view status_line;
  };
  // Each step publishes a hash before its request, so the header sent is checked against the hash
  // configured at that moment. With nullopt no bearer token is accepted.
  const Case cases[] = {
      {"first request", server.token.hash, old_bearer, "HTTP/1.1 200 OK\r\n"},
      {"same header again", server.token.hash, old_bearer, "HTTP/1.1 200 OK\r\n"},
      {"old token after the reload", replacement.hash, old_bearer, "HTTP/1.1 401 Unauthorized\r\n"},
      {"new token", replacement.hash, new_bearer, "HTTP/1.1 200 OK\r\n"},
      {"a wrong token after a verified one", replacement.hash, old_bearer, "HTTP/1.1 401 Unauthorized\r\n"},
      {"no token configured any more", std::nullopt, new_bearer, "HTTP/1.1 401 Unauthorized\r\n"},
  };
  Client c(server.endpoint);
  for (const auto& step : cases) {
    SCOPED_TRACE(step.step);
    AdminRuntimeSettings s = *server.published->settings.load();
    s.token_hash = step.configured;
    server.published->settings.store(s);
    c.send(get_request("/api/v1/admin/status", step.authorization, false));
    const std::string answer = c.read_response();
    EXPECT_TRUE(answer.starts_with(step.status_line)) << answer;
  }
}

TEST(AdminServer, LiveMetricsStreamHeadersSubscriberCountAndEndAtShutdown) {
  TestServer server;
  Client stream(server.endpoint);
  // The token is accepted in the query here, and nowhere else, as the route below shows.
  stream.send(get_request("/api/metrics/live?access_token=" + server.token.token, "", false));
  // The stream is chunked with no content-length, so read_response returns the head alone.
  std::string head = stream.read_response();
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\nconnection: "
            "keep-alive\r\naccess-control-allow-origin: *\r\ntransfer-encoding: chunked\r\n\r\n");
  EXPECT_TRUE(eventually([&] { return server.registry.status().subscriber_count == 1; }));

  // The query token is refused on every other route.
  Client other(server.endpoint);
  other.send(get_request("/api/v1/admin/status?access_token=" + server.token.token, ""));
  EXPECT_TRUE(other.read_to_close().starts_with("HTTP/1.1 401"));

  Client status(server.endpoint);
  status.send(get_request("/api/v1/admin/status", server.bearer()));
  EXPECT_NE(status.read_to_close().find(R"("live_available":true,"live_subscriber_count":1)"), std::string::npos);

  stream.close();
  // Closing the client is noticed by the server, which drops the subscriber.
  EXPECT_TRUE(eventually([&] { return server.registry.status().subscriber_count == 0; }));

  Client second(server.endpoint);
  second.send(get_request("/api/metrics/live", server.bearer(), false));
  second.read_response();
  EXPECT_TRUE(eventually([&] { return server.registry.status().subscriber_count == 1; }));
  // stop cancels core, which ends the open stream and closes its connection.
  server.stop();
  EXPECT_TRUE(second.closed_by_peer());
}

TEST(AdminServer, LiveMetricsWithoutARegisteredBroadcasterIs503Retryable) {
  TestServer server;
  LiveMetricsRegistry empty;
  // A registry that was never started stands in for no broadcaster; the route is run directly,
  // without a socket.
  server.state.live_metrics = &empty;
  auto plan = plan_admin_request({"GET", "/api/metrics/live", server.bearer()}, server.state, "127.0.0.1");
  auto r = server.rt.block_on(run_admin_route(std::move(plan), {}, server.state));
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body,
            R"({"ok":false,"error":{"code":"metrics_live_unavailable","message":"metrics live broadcast not available","retryable":true}})");
}

TEST(AdminServer, ShutdownClosesIdleAndBusyConnectionsAndLogsInOrder) {
  // Capture starts before the server is built, so its start-up lines are recorded too.
  trovane::testing::CapturedLog captured;
  TestServer server;
  Client idle(server.endpoint);
  idle.send(get_request("/readyz", server.bearer(), false));
  idle.read_response();
  Client half(server.endpoint);
  half.send("GET /readyz HTTP/1.1\r\n");
  // One connection is idle between requests and one is halfway through a head; shutdown must close
  // both.
  server.stop();
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(half.closed_by_peer());
  std::vector<std::string> messages;
  for (const auto& line : captured.lines()) {
    if (line["target"] == "trovane_core::admin::server") messages.push_back(line["fields"]["message"]);
    // Shutdown must not log at WARN.
    EXPECT_NE(line["level"], "WARN");
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"Metrics live broadcast started (on-demand)", "Admin server listening",
                                                "Admin server shutdown initiated",
                                                "Admin server stopped accepting new connections"}));
  for (const auto& message : messages) {
    SCOPED_TRACE(message);
    captured.expect_event({"INFO", "trovane_core::admin::server", message});
  }
}

// Deliberate: a failing accept (EMFILE) does not clear by retrying at once, so the loop pauses with
// a doubling back-off and logs the episode's first failure at ERROR, its repeats at DEBUG.
TEST(AdminServer, AcceptFailuresBackOffInsteadOfSpinningAndLogOncePerEpisode) {
  trovane::testing::CapturedLog captured;
  runtime::Runtime rt{2, 8};
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::ShutdownToken token;
  auto state = new_admin_server_state(std::make_shared<AdminPublishedState>(), token, clock);
  auto attempts = std::make_shared<std::atomic<int>>(0);
  // Every accept fails with EMFILE, so each attempt after the first comes only after a back-off
  // sleep.
  AcceptFn accept = [attempts]() -> asio::awaitable<std::expected<asio::ip::tcp::socket, boost::system::error_code>> {
    ++*attempts;
    co_return std::unexpected(boost::system::error_code(EMFILE, boost::system::system_category()));
  };
  auto task = runtime::spawn_task(rt.executor(), [accept, state]() -> asio::awaitable<void> {
    auto op = run_accept_loop(accept, state, {});
    co_await std::move(op);
  });
  // One sleeper means the loop has failed once and is in its first pause.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  EXPECT_EQ(*attempts, 1);
  clock->advance(49ms);
  // A real sleep gives a wrongly early retry the chance to show up before attempts is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*attempts, 1);
  clock->advance(1ms);
  // At exactly 50 ms the second attempt runs and the loop sleeps again.
  ASSERT_TRUE(eventually([&] { return *attempts == 2 && clock->sleepers() == 1; }));
  clock->advance(99ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*attempts, 2);  // the second pause is 100 ms
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return *attempts == 3; }));
  token.cancel();
  rt.block_on([task]() -> asio::awaitable<void> { co_await task.join(); }());
  // Three failures in one episode log a single ERROR; repeats go to DEBUG.
  EXPECT_EQ(captured.expect_event({"ERROR", "trovane_core::admin::server", "Admin listener accept failed"}).size(), 1u);
  // The back-off starts at 50 ms from 0 and doubles, capped at 1000 ms: 800 gives 1000, not 1600.
  EXPECT_EQ(next_accept_backoff(0ms), 50ms);
  EXPECT_EQ(next_accept_backoff(800ms), 1000ms);
  EXPECT_EQ(next_accept_backoff(1000ms), 1000ms);
}

// The episode's end is told too: the first accept that succeeds after failures logs WARN
// "Admin listener accept recovered" with the failed attempts, and a later failure opens a new
// episode with its own ERROR.
TEST(AdminServer, AnAcceptThatSucceedsAfterFailuresEndsTheEpisode) {
  trovane::testing::CapturedLog captured;
  runtime::Runtime rt{2, 8};
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::ShutdownToken token;
  auto state = new_admin_server_state(std::make_shared<AdminPublishedState>(), token, clock);
  auto attempts = std::make_shared<std::atomic<int>>(0);
  // Attempts 1 and 3 fail and attempt 2 succeeds, giving two failure episodes around one recovery.
  AcceptFn accept = [attempts]() -> asio::awaitable<std::expected<asio::ip::tcp::socket, boost::system::error_code>> {
    // The second attempt hands over an open socket that is connected to nothing: its connection
    // ends at its first read.
    if (++*attempts == 2) {
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      socket.open(asio::ip::tcp::v4());
      co_return std::move(socket);
    }
    co_return std::unexpected(boost::system::error_code(EMFILE, boost::system::system_category()));
  };
  auto task = runtime::spawn_task(rt.executor(), [accept, state]() -> asio::awaitable<void> {
    auto op = run_accept_loop(accept, state, {});
    co_await std::move(op);
  });
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  // The first pause ends; attempt 2 succeeds and ends that episode, and attempt 3 fails at once,
  // so the loop sleeps again.
  clock->advance(50ms);
  ASSERT_TRUE(eventually([&] { return *attempts == 3 && clock->sleepers() == 1; }));
  token.cancel();
  rt.block_on([task]() -> asio::awaitable<void> { co_await task.join(); }());
  EXPECT_EQ(captured.expect_event({"ERROR", "trovane_core::admin::server", "Admin listener accept failed"}).size(), 2u);
  const auto recovered =
      captured.expect_event({"WARN", "trovane_core::admin::server", "Admin listener accept recovered"});
  ASSERT_EQ(recovered.size(), 1u);
  // The recovery reports the single failed attempt of the episode it ends.
  EXPECT_EQ(recovered[0]["failed_attempts"], 1);
}

TEST(AdminServer, StartStepRefusesAHostNameAndABusyPort) {
  runtime::Runtime rt{1, 4};
  AdminApiSettings settings;
  settings.published = std::make_shared<AdminPublishedState>();
  settings.bind_addr = "localhost:9898";
  // A bind address must be a numeric socket address; a host name is refused before any socket is
  // opened.
  auto r = start_admin_api(rt.executor(), settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "listeners.admin.bind_addr `localhost:9898` is invalid: invalid socket address syntax");

  // The acceptor stays open for the rest of the test, so its port is still busy when the server
  // tries to bind it.
  asio::ip::tcp::acceptor busy(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  settings.bind_addr = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
  r = start_admin_api(rt.executor(), settings);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("listeners.admin.bind_addr `" + settings.bind_addr + "` TCP bind failed: "))
      << r.error();
}

}  // namespace
}  // namespace trovane::admin::server
