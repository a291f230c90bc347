/*
 * Drives run_start end to end inside the test process, with each test handing in its own service
 * starter in place of the Admin API and mesh roles. StartRun writes a minimal config into a
 * temporary directory, runs start on a small runtime and reads the JSON log lines back from the
 * state directory. One test sends a restart control request from a spawned task and checks both
 * the outcome and the log. The other spawns a task, then returns a start error, and checks that
 * the task had finished by the time start returned.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/start.hpp"
#include "app/instance.hpp"
#include "config_fixture_support.hpp"
#include "runtime/runtime.hpp"
#include "support/binary.hpp"

namespace trovane::app {
namespace {

namespace asio = boost::asio;
using commons::storage::CoreError;

// One `start` run inside the test process, with the services that the test starts in place of
// the Admin API and the mesh roles.
struct StartRun {
  // Owns the temporary directory; config and state are derived from it, so it must be declared
  // before them, since members are initialised in declaration order.
  trovane::testing::TempDir dir;
  std::filesystem::path config = dir.path() / "config.toml";
  std::filesystem::path state = dir.path() / "state";
  runtime::Runtime rt{2, 2};

  StartRun() { std::ofstream(config) << testing::minimal_config_text(); }

  // Each call uses a fresh StartupRequestSlot and blocks the calling thread on the runtime until
  // run_start finishes, returning its outcome or its error text.
  std::expected<StartOutcome, std::string> run(ServiceStarter services) {
    StartupRequestSlot slot;
    return rt.block_on(run_start({config, true}, state, slot, {}, std::move(services)));
  }

  // Each log line is parsed as a JSON object and only fields.message is kept; a line without that
  // key yields null, and converting null to std::string throws.
  std::vector<std::string> logged_messages() const {
    std::ifstream in(state / "trovane.log");
    std::vector<std::string> messages;
    std::string line;
    while (std::getline(in, line)) messages.push_back(nlohmann::json::parse(line)["fields"]["message"]);
    return messages;
  }
};

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(StartLifeCycle, ARestartRequestShutsDownAndAsksToBeRestarted) {
  StartRun start;
  // Tasks pushed onto service_tasks are the ones start waits for before returning, as the second
  // test checks.
  auto outcome = start.run([&start](Instance& s) -> asio::awaitable<std::expected<void, CoreError>> {
    // What the Admin API would do with its clone of the control-request sender.
    runtime::Sender<ControlRequest> tx = *s.control_tx;
    // The sender is copied into the lambda and then passed by value into the coroutine, so it
    // lives in the coroutine frame and not as a reference to the starter's locals, which end when
    // the starter returns.
    s.service_tasks.push_back({"Admin service", runtime::spawn_task(start.rt.executor(), [tx] {
                                 return [](runtime::Sender<ControlRequest> tx) -> asio::awaitable<void> {
                                   co_await tx.send(ControlRequest{ControlRequest::Kind::Restart, std::nullopt});
                                 }(tx);
                               })});
    co_return std::expected<void, CoreError>{};
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, StartOutcome::RestartRequested);
  EXPECT_TRUE(contains(start.logged_messages(), "Received restart request from Admin API, initiating graceful shutdown"));
}

TEST(StartLifeCycle, AServiceStartFailureIsReportedAfterWhatWasStartedHasBeenJoined) {
  StartRun start;
  runtime::TaskHandle started;
  auto outcome = start.run([&](Instance& s) -> asio::awaitable<std::expected<void, CoreError>> {
    // The task waits on a child of the core token, so it ends only once that token is cancelled on
    // start's failure path.
    started = runtime::spawn_task(start.rt.executor(), [token = s.core_token.child()] {
      return [](runtime::ShutdownToken t) -> asio::awaitable<void> { co_await t.cancelled(); }(token);
    });
    s.service_tasks.push_back({"Admin service", started});
    // Returning an error after a service was pushed is what makes start cancel and join that
    // service before reporting the failure.
    co_return std::unexpected(CoreError(CoreError::Kind::ServiceStart, "address in use"));
  });
  ASSERT_FALSE(outcome.has_value());
  // The starter's error text is nested inside two prefixes, one for the error kind and one for the
  // failed startup.
  EXPECT_EQ(outcome.error(), "Service startup failed: Service start failed: address in use");
  ASSERT_TRUE(started.valid());
  EXPECT_TRUE(started.is_finished()) << "the started service was cancelled and joined before start returned";
}

}  // namespace
}  // namespace trovane::app
