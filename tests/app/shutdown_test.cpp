#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/supervisor.hpp"
#include "runtime/log/logger.hpp"
#include "runtime/runtime.hpp"
#include "support/binary.hpp"
#include "support/log_capture.hpp"

namespace trovane::app {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using trovane::testing::CapturedLog;

// The tasks share one join deadline: a task that ends on cancellation is joined quietly before it,
// and every task that ignores cancellation is aborted when it passes, not waited for in turn.
TEST(SupervisorShutdown, TasksThatIgnoreCancellationAreAbortedAtOneSharedDeadline) {
  CapturedLog log;
  runtime::Runtime rt(4, 4);
  MeshSupervisor s;
  for (int i = 0; i < 10; ++i) {
    s.service_tasks.push_back({"stubborn " + std::to_string(i), runtime::spawn_task(rt.executor(), [] {
                                 return []() -> asio::awaitable<void> { co_await runtime::sleep_for(1h); }();
                               })});
  }
  auto token = s.core_token.child();
  s.service_tasks.push_back({"polite", runtime::spawn_task(rt.executor(), [token] {
                               return [](runtime::ShutdownToken t) -> asio::awaitable<void> { co_await t.cancelled(); }(token);
                             })});
  s.network_producer = runtime::ServiceTaskHandle{"network producer", runtime::spawn_task(rt.executor(), [] {
                                                    return []() -> asio::awaitable<void> { co_return; }();
                                                  })};

  rt.block_on(shutdown_supervisor(s, std::chrono::steady_clock::now() + 500ms));
  EXPECT_TRUE(s.service_tasks.empty());
  EXPECT_FALSE(s.network_producer.has_value());

  int warnings = 0;
  for (const auto& line : log.lines()) {
    if (line["fields"]["message"] == "Shutdown timeout; aborting and joining service task") {
      ++warnings;
      EXPECT_EQ(line["level"], "WARN");
      EXPECT_EQ(line["target"], "trovane_core::app::shutdown");
      EXPECT_TRUE(line["fields"]["service"].get<std::string>().starts_with("stubborn"));
    }
  }
  EXPECT_EQ(warnings, 10);
}

TEST(SupervisorShutdown, AFailedTaskIsReportedAndAFinishedOneJoinedQuietly) {
  CapturedLog log;
  runtime::Runtime rt(2, 2);
  MeshSupervisor s;
  s.service_tasks.push_back({"Admin service", runtime::spawn_task(rt.executor(), [] {
                               return []() -> asio::awaitable<void> {
                                 throw std::runtime_error("bind failed");
                                 co_return;
                               }();
                             })});
  s.service_tasks.push_back({"done", runtime::spawn_task(rt.executor(), [] {
                               return []() -> asio::awaitable<void> { co_return; }();
                             })});
  rt.block_on(runtime::sleep_for(50ms));
  rt.block_on(shutdown_supervisor(s));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "ERROR");
  EXPECT_EQ(lines[0]["fields"]["message"], "Service task failed during shutdown");
  EXPECT_EQ(lines[0]["fields"]["service"], "Admin service");
  EXPECT_EQ(lines[0]["fields"]["error"], "bind failed");
}

TEST(SupervisorShutdown, TheHostSettingsRestoreRunsOnlyAfterAnApplyAndItsFailureIsTheResult) {
  CapturedLog log;
  runtime::Runtime rt(2, 2);
  for (bool applied : {false, true}) {
    SCOPED_TRACE(applied ? "applied" : "not applied");
    MeshSupervisor s;
    auto token = s.core_token.child();
    s.service_tasks.push_back({"polite", runtime::spawn_task(rt.executor(), [token] {
                                 return [](runtime::ShutdownToken t) -> asio::awaitable<void> {
                                   co_await t.cancelled();
                                 }(token);
                               })});
    auto result = rt.block_on(shutdown_and_restore_host_settings(log.dir.path(), s, applied));
    EXPECT_TRUE(s.service_tasks.empty()) << "the services stop whatever the restore does";
    if (applied) {
      EXPECT_EQ(result,
                "System network settings restore failed: PlatformUnsupported: system settings are not supported on linux");
    } else {
      EXPECT_EQ(result, std::nullopt);
    }
  }
  EXPECT_TRUE(log.lines().empty());
}


