/*
 * Tests shutting down mesh task groups. `run_shutdown_phase` gets a deadline that has already
 * passed, `shutdown_server_tasks` runs on a `ServerTaskSet` that is partly installed and then
 * emptied, and the death tests cover duplicate or out-of-order installs. Each test drives a
 * `Runtime` through `block_on` and checks the log lines that `CapturedLog` collected.
 */
#include "mesh/roles/role_tasks.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"

namespace trovane::mesh::roles {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using trovane::testing::CapturedLog;

TEST(RoleTasksShutdown, ATaskIgnoringCancellationIsAbortedAtThePhaseDeadline) {
  CapturedLog log;
  runtime::Runtime rt(2, 2);
  std::vector<runtime::TaskHandle> tasks;
  // Task 0 returns at once. Task 1 sleeps for an hour, so it can only end by being aborted.
  tasks.push_back(runtime::spawn_task(rt.executor(), [] { return []() -> asio::awaitable<void> { co_return; }(); }));
  tasks.push_back(runtime::spawn_task(rt.executor(), [] {
    return []() -> asio::awaitable<void> { co_await runtime::sleep_for(1h); }();
  }));
  // The 20ms sleep lets task 0 finish before the phase starts, so task 1 is the only one still
  // running at the deadline.
  rt.block_on(runtime::sleep_for(20ms));
  // The deadline is `now()`, so it has passed by the time the phase checks its tasks.
  ShutdownPhase phase{"relay.server", std::move(tasks), std::chrono::steady_clock::now()};
  rt.block_on(run_shutdown_phase(std::move(phase)));
  ASSERT_EQ(log.lines().size(), 1u) << "a task that ended before the deadline passed is collected quietly";
  auto warned = log.expect_event(
      {"WARN", "trovane_mesh::mesh::shutdown", "mesh task did not stop; aborting and joining before cleanup"});
  ASSERT_EQ(warned.size(), 1u);
  const auto& f = warned[0];
  EXPECT_EQ(f["event_kind"], "mesh_shutdown_timeout");
  EXPECT_EQ(f["owner"], "mesh_shutdown");
  EXPECT_EQ(f["operation"], "join_task");
  EXPECT_EQ(f["failure_class"], "timeout");
  EXPECT_EQ(f["phase"], "relay.server");
  // The index is the task's position in the vector: 1 is the hour-long sleeper.
  EXPECT_EQ(f["task_index"], 1);
}

TEST(RoleTasksShutdown, AbsentPartsRunNoPhaseAndAnEmptiedSetNothing) {
  // At Debug level the lines each phase writes are captured, and the checks below count them.
  CapturedLog log(runtime::log::Level::Debug);
  runtime::Runtime rt(2, 2);
  ServerTaskSet tasks;
  // Only the control listener is installed; the relay part stays absent.
  tasks.install_control_listener({});
  rt.block_on(shutdown_server_tasks(tasks, std::chrono::steady_clock::now()));
  // Shutdown leaves both parts of the set empty.
  EXPECT_FALSE(tasks.control || tasks.relay);
  auto after_first = log.lines().size();
  // A second shutdown of the emptied set must add no log lines, which the size comparison below
  // checks.
  rt.block_on(shutdown_server_tasks(tasks, std::chrono::steady_clock::now()));
  auto lines = log.lines();
  EXPECT_EQ(lines.size(), after_first);
  std::vector<std::string> phases;
  for (const auto& line : lines) phases.push_back(line["fields"]["phase"]);
  // Two lines for each control phase, the direct endpoint before the listener, and none for the
  // relay.
  EXPECT_EQ(phases, (std::vector<std::string>{"control.direct_endpoint", "control.direct_endpoint",
                                              "control.listener", "control.listener"}));
}

TEST(RoleTasksDeathTest, InstallingAPartTwiceStopsTheProcess) {
  EXPECT_DEATH(
      {
        ServerTaskSet t;
        t.install_relay_server({});
        t.install_relay_server({});
      },
      "relay server tasks already installed");
  // Installing the direct endpoint before any control listener must stop the process.
  EXPECT_DEATH(
      {
        ServerTaskSet t;
        t.install_control_direct_endpoint({});
      },
      "control post-relay tasks require control listener tasks");
}

}  // namespace
}  // namespace trovane::mesh::roles
