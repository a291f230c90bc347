/*
 * Checks the startup report helpers: truncation by character, and how finish_startup_request and
 * report_startup_ready answer the pending request held in a StartupRequestSlot. Each slot is built
 * with a callback that records the outcome it receives. Tests can therefore see what was reported
 * and how often. They also see what a failure of the callback itself does to the returned result.
 */
#include <gtest/gtest.h>

#include "app/startup_report.hpp"
#include "commons/text.hpp"

namespace trovane::app {
namespace {

TEST(StartupReport, TruncationCountsCharactersNotBytes) {
  struct Case {
    std::string_view text;
    std::size_t n;
    std::string_view cut;
  };
  // n counts characters, so for multi-byte text the cut can hold more bytes than n; an n beyond
  // the length keeps the whole text, and empty input stays empty.
  const Case cases[] = {
      {"abc", 2, "ab"}, {"abc", 5, "abc"}, {"\xc3\xa9t\xc3\xa9", 2, "\xc3\xa9t"}, {"\xe2\x86\x92x", 1, "\xe2\x86\x92"}, {"", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(commons::truncate_chars(c.text, c.n), c.cut);
  }
}

TEST(StartupReport, APendingRequestLeftAfterStartIsAnsweredAsFailed) {
  struct Case {
    const char* name;
    std::expected<int, std::string> result;
    std::string reason;
  };
  // A failed start reports its own error text as the reason; a successful result of 0 that arrives
  // while the request is still pending is reported as failed with a fixed reason.
  const Case cases[] = {
      {"start failed", std::unexpected(std::string("Config version error: x")), "Config version error: x"},
      {"start ended without readiness", 0, "startup ended before local services became ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<StartupOutcome> sent;
    StartupRequestSlot slot([&](const StartupOutcome& o) -> std::expected<void, std::string> {
      sent = o;
      return {};
    });
    auto result = finish_startup_request(slot, c.result);
    EXPECT_EQ(result, c.result);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->state, StartupOutcome::State::Failed);
    EXPECT_EQ(sent->reason, c.reason);
    // Once answered, the slot holds nothing pending, so the request is not answered a second time.
    EXPECT_FALSE(slot.has_pending());
  }
}

TEST(StartupReport, LongReasonsAreCutForTheRecordButNotForTheOperator) {
  // 9000 characters must exceed kStartupReasonMaxChars: the sent reason is cut to exactly that
  // size, while the returned error keeps all 9000 and appends the callback's failure.
  std::string reason(9000, 'e');
  std::optional<StartupOutcome> sent;
  StartupRequestSlot slot([&](const StartupOutcome& o) -> std::expected<void, std::string> {
    sent = o;
    return std::unexpected(std::string("record lock busy"));
  });
  auto result = finish_startup_request(slot, std::expected<int, std::string>(std::unexpected(reason)));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->reason.size(), kStartupReasonMaxChars);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), reason + "; failed to report startup result: record lock busy");
}

TEST(StartupReport, ARequestAlreadyMarkedReadyIsLeftAlone) {
  int reports = 0;
  StartupRequestSlot slot([&](const StartupOutcome& o) -> std::expected<void, std::string> {
    ++reports;
    EXPECT_EQ(o.state, StartupOutcome::State::Ready);
    EXPECT_EQ(o.version, "1.0.1+04bd3641");
    return {};
  });
  EXPECT_TRUE(report_startup_ready(slot, "1.0.1+04bd3641").has_value());
  // finish passes the result through unchanged and sends nothing more once ready has been
  // reported, so the callback runs exactly once.
  EXPECT_EQ(finish_startup_request(slot, std::expected<int, std::string>(0)), 0);
  EXPECT_EQ(reports, 1);
}

}  // namespace
}  // namespace trovane::app
