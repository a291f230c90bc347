/*
 * Checks how local_utc_offset_from_seconds splits a count of seconds into hours, minutes and
 * seconds, and that process_utc_offset returns what set_process_utc_offset stored.
 */
#include <gtest/gtest.h>

#include "commons/local_utc_offset.hpp"

namespace trovane::commons {
namespace {

TEST(LocalUtcOffset, SplitsSecondsWithOneSign) {
  struct Case {
    long seconds;
    std::optional<LocalUtcOffset> offset;
  };
  // Each field takes the sign of the input: -12600 is -3 h -30 min, and -1 is 0 h 0 min -1 s. The
  // largest magnitude accepted is 93599 = 25*3600 + 59*60 + 59; 93600, a whole 26 hours, gives
  // nullopt.
  const Case cases[] = {
      {0, LocalUtcOffset{0, 0, 0}},
      {19800, LocalUtcOffset{5, 30, 0}},
      {-12600, LocalUtcOffset{-3, -30, 0}},
      {-1, LocalUtcOffset{0, 0, -1}},
      {93599, LocalUtcOffset{25, 59, 59}},
      {-93599, LocalUtcOffset{-25, -59, -59}},
      {93600, std::nullopt},
      {-93600, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    auto offset = local_utc_offset_from_seconds(c.seconds);
    EXPECT_EQ(offset, c.offset);
    if (offset) {
      // total_seconds must give back the input, so the split loses nothing.
      EXPECT_EQ(offset->total_seconds(), c.seconds);
    }
  }
}

TEST(LocalUtcOffset, ProcessOffsetIsWhatEntrySet) {
  set_process_utc_offset(LocalUtcOffset{-9, -30, 0});
  EXPECT_EQ(process_utc_offset(), (LocalUtcOffset{-9, -30, 0}));
  // A default-constructed LocalUtcOffset reads back as UTC.
  set_process_utc_offset(LocalUtcOffset{});
  EXPECT_TRUE(process_utc_offset().is_utc());
}

}  // namespace
}  // namespace trovane::commons
