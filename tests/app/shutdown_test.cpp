#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/supervisor.hpp"
#include "support/log_capture.hpp"
#include "runtime/log/logger.hpp"
#include "runtime/runtime.hpp"
#include "support/binary.hpp"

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

}  // namespace
}  // namespace trovane::app
