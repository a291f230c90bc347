// The operator's `mesh` commands against these routes over a real loopback connection: what the
// commands read is what the routes write.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "admin/server/mesh_support.hpp"
#include "admin/server/server.hpp"
#include "cli/mesh_commands/admin_commands.hpp"

namespace trovane::admin::server {
namespace {

namespace asio = boost::asio;
namespace cli_mesh = trovane::cli::mesh_commands;
using asio::ip::tcp;

// Starts a real admin server on a loopback port in the constructor and stops it in the destructor,
// so each test drives the CLI mesh commands over HTTP. Command output lands in out and errors in
// err.
struct MeshCommandsOverHttp : ::testing::Test, testing::MeshFixture {
  runtime::TaskHandle task;
  std::uint16_t port = 0;
  std::string out;
  std::string err;
  // Both sinks append, so output builds up until take() drains it; err is never cleared and must
  // stay empty where checked.
  cli_mesh::MeshOutput output{[this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }};
  std::filesystem::path state_dir = dir / "state";

  MeshCommandsOverHttp() {
    serve_join_codes();

    // Binding port 0 lets the system pick a free port; it is read back before the server starts so
    // api() can aim at it.
    tcp::acceptor acceptor(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
    // The acceptor is held through a shared pointer so the task lambda can capture it by copy; the
    // coroutine then moves the acceptor itself into run_admin_server.
    auto shared = std::make_shared<tcp::acceptor>(std::move(acceptor));
    // The server runs on its own copy of the fixture state, taken after serve_join_codes has run.
    auto served = state;
    task = runtime::spawn_task(rt.executor(), [shared, served]() -> asio::awaitable<void> {
      std::string bind_text = "127.0.0.1:0";
      // No readiness report is requested: the port is already known from the acceptor.
      std::optional<runtime::OneshotSender<AdminReady>> no_report;
      auto op = run_admin_server(std::move(*shared), served, bind_text, std::move(no_report));
      co_await std::move(op);
    });
  }
  ~MeshCommandsOverHttp() override {
    // Cancel first, then block until the server task ends, so the coroutine stops before the
    // fixture members it uses are destroyed.
    state.cancel.cancel();
    // The handle is copied so the joining coroutine does not capture this.
    auto t = task;
    rt.block_on([t]() -> asio::awaitable<void> { co_await t.join(); }());
  }

  cli_mesh::MeshAdminApiArgs api(bool json = false) {
    cli_mesh::MeshAdminApiArgs a;
    a.admin_port = port;
    // The CLI takes the raw token, so the "Bearer " prefix is cut from the fixture's header value:
    // "Bearer abc" gives "abc".
    a.admin_token = bearer.substr(std::string_view("Bearer ").size());
    a.json = json;
    return a;
  }
  // Returns everything written so far and empties out, so each check sees only the latest
  // command's text.
  std::string take() { return std::exchange(out, {}); }
};

TEST_F(MeshCommandsOverHttp, ListingsStatusAndNodeMutations) {
  NodeId alpha = join(1, "alpha");
  NodeId beta = join(2, "beta");

  ASSERT_TRUE(cli_mesh::run_mesh_nodes({api(), true}, state_dir, output).has_value());
  std::string nodes = take();
  EXPECT_TRUE(nodes.starts_with("MESH-IP ")) << nodes;
  // Full ids appear as their own column, padded by two spaces on each side.
  for (const NodeId& id : {alpha, beta}) EXPECT_NE(nodes.find("  " + hex(id) + "  "), std::string::npos) << nodes;
  EXPECT_NE(nodes.find("  beta       edge   "), std::string::npos) << nodes;

  ASSERT_TRUE(cli_mesh::run_mesh_status({api()}, state_dir, output).has_value()) << err;
  std::string status = take();
  EXPECT_TRUE(status.starts_with("Overview\n  State: enabled\n  Node: hub (")) << status;
  EXPECT_NE(status.find("\nControl\n  Server: store=true hub=true sessions=0 nodes=2/2\n"), std::string::npos) << status;
  const auto peers = status.find("\nPeers\nMESH-IP ");
  ASSERT_NE(peers, std::string::npos) << status;
  // The server itself has no node record: its own row is added from the status answer, first.
  const auto header_end = status.find('\n', status.find('\n', peers + 1) + 1);
  const std::string own_row = status.substr(header_end + 1, status.find('\n', header_end + 1) - header_end - 1);
  EXPECT_TRUE(own_row.starts_with("-  ")) << own_row;
  EXPECT_NE(own_row.find("  hub  "), std::string::npos) << own_row;
  EXPECT_NE(own_row.find("  this  "), std::string::npos) << own_row;
  EXPECT_EQ(err, "");

  // An 8-digit prefix is enough to name the node; repeating the rename with the full id and the
  // same name changes nothing and still succeeds.
  ASSERT_TRUE(cli_mesh::run_mesh_node_rename({api(), hex(alpha).substr(0, 8), "alpha2"}, state_dir, output).has_value());
  EXPECT_TRUE(take().starts_with("Renamed node " + hex(alpha).substr(0, 8)));
  ASSERT_TRUE(cli_mesh::run_mesh_node_rename({api(), hex(alpha), "alpha2"}, state_dir, output).has_value());
  EXPECT_TRUE(take().find("already uses that name; nothing changed\n") != std::string::npos);

  ASSERT_TRUE(cli_mesh::run_mesh_node_disable({api(), hex(beta), "lost"}, state_dir, output).has_value());
  std::string disabled = take();
  EXPECT_TRUE(disabled.starts_with("Disabled node: ")) << disabled;
  EXPECT_TRUE(disabled.ends_with("\ncontrol_converged: true\nrelay_convergence: bounded_delay\n")) << disabled;
  EXPECT_NE(disabled.find("\npeer_map_epoch: "), std::string::npos) << disabled;

  ASSERT_TRUE(cli_mesh::run_mesh_node_remove({api(), hex(alpha), {}}, state_dir, output).has_value());
  std::string removed = take();
  // Removal reports the released name, which is alpha2 after the rename, and an address in
  // 100.64.0.
  EXPECT_NE(removed.find("\nreleased_node_name: alpha2\nreleased_mesh_ip: 100.64.0."), std::string::npos) << removed;

  // Once the node is removed, disabling it fails: the server's 404 and JSON error body are passed
  // through in the command error.
  auto missing = cli_mesh::run_mesh_node_disable({api(), hex(alpha), {}}, state_dir, output);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("Mesh node disable failed: admin HTTP returned 404 Not Found: {\"ok\":false"))
      << missing.error();
}

TEST_F(MeshCommandsOverHttp, IssueListAndRevokeAJoinToken) {
  cli_mesh::MeshIssueJoinCommand issue{api(), "office", std::vector<std::string>{"edge"}, 600, 1, false, "pin",
                                       std::filesystem::path("-")};
  ASSERT_TRUE(cli_mesh::run_mesh_issue_join(issue, state_dir, output).has_value()) << err;
  std::string issued = take();
  EXPECT_TRUE(issued.starts_with("join_code: qmesh1_")) << issued;
  // Adding 10 skips the "token_id: " label to reach the id itself.
  const auto id_at = issued.find("token_id: ") + 10;
  const std::string token_id = issued.substr(id_at, issued.find('\n', id_at) - id_at);
  EXPECT_TRUE(token_id.starts_with("jc_")) << issued;
  EXPECT_NE(issued.find("\nroles: edge\n"), std::string::npos) << issued;

  ASSERT_TRUE(cli_mesh::run_mesh_tokens({api()}, state_dir, output).has_value());
  // The plain listing is one fixed-format line per token; no uses have been spent yet.
  EXPECT_EQ(take(), token_id + "  label=office  roles=edge  uses=0/1  revoked=false\n");

  ASSERT_TRUE(cli_mesh::run_mesh_token_revoke({api(), token_id, "r"}, state_dir, output).has_value());
  EXPECT_EQ(take(), "Revoked token: " + token_id + "\nreason: r\n");
  // The JSON form carries the stored revoke reason.
  ASSERT_TRUE(cli_mesh::run_mesh_tokens({api(true)}, state_dir, output).has_value());
  EXPECT_NE(take().find(R"("revoked_reason":"r")"), std::string::npos);

  auto unknown = cli_mesh::run_mesh_token_revoke({api(), "jc_unknown", {}}, state_dir, output);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().starts_with("Mesh token revoke failed: admin HTTP returned 404 Not Found: "))
      << unknown.error();
}

}  // namespace
}  // namespace trovane::admin::server
