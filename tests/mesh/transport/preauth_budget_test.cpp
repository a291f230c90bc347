#include "mesh/transport/preauth_budget.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/poll.hpp"

namespace trovane::mesh::transport {
namespace {

using trovane::testing::CapturedLog;
using trovane::testing::wait_for;

constexpr std::string_view kLimitReached =
    "control pre-authentication buffer cap reached; closing connections whose frames would pass it";
constexpr std::string_view kRecovered = "control pre-authentication buffer room recovered";

// The cap itself may be held; a take past it is refused whole and takes nothing. A run of refusals
// is logged once, and the next take that succeeds logs its end with the refusals it saw.
TEST(PreAuthBudget, HoldsUpToTheCapAndLogsEachEpisodeOfRefusalsOnce) {
  CapturedLog log;
  PreAuthBudget budget(1000);
  EXPECT_TRUE(budget.try_take(600));
  EXPECT_TRUE(budget.try_take(400));
  EXPECT_EQ(budget.held(), 1000u);
  EXPECT_FALSE(budget.try_take(1));
  budget.give_back(100);
  EXPECT_FALSE(budget.try_take(101));
  EXPECT_EQ(budget.held(), 900u);
  EXPECT_EQ(budget.refused_total(), 2u);
  EXPECT_TRUE(budget.try_take(100));
  EXPECT_EQ(budget.held(), 1000u);

  wait_for([&] { return !log.with_message(kRecovered).empty(); });
  const auto reached = log.expect_event({"WARN", "mesh.control.tls", kLimitReached});
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0]["failure_class"], "preauth_buffer_limit");
  EXPECT_EQ(reached[0]["limit_bytes"], 1000);
  EXPECT_EQ(reached[0]["held_bytes"], 1000);
  EXPECT_EQ(reached[0]["refused_total"], 1);
  const auto recovered = log.expect_event({"INFO", "mesh.control.tls", kRecovered});
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0]["refused_in_episode"], 2);

  // A second episode is logged again, with the total so far.
  EXPECT_FALSE(budget.try_take(1));
  wait_for([&] { return log.with_message(kLimitReached).size() == 2; });
  EXPECT_EQ(log.with_message(kLimitReached)[1]["fields"]["refused_total"], 3);
}

}  // namespace
}  // namespace trovane::mesh::transport