// Tasks that watch the mesh token stop in phase order; a task that had failed is reported with its
// phase and index; the readiness is reset and the completion logged once.
TEST(SupervisorShutdown, MeshTasksStopPhaseByPhase) {
  CapturedLog log(runtime::log::Level::Debug);
  runtime::Runtime rt(2, 2);
  MeshSupervisor s;
  MeshCore core;
  mesh::roles::MeshSupervisor built;
  built.readiness->store(mesh::roles::MeshReadiness{true, true, true, true, true});
  auto readiness = built.readiness;
  core.supervisor = std::move(built);
  auto polite = [&] {
    return runtime::spawn_task(rt.executor(), [t = core.mesh_token] {
      return [](runtime::ShutdownToken t) -> asio::awaitable<void> { co_await t.cancelled(); }(t);
    });
  };
  auto failed = runtime::spawn_task(rt.executor(), [] {
    return []() -> asio::awaitable<void> {
      throw std::runtime_error("hub loop broke");
      co_return;
    }();
  });
  ServerTaskSet tasks;
  std::vector<runtime::TaskHandle> listener;
  listener.push_back(polite());
  listener.push_back(std::move(failed));
  tasks.install_control_listener(std::move(listener));
  std::vector<runtime::TaskHandle> relay;
  relay.push_back(polite());
  tasks.install_relay_server(std::move(relay));
  std::vector<runtime::TaskHandle> direct;
  direct.push_back(polite());
  tasks.install_control_direct_endpoint(std::move(direct));
  core.server_tasks = std::move(tasks);
  s.mesh_core = std::move(core);

  rt.block_on(runtime::sleep_for(20ms));
  rt.block_on(shutdown_supervisor(s, std::chrono::steady_clock::now()));
  EXPECT_FALSE(s.mesh_core.has_value());
  EXPECT_EQ(mesh::roles::load_mesh_readiness(*readiness), mesh::roles::MeshReadiness{});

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
      EXPECT_EQ(line["target"], "trovane_mesh::mesh::roles::lifecycle");
      seen.push_back("complete");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"start relay.server 1", "done relay.server",
                                            "start control.direct_endpoint 1", "done control.direct_endpoint",
                                            "start control.listener 2", "failed control.listener 1",
                                            "done control.listener", "complete"}));
}

TEST(SupervisorShutdown, ATaskIgnoringCancellationIsAbortedAtThePhaseDeadline) {
  CapturedLog log;
  runtime::Runtime rt(2, 2);
  std::vector<runtime::TaskHandle> tasks;
  tasks.push_back(runtime::spawn_task(rt.executor(), [] { return []() -> asio::awaitable<void> { co_return; }(); }));
  tasks.push_back(runtime::spawn_task(rt.executor(), [] {
    return []() -> asio::awaitable<void> { co_await runtime::sleep_for(1h); }();
  }));
  rt.block_on(runtime::sleep_for(20ms));
  ShutdownPhase phase{"relay.server", std::move(tasks), std::chrono::steady_clock::now()};
  rt.block_on(run_shutdown_phase(std::move(phase)));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << "a task that ended before the deadline passed is collected quietly";
  const auto& f = lines[0]["fields"];
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(f["message"], "mesh task did not stop; aborting and joining before cleanup");
  EXPECT_EQ(f["event_kind"], "mesh_shutdown_timeout");
  EXPECT_EQ(f["owner"], "mesh_shutdown");
  EXPECT_EQ(f["operation"], "join_task");
  EXPECT_EQ(f["failure_class"], "timeout");
  EXPECT_EQ(f["phase"], "relay.server");
  EXPECT_EQ(f["task_index"], 1);
}

TEST(SupervisorShutdown, AbsentPartsRunNoPhaseAndAnEmptiedSetNothing) {
  CapturedLog log(runtime::log::Level::Debug);
  runtime::Runtime rt(2, 2);
  ServerTaskSet tasks;
  tasks.install_control_listener({});
  rt.block_on(shutdown_server_tasks(tasks, std::chrono::steady_clock::now()));
  EXPECT_FALSE(tasks.control || tasks.relay);
  auto after_first = log.lines().size();
  rt.block_on(shutdown_server_tasks(tasks, std::chrono::steady_clock::now()));
  auto lines = log.lines();
  EXPECT_EQ(lines.size(), after_first);
  std::vector<std::string> phases;
  for (const auto& line : lines) phases.push_back(line["fields"]["phase"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"control.direct_endpoint", "control.direct_endpoint",
                                              "control.listener", "control.listener"}));
}

TEST(SupervisorShutdownDeathTest, InstallingAPartTwiceStopsTheProcess) {
  EXPECT_DEATH(
      {
        ServerTaskSet t;
        t.install_relay_server({});
        t.install_relay_server({});
      },
      "relay server tasks already installed");
  EXPECT_DEATH(
      {
        ServerTaskSet t;
        t.install_control_direct_endpoint({});
      },
      "control post-relay tasks require control listener tasks");
}

}  // namespace
}  // namespace trovane::app
