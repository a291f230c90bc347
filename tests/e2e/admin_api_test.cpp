/*
 * End-to-end test of the Admin API on a real `trovane start` launched through `AdminInstance`.
 * Each request goes out as raw HTTP/1.1 on its own loopback connection. The test checks the public
 * probe, the JSON error envelope, bearer-token refusals and the status payload. It then sends
 * SIGINT and checks the exit code, the order of the shutdown log messages and that the raw token
 * never appears in the logs.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/admin_instance.hpp"
#include "e2e/service_support.hpp"

namespace trovane::testing {
namespace {

namespace asio = boost::asio;

// One request on its own connection; the whole response as received.
std::string http(std::uint16_t port, std::string_view method, std::string_view target, std::string_view token) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  // "connection: close" makes the server end the stream after one response, so reading to EOF
  // yields exactly that response.
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\n";
  // The header is sent only for a non-empty token, so passing "" tests an unauthenticated request.
  if (!token.empty()) req += "authorization: Bearer " + std::string(token) + "\r\n";
  req += "\r\n";
  asio::write(s, asio::buffer(req));
  std::string out;
  boost::system::error_code ec;
  // The end-of-stream error is captured in `ec` so reaching EOF does not throw.
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

std::string body(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

TEST(AdminApiBinary, AnswersProbesEnvelopesAndOnlyTheGeneratedToken) {
  AdminInstance inst;
  auto service = inst.start(true);
  // /livez answers without a token because `start(true)` writes `public_livez = true`.
  EXPECT_EQ(body(http(inst.port, "GET", "/livez", "")), "ok\n");
  std::string nope = http(inst.port, "GET", "/nope", inst.token);
  EXPECT_NE(nope.find("cache-control: no-store"), std::string::npos);
  EXPECT_EQ(body(nope), R"({"ok":false,"error":{"code":"not_found","message":"not found","retryable":false}})");
  EXPECT_NE(http(inst.port, "GET", "/metrics", inst.token).find("\"metrics_unavailable\""), std::string::npos);
  EXPECT_EQ(body(http(inst.port, "POST", "/livez", inst.token)),
            R"({"ok":false,"error":{"code":"not_found","message":"not found","retryable":false}})");

  auto status = nlohmann::json::parse(body(http(inst.port, "GET", "/api/v1/admin/status", inst.token)));
  EXPECT_EQ(status["data"]["endpoints"].size(), 3u);
  // `token_hash8` must equal the 8 characters of the stored hash that follow its first 7.
  EXPECT_EQ(status["data"]["token_hash8"], inst.hash.substr(7, 8));
  EXPECT_EQ(status["data"]["services"]["metrics"]["live_available"], true);

  std::string changed = inst.token;
  // Flipping the first character gives a same-length wrong token, which must get a 401.
  changed[0] = changed[0] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(http(inst.port, "GET", "/api/v1/admin/status", changed).starts_with("HTTP/1.1 401"));
  EXPECT_TRUE(http(inst.port, "GET", "/health", "").starts_with("HTTP/1.1 401"));
  EXPECT_NE(body(http(inst.port, "GET", "/api/v1/mesh/status", inst.token)).find("mesh is not enabled"),
            std::string::npos);

  service->signal(SIGINT);
  EXPECT_EQ(service->wait_exit(), 0);
  auto names = messages(service->lines());
  // `at` returns `names.size()` for a missing message, so comparing against the size proves the
  // message was logged.
  auto at = [&](std::string_view m) { return std::find(names.begin(), names.end(), m) - names.begin(); };
  EXPECT_LT(at("Admin server shutdown initiated"), at("Admin server stopped accepting new connections"));
  EXPECT_LT(at("Admin server stopped accepting new connections"), static_cast<long>(names.size()));
  for (const auto& line : service->lines()) EXPECT_EQ(line.dump().find(inst.token), std::string::npos);
}

}  // namespace
}  // namespace trovane::testing
