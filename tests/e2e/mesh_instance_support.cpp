/*
 * Builds temporary control-and-relay servers for end-to-end tests and exchanges requests with
 * them. MeshInstance writes a test certificate and a TOML configuration, assembled in this order:
 * a minimal base, an optional bearer-token admin listener, the `[mesh]` section, then caller text.
 * Its start() launches the service on that configuration. InitServerInstance instead runs `mesh
 * init-server`, reads back the printed bootstrap code and the token file, and moves the listeners
 * to loopback ports. Free helpers send raw HTTP/1.1 admin requests, search a service's JSON log
 * lines by message, and drive a test node through hello, join and its first relay ticket.
 */
#include "e2e/mesh_instance_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "mesh/identity/join_code.hpp"
#include "support/file_contents.hpp"
#include "support/test_certificate.hpp"

namespace trovane::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {
// The single `{}` receives the log level in the MeshInstance constructor; the text has no other
// braces, so nothing in it needs escaping.
constexpr std::string_view kMinimalAtLevel =
    "version = 1\n\n[general]\nlog_level = \"{}\"\n\n[dns]\n\n[dns.rules]\ndefault = \"reject\"\n\n[proxy]\n";
}  // namespace

// Keeps drawing TCP ports until UDP port+1 can also be bound on 127.0.0.1. The probe socket closes
// at the end of each iteration, so the UDP port is only seen free, not held.
std::uint16_t free_relay_port() {
  for (;;) {
    const std::uint16_t port = free_tcp_port();
    // For 65535, port + 1 would wrap to 0 in a uint16_t, so that port is skipped.
    if (port == 65535) continue;
    asio::io_context io;
    asio::ip::udp::socket probe(io);
    boost::system::error_code ec;
    probe.open(asio::ip::udp::v4(), ec);
    probe.bind({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port + 1)}, ec);
    if (!ec) return port;
  }
}

// Writes the file names that the tls entries of mesh_server_section refer to by relative path.
void write_mesh_certificate(const fs::path& dir) {
  auto cert = make_test_certificate();
  spit(dir / "mesh.crt", cert.certificate_pem);
  spit(dir / "mesh.key", cert.private_key_pem);
}

// Doubled braces print the literal braces of the TOML inline tables. `enabled` prints as true or
// false. public_endpoint is a fixed name, independent of relay_port.
std::string mesh_server_section(std::uint16_t control_port, std::uint16_t relay_port, bool enabled) {
  return fmt::format(R"(
[mesh]
enabled = {}
node_name = "hub"
roles = ["control", "relay"]

[mesh.control]
listen = "127.0.0.1:{}"
tls = {{ cert_path = "mesh.crt", key_path = "mesh.key" }}

[mesh.relay]
listen = "127.0.0.1:{}"
public_endpoint = "relay.example.net:7444"
tls = {{ cert_path = "mesh.crt", key_path = "mesh.key" }}
)",
                     enabled, control_port, relay_port);
}

MeshInstanceOptions with_extra(std::string extra) {
  MeshInstanceOptions options;
  options.extra = std::move(extra);
  return options;
}

// A port of 0 in the options is replaced by free_tcp_port(). dir, config and state come from
// default member initialisers, so they are ready when the body runs.
MeshInstance::MeshInstance(MeshInstanceOptions options)
    : control_port(options.control_port ? options.control_port : free_tcp_port()),
      relay_port(options.relay_port ? options.relay_port : free_tcp_port()) {
  write_mesh_certificate(dir.path());
  // fmt::runtime is needed because the format string is a runtime string_view, not a literal
  // checked at compile time.
  std::string text = fmt::format(fmt::runtime(kMinimalAtLevel), options.log_level);
  // Only the hash goes into the configuration; the raw token is kept in admin_token for
  // admin_request.
  if (options.admin) {
    admin_port = free_tcp_port();
    auto generated = generate_admin_token(state, dir.path() / "admin-token");
    admin_token = generated.raw;
    text += fmt::format(
        "\n[listeners.admin]\nenabled = true\nbind_addr = \"127.0.0.1:{}\"\n\n[admin]\n[admin.auth]\nmode = "
        "\"bearer\"\ntoken_hash = \"{}\"\n",
        admin_port, generated.hash);
  }
  // Appended after the admin tables so that `[mesh]` and its subtables come last before the extra
  // text.
  text += mesh_server_section(control_port, relay_port, options.enabled);
  // The extra text follows `[mesh.relay]` verbatim, so its keys land in that table unless it opens
  // with its own table header.
  spit(config, text + options.extra);
}

std::vector<std::string> MeshInstance::args() const {
  return {"--state-dir", state.string(), "--config", config.string(), "start"};
}

// `output` names a subdirectory of the temporary directory, so several runs of one instance can
// keep separate output; the child runs with TZ=UTC.
std::unique_ptr<ServiceProcess> MeshInstance::start(const std::string& output) const {
  fs::create_directories(dir.path() / output);
  return std::make_unique<ServiceProcess>(args(), std::vector<std::string>{"TZ=UTC"}, dir.path() / output);
}

// Sends one request with `connection: close` and reads until the server closes; connect and write
// failures throw, and the read error at end of stream is ignored.
AdminAnswer admin_request(std::uint16_t port, std::string_view method, std::string_view target, std::string_view token,
                          std::string_view body) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nhost: x\r\nconnection: close\r\nauthorization: Bearer {}\r\ncontent-type: "
      "application/json\r\ncontent-length: {}\r\n\r\n{}",
      method, target, token, body.size(), body);
  asio::write(s, asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  AdminAnswer answer;
  // The status is bytes 9–11 of the status line: "HTTP/1.1 201 Created" gives "201". A response of
  // 12 bytes or fewer leaves the status at 0.
  if (out.size() > 12) answer.status = std::atoi(out.substr(9, 3).c_str());
  // The body is everything after the first blank line, returned raw; it is empty when no header
  // terminator arrived.
  if (auto at = out.find("\r\n\r\n"); at != std::string::npos) answer.body = out.substr(at + 4);
  return answer;
}

