#include <gtest/gtest.h>

#include <chrono>

#include "e2e/admin_instance.hpp"
#include "support/stub_http_server.hpp"

namespace trovane::testing {
namespace {

struct Invocation {
  std::vector<std::string> args;
  std::string wrapper;
};

// Every administration command once, as an operator types it.
std::vector<Invocation> invocations() {
  return {
      {{"mesh", "status"}, "Mesh status failed: "},
      {{"mesh", "nodes", "--full"}, "Mesh nodes failed: "},
      {{"mesh", "tokens"}, "Mesh tokens failed: "},
      {{"mesh", "issue-join", "--roles", "edge,relay", "--output-file", "-"}, "Mesh issue-join failed: "},
      {{"mesh", "token", "revoke", "jc_x", "--reason", "r"}, "Mesh token revoke failed: "},
      {{"mesh", "node", "disable", "ab12"}, "Mesh node disable failed: "},
      {{"mesh", "node", "remove", "ab12", "--reason", "gone"}, "Mesh node remove failed: "},
      {{"mesh", "node", "rename", "ab12", "n2"}, "Mesh node rename failed: "},
  };
}

// The server runs without a mesh section today, so every mesh route answers 503; the commands
// must reach it with the token from the state directory and report that answer, in text and in
// JSON mode alike, and a wrong token gets the 401.
TEST(MeshAdminCommandsBinary, EverySubcommandReachesTheRunningServer) {
  AdminInstance inst;
  auto service = inst.start(true);
  const std::string port = std::to_string(inst.port);
  for (const auto& call : invocations()) {
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"--state-dir", inst.state.string()};
      args.insert(args.end(), call.args.begin(), call.args.end());
      args.insert(args.end(), {"--admin-port", port});
      if (json) args.push_back("--json");
      SCOPED_TRACE(call.wrapper + (json ? " --json" : ""));
      auto r = run_trovane(args);
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with(call.wrapper + "admin HTTP returned 503 Service Unavailable: {\"ok\":false"))
          << r.err;
      EXPECT_NE(r.err.find("mesh is not enabled"), std::string::npos) << r.err;
    }
  }
  auto wrong = run_trovane({"--state-dir", inst.state.string(), "mesh", "tokens", "--admin-port", port,
                            "--admin-token", inst.token + "x"});
  EXPECT_EQ(wrong.exit_status, 1);
  EXPECT_TRUE(wrong.err.starts_with("Mesh tokens failed: admin HTTP returned 401 Unauthorized")) << wrong.err;

  service->signal(SIGINT);
  EXPECT_EQ(service->wait_exit(), 0);
}

TEST(MeshAdminCommandsBinary, NoTokenAnywhereIsRefusedWithoutARequest) {
  TempDir dir;
  StubHttpServer stub;
  auto r = run_trovane({"--state-dir", dir.path().string(), "mesh", "status", "--admin-port",
                        std::to_string(stub.port())},
                       RunOptions{{}, {"TROVANE_ADMIN_TOKEN"}, {}, {}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "admin token is required; pass --admin-token, --admin-token-file, or set TROVANE_ADMIN_TOKEN\n");
  EXPECT_EQ(stub.connections(), 0u);
}

// The one test on the real clock: the whole request is bounded by 5 seconds.
TEST(MeshAdminCommandsBinary, StalledServerFailsAfterFiveSeconds) {
  TempDir dir;
  StubHttpServer stub;
  stub.stall();
  const auto started = std::chrono::steady_clock::now();
  auto r = run_trovane({"--state-dir", dir.path().string(), "mesh", "nodes", "--admin-port",
                        std::to_string(stub.port()), "--admin-token", "tok"});
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Mesh nodes failed: admin HTTP request failed: request timed out after 5s\n");
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(15));
  EXPECT_EQ(stub.connections(), 1u);
}

}  // namespace
}  // namespace trovane::testing
