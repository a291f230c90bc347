/*
 * Tests shutdown_instance and shutdown_and_restore_host_settings on an Instance whose service
 * tasks, network producer and mesh roles are filled by hand with spawned coroutines, each test on
 * its own runtime. CapturedLog records the structured log lines the shutdown writes. Tasks either
 * wait for a cancellation token, sleep an hour and so ignore cancellation, finish at once, or
 * throw. The tests check that the handles are emptied, that stubborn tasks are aborted at one
 * shared deadline, that failures are logged with their service or phase, when the host-settings
 * restore runs, and the order of the mesh phases.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/instance.hpp"
#include "runtime/log/logger.hpp"
#include "runtime/runtime.hpp"
#include "support/binary.hpp"
#include "support/log_capture.hpp"

namespace trovane::app {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using trovane::testing::CapturedLog;
using trovane::testing::LogEvent;

// The tasks share one join deadline: a task that ends on cancellation is joined quietly before it,
// and every task that ignores cancellation is aborted when it passes, not waited for in turn.
TEST(SupervisorShutdown, TasksThatIgnoreCancellationAreAbortedAtOneSharedDeadline) {
  CapturedLog log;
  runtime::Runtime rt(4, 4);
  Instance s;
  // These ten tasks sleep for an hour and never look at a token, so only the deadline ends them,
  // each with its own warning.
  for (int i = 0; i < 10; ++i) {
    s.service_tasks.push_back({"stubborn " + std::to_string(i), runtime::spawn_task(rt.executor(), [] {
                                 return []() -> asio::awaitable<void> { co_await runtime::sleep_for(1h); }();
                               })});
  }
  // The polite task waits on a child of core_token, which shutdown has to cancel for that task to
  // end before the deadline without a warning.
  auto token = s.core_token.child();
  s.service_tasks.push_back({"polite", runtime::spawn_task(rt.executor(), [token] {
                               return [](runtime::ShutdownToken t) -> asio::awaitable<void> { co_await t.cancelled(); }(token);
                             })});
  // The producer finishes at once; shutdown must still join it and empty the optional.
  s.network_producer = runtime::ServiceTaskHandle{"network producer", runtime::spawn_task(rt.executor(), [] {
                                                    return []() -> asio::awaitable<void> { co_return; }();
                                                  })};

  // The deadline is 500ms ahead; ten sequential waits would far exceed it, so passing relies on
  // the deadline being shared.
  rt.block_on(shutdown_instance(s, std::chrono::steady_clock::now() + 500ms));
  EXPECT_TRUE(s.service_tasks.empty());
  EXPECT_FALSE(s.network_producer.has_value());

  auto warnings =
      log.expect_event({"WARN", "trovane_core::app::shutdown", "Shutdown timeout; aborting and joining service task"});
  EXPECT_EQ(warnings.size(), 10u);
  // Only the stubborn tasks warn; the polite one is joined quietly.
  for (const auto& fields : warnings) EXPECT_TRUE(fields["service"].get<std::string>().starts_with("stubborn"));
}

TEST(SupervisorShutdown, AFailedTaskIsReportedAndAFinishedOneJoinedQuietly) {
  CapturedLog log;
  runtime::Runtime rt(2, 2);
  Instance s;
  // The unreachable co_return makes the lambda a coroutine, so the exception is raised when the
  // task runs rather than when the lambda is called.
  s.service_tasks.push_back({"Admin service", runtime::spawn_task(rt.executor(), [] {
                               return []() -> asio::awaitable<void> {
                                 throw std::runtime_error("bind failed");
                                 co_return;
                               }();
                             })});
  s.service_tasks.push_back({"done", runtime::spawn_task(rt.executor(), [] {
                               return []() -> asio::awaitable<void> { co_return; }();
                             })});
  // The 50ms sleep lets one task throw and the other finish before shutdown starts joining them.
  rt.block_on(runtime::sleep_for(50ms));
  rt.block_on(shutdown_instance(s));
  // Exactly one line is logged: the task that finished normally adds nothing.
  ASSERT_EQ(log.lines().size(), 1u);
  auto failed = log.expect_event({"ERROR", "trovane_core::app::shutdown", "Service task failed during shutdown"});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["service"], "Admin service");
  EXPECT_EQ(failed[0]["error"], "bind failed");
}

TEST(SupervisorShutdown, TheHostSettingsRestoreRunsOnlyAfterAnApplyAndItsFailureIsTheResult) {
  CapturedLog log;
  runtime::Runtime rt(2, 2);
  // Both runs share one log, so the final check covers the run without an apply and the run with
  // one.
  for (bool applied : {false, true}) {
    SCOPED_TRACE(applied ? "applied" : "not applied");
    Instance s;
    auto token = s.core_token.child();
    s.service_tasks.push_back({"polite", runtime::spawn_task(rt.executor(), [token] {
                                 return [](runtime::ShutdownToken t) -> asio::awaitable<void> {
                                   co_await t.cancelled();
                                 }(token);
                               })});
    // The restore runs only when `applied` is true; on linux it fails with PlatformUnsupported,
    // and that message is returned as the result.
    auto result = rt.block_on(shutdown_and_restore_host_settings(log.dir.path(), s, applied));
    EXPECT_TRUE(s.service_tasks.empty()) << "the services stop whatever the restore does";
    if (applied) {
      EXPECT_EQ(result,
                "System network settings restore failed: PlatformUnsupported: system settings are not supported on linux");
    } else {
      EXPECT_EQ(result, std::nullopt);
    }
  }
  // Neither run logs anything: the restore failure is reported through the return value.
  EXPECT_TRUE(log.lines().empty());
}

// The instance's shutdown stops its mesh roles last: tasks that watch the mesh token stop in phase
// order; a task that had failed is reported with its phase and index; the readiness is reset, the
// completion logged once and the roles dropped.
TEST(SupervisorShutdown, MeshTasksStopPhaseByPhase) {
  // Debug level is needed, since the phase started and phase completed lines are DEBUG.
  CapturedLog log(runtime::log::Level::Debug);
  runtime::Runtime rt(2, 2);
  Instance s;
  mesh::roles::MeshRoles built;
  // All five readiness flags start true, so the reset to the default value can be seen.
  built.readiness->store(mesh::roles::MeshReadiness{true, true, true, true, true});
  // The readiness pointer is copied before `built` is moved into the instance, so it can still be
  // read after shutdown drops the roles.
  auto readiness = built.readiness;
  auto polite = [&] {
    return runtime::spawn_task(rt.executor(), [t = built.token] {
      return [](runtime::ShutdownToken t) -> asio::awaitable<void> { co_await t.cancelled(); }(t);
    });
  };
  // This task throws as soon as it runs; it is put second in the listener set, so its index is 1.
  auto failed = runtime::spawn_task(rt.executor(), [] {
    return []() -> asio::awaitable<void> {
      throw std::runtime_error("hub loop broke");
      co_return;
    }();
  });
  mesh::roles::ServerTaskSet tasks;
  std::vector<runtime::TaskHandle> listener;
  listener.push_back(polite());
  listener.push_back(std::move(failed));
  // The phases are installed as listener, relay, then direct endpoint, but the expected log has
  // them stopping as relay, direct endpoint, then listener: shutdown follows its own phase order,
  // not the install order.
  tasks.install_control_listener(std::move(listener));
  std::vector<runtime::TaskHandle> relay;
  relay.push_back(polite());
  tasks.install_relay_server(std::move(relay));
  std::vector<runtime::TaskHandle> direct;
  direct.push_back(polite());
  tasks.install_control_direct_endpoint(std::move(direct));
  built.tasks = std::move(tasks);
  s.mesh = std::move(built);

  // The 20ms sleep lets the failing task throw before shutdown begins.
  rt.block_on(runtime::sleep_for(20ms));
  // The deadline is already due, yet the expected sequence has no timeout entry: tasks that end on
  // the mesh token are not reported as timed out.
  rt.block_on(shutdown_instance(s, std::chrono::steady_clock::now()));
  EXPECT_FALSE(s.mesh.has_value());
  EXPECT_EQ(mesh::roles::load_mesh_readiness(*readiness), mesh::roles::MeshReadiness{});

  // Entries are collected in log order, and any timeout line is recorded too, so an unexpected one
  // shows up in the comparison.
  std::vector<std::string> seen;
  for (const auto& line : log.lines()) {
    const auto& f = line["fields"];
    std::string m = f["message"];
    if (m == "mesh shutdown phase started") {
      seen.push_back("start " + f["phase"].get<std::string>() + " " + std::to_string(f["task_count"].get<int>()));
    } else if (m == "mesh shutdown phase completed") {
      seen.push_back("done " + f["phase"].get<std::string>());
    } else if (m == "mesh task did not stop; aborting and joining before cleanup") {
      EXPECT_EQ(f["failure_class"], "timeout");
      EXPECT_EQ(f["event_kind"], "mesh_shutdown_timeout");
      seen.push_back("timeout " + f["phase"].get<std::string>() + " " + std::to_string(f["task_index"].get<int>()));
    } else if (m == "mesh task failed during shutdown") {
      EXPECT_EQ(f["failure_class"], "join_error");
      EXPECT_EQ(f["error"], "hub loop broke");
      seen.push_back("failed " + f["phase"].get<std::string>() + " " + std::to_string(f["task_index"].get<int>()));
    } else if (m == "mesh supervisor shutdown complete") {
      seen.push_back("complete");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"start relay.server 1", "done relay.server",
                                            "start control.direct_endpoint 1", "done control.direct_endpoint",
                                            "start control.listener 2", "failed control.listener 1",
                                            "done control.listener", "complete"}));
  // Operators filter these by level and target: each is checked with both.
  const LogEvent events[] = {
      {"DEBUG", "trovane_mesh::mesh::shutdown", "mesh shutdown phase started"},
      {"DEBUG", "trovane_mesh::mesh::shutdown", "mesh shutdown phase completed"},
      {"ERROR", "trovane_mesh::mesh::shutdown", "mesh task failed during shutdown"},
      {"INFO", "trovane_mesh::mesh::supervisor::lifecycle", "mesh supervisor shutdown complete"},
  };
  // expect_event matches on level, target and message together.
  for (const auto& event : events) {
    SCOPED_TRACE(event.message);
    log.expect_event(event);
  }
}

}  // namespace
}  // namespace trovane::app
