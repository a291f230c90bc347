#include <gtest/gtest.h>

#include "app/config_loading.hpp"
#include "support/log_capture.hpp"

namespace trovane::app {
namespace {

TEST(ConfigWarnings, EachWarningIsLoggedThenOneSummaryAndNothingWithoutWarnings) {
  trovane::testing::CapturedLog log;
  log_config_warnings({});
  EXPECT_TRUE(log.lines().empty()) << "no summary either";

  log_config_warnings({"underlay.mode: interface_index -> auto_detect", "proxy.rules[0] removed"});
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    EXPECT_EQ(l["level"], "WARN");
    EXPECT_EQ(l["target"], "trovane_core::app::core_validation");
  }
  EXPECT_EQ(lines[0]["fields"]["message"], "Configuration warning");
  EXPECT_EQ(lines[0]["fields"]["warning"], "underlay.mode: interface_index -> auto_detect");
  EXPECT_EQ(lines[1]["fields"]["warning"], "proxy.rules[0] removed");
  EXPECT_EQ(lines[2]["fields"]["message"],
            "Configuration is not fully effective; remaining rules and configured fallback apply");
  EXPECT_EQ(lines[2]["fields"]["warning_count"], 2);
}

}  // namespace
}  // namespace trovane::app
