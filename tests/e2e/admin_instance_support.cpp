#include "e2e/admin_instance.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <random>

namespace trovane::testing {

// A port that a server started a moment later can bind. It is picked below the kernel's ephemeral
// range, so that no outgoing connection of a test running beside this one is given the same port
// between the pick and the server's bind (which made a start fail with "Address already in use").
std::uint16_t free_tcp_port() {
  namespace asio = boost::asio;
  asio::io_context io;
  const auto bindable = [&](std::uint16_t port) {
    asio::ip::tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(asio::ip::tcp::v4(), ec);
    if (!ec) a.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  };
  unsigned ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  if (ephemeral_low > 11024) {
    thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<unsigned> below_ephemeral(ephemeral_low - 10000, ephemeral_low - 2);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = static_cast<std::uint16_t>(below_ephemeral(pick));
      if (bindable(port)) return port;
    }
  }
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

GeneratedAdminToken generate_admin_token(const std::filesystem::path& state, const std::filesystem::path& output_file) {
  std::vector<std::string> args{"admin", "token", "generate", "--show-token", "--state-dir", state.string()};
  if (!output_file.empty()) args.insert(args.end(), {"--output-file", output_file.string()});
  auto gen = run_trovane(args);
  EXPECT_EQ(gen.exit_status, 0) << gen.err;
  auto field = [&](std::string_view name) -> std::string {
    auto at = gen.out.find(std::string(name) + ": ");
    if (at == std::string::npos) return {};
    return gen.out.substr(at + name.size() + 2, gen.out.find('\n', at) - at - name.size() - 2);
  };
  return {field("raw_token"), field("token_hash")};
}

AdminInstance::AdminInstance() {
  auto generated = generate_admin_token(state);
  token = generated.raw;
  hash = generated.hash;
}

std::unique_ptr<ServiceProcess> AdminInstance::start(bool admin_section) {
  std::string text(kMinimalConfig);
  text += "\n[listeners.admin]\nenabled = true\nbind_addr = \"127.0.0.1:" + std::to_string(port) + "\"\n";
  if (admin_section) {
    text += "\n[admin]\n[admin.auth]\nmode = \"bearer\"\ntoken_hash = \"" + hash +
            "\"\n[admin.probes]\npublic_livez = true\n";
  }
  std::ofstream(dir.path() / "config.toml") << text;
  auto p = std::make_unique<ServiceProcess>(
      std::vector<std::string>{"--state-dir", state.string(), "--config", (dir.path() / "config.toml").string(),
                               "start"},
      std::vector<std::string>{"TZ=UTC"}, dir.path());
  EXPECT_TRUE(p->wait_for_message("Admin server listening"));
  return p;
}

}  // namespace trovane::testing
