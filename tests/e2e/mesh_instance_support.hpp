#pragma once

// A control-and-relay server for end-to-end tests: its own certificate made by the test, ports
// that were free a moment ago, and optionally the Admin API with a generated token.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/admin_instance.hpp"
#include "e2e/service_support.hpp"
#include "support/control_test_node.hpp"

namespace trovane::testing {

// A TCP port whose UDP neighbour above is free too, so the relay's sidecar can bind.
std::uint16_t free_relay_port();

// "mesh.crt" and "mesh.key" in `dir`: a certificate made for the test and its key.
void write_mesh_certificate(const std::filesystem::path& dir);
// The `[mesh]` section of a control-and-relay server on loopback, using the files above.
std::string mesh_server_section(std::uint16_t control_port, std::uint16_t relay_port, bool enabled = true);

struct MeshInstanceOptions {
  bool enabled = true;
  std::string log_level = "info";
  std::uint16_t control_port = 0;  // 0: a free one
  std::uint16_t relay_port = 0;    // 0: a free one
  bool admin = false;
  std::string extra;  // appended to the configuration
};
MeshInstanceOptions with_extra(std::string extra);

struct MeshInstance {
  TempDir dir;
  std::filesystem::path config = dir.path() / "config.toml";
  std::filesystem::path state = dir.path() / "state";
  std::filesystem::path key_file = state / "mesh-identity.key";
  std::filesystem::path certificate = dir.path() / "mesh.crt";
  std::uint16_t control_port = 0;
  std::uint16_t relay_port = 0;
  std::uint16_t admin_port = 0;
  std::string admin_token;

  explicit MeshInstance(MeshInstanceOptions options = {});
  std::vector<std::string> args() const;
  std::unique_ptr<ServiceProcess> start(const std::string& output = "out") const;
};

// One Admin API request on its own connection: the status code and the body.
struct AdminAnswer {
  int status = 0;
  std::string body;
};
AdminAnswer admin_request(std::uint16_t port, std::string_view method, std::string_view target, std::string_view token,
                          std::string_view body = {});

// The fields of the first line whose message is `message`; null when there is none.
nlohmann::json logged_fields(const ServiceProcess& svc, std::string_view message);
// The fields of every line whose message is `message`, in order.
std::vector<nlohmann::json> all_logged_fields(const ServiceProcess& svc, std::string_view message);

// A join code issued by the Admin API with an empty request; empty when the request failed.
std::string issue_join_code(std::uint16_t admin_port, std::string_view admin_token);

// A test node admitted through the control on 127.0.0.1:`control_port` with the token of
// `join_code`, and what the control sent it: the join result and the first relay ticket.
struct JoinedNode {
  std::unique_ptr<ControlTestNode> node;
  wire::JoinResult result;
  wire::RelayTicket ticket;
};
std::expected<JoinedNode, std::string> join_with_code(std::uint16_t control_port, std::string_view join_code,
                                                      std::uint32_t key_seed, std::string node_name);
// The same with the token itself, for a node made with `options` (its port, key seed, name and
// capabilities).
std::expected<JoinedNode, std::string> join_with_token(ControlTestNodeOptions options, std::string token);

// A server bootstrapped by `mesh init-server` in a fresh state directory (public endpoint
// 127.0.0.1), its control and relay listeners then moved to free loopback ports and its Admin API
// to a free port. The admin token stays where init-server wrote it, in the state directory, where
// the `mesh` commands find it.
struct InitServerInstance {
  TempDir dir;
  std::filesystem::path state = dir.path() / "state";
  std::filesystem::path config = state / "config.toml";
  std::uint16_t admin_port = free_tcp_port();
  std::uint16_t control_port = free_tcp_port();
  std::uint16_t relay_port = free_relay_port();
  RunResult init;
  std::string bootstrap_code;  // the code init-server printed
  std::string admin_token;

  InitServerInstance();
  std::unique_ptr<ServiceProcess> start() const;
  // `trovane --state-dir STATE mesh ARGS --admin-port PORT`, with `--json` last when asked.
  RunResult mesh(std::vector<std::string> args, bool json = false) const;
};

}  // namespace trovane::testing
