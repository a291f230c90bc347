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

#include "support/test_certificate.hpp"

namespace trovane::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {
constexpr std::string_view kMinimal =
    "version = 1\n\n[general]\nlog_level = \"{}\"\n\n[dns]\n\n[dns.rules]\ndefault = \"reject\"\n\n[proxy]\n";
}  // namespace

void write_text_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uint16_t free_relay_port() {
  for (;;) {
    const std::uint16_t port = free_tcp_port();
    if (port == 65535) continue;
    asio::io_context io;
    asio::ip::udp::socket probe(io);
    boost::system::error_code ec;
    probe.open(asio::ip::udp::v4(), ec);
    probe.bind({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port + 1)}, ec);
    if (!ec) return port;
  }
}

void write_mesh_certificate(const fs::path& dir) {
  auto cert = make_test_certificate();
  write_text_file(dir / "mesh.crt", cert.certificate_pem);
  write_text_file(dir / "mesh.key", cert.private_key_pem);
}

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

MeshInstance::MeshInstance(MeshInstanceOptions options)
    : control_port(options.control_port ? options.control_port : free_tcp_port()),
      relay_port(options.relay_port ? options.relay_port : free_tcp_port()) {
  write_mesh_certificate(dir.path());
  std::string text = fmt::format(fmt::runtime(kMinimal), options.log_level);
  if (options.admin) {
    admin_port = free_tcp_port();
    auto generated = generate_admin_token(state, dir.path() / "admin-token");
    admin_token = generated.raw;
    text += fmt::format(
        "\n[listeners.admin]\nenabled = true\nbind_addr = \"127.0.0.1:{}\"\n\n[admin]\n[admin.auth]\nmode = "
        "\"bearer\"\ntoken_hash = \"{}\"\n",
        admin_port, generated.hash);
  }
  text += mesh_server_section(control_port, relay_port, options.enabled);
  write_text_file(config, text + options.extra);
}

std::vector<std::string> MeshInstance::args() const {
  return {"--state-dir", state.string(), "--config", config.string(), "start"};
}

std::unique_ptr<ServiceProcess> MeshInstance::start(const std::string& output) const {
  fs::create_directories(dir.path() / output);
  return std::make_unique<ServiceProcess>(args(), std::vector<std::string>{"TZ=UTC"}, dir.path() / output);
}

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
  if (out.size() > 12) answer.status = std::atoi(out.substr(9, 3).c_str());
  if (auto at = out.find("\r\n\r\n"); at != std::string::npos) answer.body = out.substr(at + 4);
  return answer;
}

nlohmann::json logged_fields(const ServiceProcess& svc, std::string_view message) {
  for (const auto& line : svc.lines()) {
    if (line["fields"]["message"] == message) return line["fields"];
  }
  return nullptr;
}

}  // namespace trovane::testing