// Returns the first match in log order; a JSON null means no line matched.
nlohmann::json logged_fields(const ServiceProcess& svc, std::string_view message) {
  for (const auto& line : svc.lines()) {
    if (line["fields"]["message"] == message) return line["fields"];
  }
  return nullptr;
}

std::vector<nlohmann::json> all_logged_fields(const ServiceProcess& svc, std::string_view message) {
  std::vector<nlohmann::json> out;
  for (const auto& line : svc.lines()) {
    if (line["fields"]["message"] == message) out.push_back(line["fields"]);
  }
  return out;
}

// A status other than 201 records a non-fatal test failure and returns an empty string, so the
// caller keeps running. A 201 body that is not JSON makes parse throw.
std::string issue_join_code(std::uint16_t admin_port, std::string_view admin_token) {
  auto issued = admin_request(admin_port, "POST", "/api/v1/mesh/join-codes", admin_token, "{}");
  EXPECT_EQ(issued.status, 201) << issued.body;
  if (issued.status != 201) return {};
  return nlohmann::json::parse(issued.body)["data"]["join_code"];
}

std::expected<JoinedNode, std::string> join_with_code(std::uint16_t control_port, std::string_view join_code,
                                                      std::uint32_t key_seed, std::string node_name) {
  // Only the token of the decoded payload is used; the node connects to `control_port`, not to the
  // control named in the code.
  auto payload = mesh::identity::decode_join_code(join_code);
  if (!payload) return std::unexpected("the join code does not decode: " + payload.error().message());
  ControlTestNodeOptions options;
  options.port = control_port;
  options.key_seed = key_seed;
  options.node_name = std::move(node_name);
  return join_with_token(std::move(options), payload->token);
}

// Steps run in order: hello, join, then the next message must be a RelayTicket. Each failure is
// returned with the name of its step as a prefix.
std::expected<JoinedNode, std::string> join_with_token(ControlTestNodeOptions options, std::string token) {
  auto node = ControlTestNode::connect(std::move(options));
  if (!node) return std::unexpected(node.error());
  if (auto hello = (*node)->hello(); !hello) return std::unexpected("hello: " + hello.error().message());
  auto joined = (*node)->join(std::move(token));
  if (!joined) return std::unexpected("join: " + joined.error().message());
  auto ticket = (*node)->expect<wire::RelayTicket>();
  if (!ticket) return std::unexpected("relay ticket: " + ticket.error().message());
  return JoinedNode{std::move(*node), std::move(*joined), std::move(*ticket)};
}

namespace {
// A failed ASSERT returns early from this void function and leaves `text` unchanged; only the
// first occurrence is replaced.
void replace_once(std::string& text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}
}  // namespace

// The ports already come from member initialisers, so init-server receives the admin port
// directly, while the control and relay listen addresses are patched in the configuration
// afterwards.
InitServerInstance::InitServerInstance() {
  init = run_trovane({"--state-dir", state.string(), "mesh", "init-server", "--public-endpoint", "127.0.0.1",
                      "--admin-port", std::to_string(admin_port)});
  EXPECT_EQ(init.exit_status, 0) << init.err;
  constexpr std::string_view kCodeHeading = "Bootstrap join-code (one-shot, share via secure channel only):\n  ";
  // Without the heading, bootstrap_code stays empty; the code is the rest of the line after the
  // heading and its two-space indent.
  if (auto at = init.out.find(kCodeHeading); at != std::string::npos) {
    at += kCodeHeading.size();
    // If no newline follows, find returns npos and the length covers the rest of the output.
    bootstrap_code = init.out.substr(at, init.out.find('\n', at) - at);
  }
  admin_token = slurp(state / "admin.token");
  while (!admin_token.empty() && (admin_token.back() == '\n' || admin_token.back() == '\r')) admin_token.pop_back();
  std::string text = slurp(config);
  // The listen addresses written by init-server must match these strings exactly, or replace_once
  // fails the test.
  replace_once(text, "listen = \"0.0.0.0:8088\"", fmt::format("listen = \"127.0.0.1:{}\"", control_port));
  replace_once(text, "listen = \"0.0.0.0:51820\"", fmt::format("listen = \"127.0.0.1:{}\"", relay_port));
  spit(config, text);
}

std::unique_ptr<ServiceProcess> InitServerInstance::start() const {
  fs::create_directories(dir.path() / "out");
  return std::make_unique<ServiceProcess>(
      std::vector<std::string>{"--state-dir", state.string(), "--config", config.string(), "start"},
      std::vector<std::string>{"TZ=UTC"}, dir.path() / "out");
}

RunResult InitServerInstance::mesh(std::vector<std::string> args, bool json) const {
  std::vector<std::string> all = {"--state-dir", state.string(), "mesh"};
  all.insert(all.end(), args.begin(), args.end());
  // For example, mesh({"list"}, true) runs `--state-dir STATE mesh list --admin-port PORT --json`.
  all.insert(all.end(), {"--admin-port", std::to_string(admin_port)});
  if (json) all.push_back("--json");
  return run_trovane(all, RunOptions{{}, {"TROVANE_ADMIN_TOKEN"}, {}, {}});
}

}  // namespace trovane::testing
