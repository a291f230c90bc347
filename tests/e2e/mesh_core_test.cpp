/*
 * End-to-end tests that start the trovane service against a fresh MeshInstance state directory and
 * check mesh core start-up through its structured log lines, its stderr text and the files it
 * leaves behind. The cases cover creating and reusing the identity key file, the control store
 * refusing a second live process, two starts racing for the key, a key of the wrong length, a
 * disabled mesh, and ACL compilation succeeding or failing. Tests that leave a service running
 * stop it through reload_and_stop, which waits for a reload acknowledgement before sending
 * SIGTERM.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "e2e/mesh_instance_support.hpp"
#include "support/file_contents.hpp"
#include "support/log_capture.hpp"

namespace trovane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The node id of the "Mesh core initialized" line, empty when there is none.
std::string logged_node_id(const ServiceProcess& svc) {
  // Scans every captured log line and returns the node_id of the first init event; the
  // disabled-mesh test relies on the empty result when no such line exists.
  for (const auto& line : svc.lines()) {
    if (line["fields"]["message"] == "Mesh core initialized") return line["fields"]["node_id"].get<std::string>();
  }
  return {};
}

// Waits until the wait loop answers a reload, so core construction is over, then stops.
void reload_and_stop(ServiceProcess& svc) {
  // Sending SIGTERM only after the reload is acknowledged means the zero exit status checked below
  // comes from a shutdown of a fully built core.
  svc.signal(SIGHUP);
  ASSERT_TRUE(svc.wait_for_message("Configuration reloaded")) << svc.out() << svc.err();
  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait_exit(), 0) << svc.err();
}

TEST(MeshCoreStart, FirstStartCreatesTheIdentityAndARestartLogsTheSameNode) {
  MeshInstance inst;
  std::string first_id;
  // Both runs share one state directory: run 0 must create the key and run 1 must read the same
  // one, so run 1 compares its id with the one recorded in run 0.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // Each run gets its own name ("out0", "out1").
    auto svc = inst.start(fmt::format("out{}", run));
    ASSERT_TRUE(svc->wait_for_message("Mesh core initialized")) << svc->err();
    struct stat st {};
    ASSERT_EQ(::stat(inst.key_file.c_str(), &st), 0);
    // The seed file must be exactly 32 bytes and readable and writable only by its owner.
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    std::string id = logged_node_id(*svc);
    EXPECT_EQ(id.size(), 64u);
    if (run == 0) first_id = id;
    EXPECT_EQ(id, first_id);
    const auto initialized =
        expect_log_event(svc->lines(), {"INFO", "trovane_core::app::mesh::runtime", "Mesh core initialized"});
    ASSERT_EQ(initialized.size(), 1u);
    EXPECT_EQ(initialized[0]["identity_source"], "file");
    EXPECT_EQ(initialized[0]["identity_path"], inst.key_file.string());
    EXPECT_EQ(initialized[0]["mesh_domain"], "trovane.mesh");
    reload_and_stop(*svc);
  }
}

TEST(MeshCoreStart, ASecondStartOnTheSameStateIsRefusedByTheHeldStore) {
  MeshInstance inst;
  auto svc = inst.start();
  ASSERT_TRUE(svc->wait_for_message("Mesh core initialized")) << svc->err();
  // Once the reload is answered, the first process has finished construction and holds the store,
  // so the second run below meets the lock instead of racing it.
  svc->signal(SIGHUP);
  ASSERT_TRUE(svc->wait_for_message("Configuration reloaded")) << svc->out();

  // run_trovane runs the binary to completion; the expected message names the same store path
  // twice through the {0} placeholder.
  auto second = run_trovane(inst.args());
  EXPECT_EQ(second.exit_status, 1);
  const std::string store = (inst.state / "mesh-control.lmdb").string();
  EXPECT_NE(second.err.find(fmt::format("mesh supervisor build failed: ControlStore open at {0}: lmdb database error: database already "
                                        "open: {0} is locked by another process",
                                        store)),
            std::string::npos)
      << second.err;

  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait_exit(), 0);
  // The lock went with the first process.
  auto third = inst.start("third");
  ASSERT_TRUE(third->wait_for_message("Mesh core initialized")) << third->err();
  reload_and_stop(*third);
}

TEST(MeshCoreStart, TwoStartsRacingForTheKeyEndWithOneIdentity) {
  MeshInstance inst;
  auto a = inst.start("a");
  auto b = inst.start("b");
  // The waits are bounded and their results are ignored; they only give both processes time to
  // finish start-up before their logs are read.
  a->wait_exit(3s);
  b->wait_exit(3s);
  ASSERT_TRUE(a->wait_for_message("Mesh core initialized")) << a->err();
  ASSERT_TRUE(b->wait_for_message("Mesh core initialized")) << b->err();
  // Whichever process loses the race for the key must end up with the winner's identity, so both
  // log the same node id and the file is still 32 bytes.
  EXPECT_EQ(logged_node_id(*a), logged_node_id(*b));
  EXPECT_EQ(slurp(inst.key_file).size(), 32u);
  for (auto* svc : {a.get(), b.get()}) {
    svc->signal(SIGTERM);
    svc->wait_exit();
  }
}

TEST(MeshCoreStart, AKeyFileOfTheWrongLengthStopsTheStartAndIsKept) {
  MeshInstance inst;
  fs::create_directories(inst.state);
  // 31 bytes, one short of the required seed length.
  const std::string short_key(31, '\x5a');
  spit(inst.key_file, short_key);
  auto r = run_trovane(inst.args());
  EXPECT_EQ(r.exit_status, 1);
  const std::string path = inst.key_file.string();
  EXPECT_NE(r.err.find(fmt::format("mesh identity init at {0} failed: mesh identity seed file {0} has length 31 "
                                   "bytes, expected 32",
                                   path)),
            std::string::npos)
      << r.err;
  // The short key is neither replaced nor extended, and no control store is created, so the length
  // check fails before the store is opened.
  EXPECT_EQ(slurp(inst.key_file), short_key);
  EXPECT_FALSE(fs::exists(inst.state / "mesh-control.lmdb"));
}

TEST(MeshCoreStart, ADisabledMeshWritesNoIdentityAndLogsNoMeshLine) {
  MeshInstanceOptions options;
  options.enabled = false;
  MeshInstance inst(options);
  auto svc = inst.start();
  // A disabled mesh logs no mesh init line, so the test waits on the generic configuration line
  // instead.
  ASSERT_TRUE(svc->wait_for_message("Configuration loaded, initializing core")) << svc->err();
  reload_and_stop(*svc);
  EXPECT_FALSE(fs::exists(inst.key_file));
  EXPECT_FALSE(fs::exists(inst.state / "mesh-control.lmdb"));
  EXPECT_EQ(logged_node_id(*svc), "");
}

// Defines only the ops group; the second ACL test relies on dev being absent.
constexpr std::string_view kAclGroups = R"(
[mesh.groups]
ops = ["alice", "bob"]
)";

TEST(MeshCoreStart, AControlNodeCompilesItsConfiguredAclIntoThePolicyItServes) {
  MeshInstance inst(with_extra(std::string(kAclGroups) + R"(
[[mesh.acl]]
from = ["group:ops"]
to = ["db:5432"]
protocol = ["tcp"]
)"));
  auto svc = inst.start();
  // The policy is reconciled from one rule and one group, and both counts are logged on the event.
  ASSERT_TRUE(svc->wait_for_message("control static ACL policy reconciled")) << svc->err();
  const auto reconciled =
      expect_log_event(svc->lines(), {"INFO", "mesh.supervisor.control", "control static ACL policy reconciled"});
  ASSERT_EQ(reconciled.size(), 1u);
  EXPECT_EQ(reconciled[0]["acl_rules"], 1);
  EXPECT_EQ(reconciled[0]["acl_groups"], 1);
  reload_and_stop(*svc);
}

// The rule references group dev, which kAclGroups does not define, so compilation fails and the
// start ends before any control store exists.
TEST(MeshCoreStart, AnAclTheCompilerRefusesStopsTheStartWithItsText) {
  MeshInstance inst(with_extra(std::string(kAclGroups) + R"(
[[mesh.acl]]
from = ["group:dev"]
to = ["db"]
protocol = ["tcp"]
)"));
  auto r = run_trovane(inst.args());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("mesh.acl compile failed: group references in rule[0].from: group `dev` is not defined in "
                       "[mesh.groups]"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(inst.state / "mesh-control.lmdb"));
}

}  // namespace
}  // namespace trovane::testing
