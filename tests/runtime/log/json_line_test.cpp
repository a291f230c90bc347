/*
 * Checks the parts of the JSON log line writer: RFC 3339 timestamps in a fixed UTC offset, the
 * signed parts of LocalUtcOffset and which offsets it accepts, parsing of level names, and the
 * finished line with its key order and escaping. Each table test runs every case under
 * SCOPED_TRACE, so a failure names its case.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/log/json_line.hpp"

namespace trovane::runtime::log {
namespace {

using namespace std::chrono;

// Builds a system_clock time from whole seconds and extra nanoseconds since the Unix epoch, so a
// case can add as little as 1 ns.
system_clock::time_point at(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

TEST(LogTimestamp, WritesRfc3339InTheGivenOffset) {
  struct Case {
    std::int64_t unix_seconds;
    std::int64_t nanos;
    std::int32_t offset;
    std::string_view text;
  };
  // The expected texts show the fraction with trailing zeros dropped (250 ms as .25) and left out
  // when zero, a zero offset written as Z, and a -30 min offset at the epoch moving the date back
  // a day.
  const Case cases[] = {
      {1740837909, 250'000'000, 3600, "2025-03-01T15:05:09.25+01:00"},
      {1740837909, 0, 0, "2025-03-01T14:05:09Z"},
      {1740837909, 0, -3 * 3600, "2025-03-01T11:05:09-03:00"},
      {1740837909, 1, 0, "2025-03-01T14:05:09.000000001Z"},
      {0, 0, -30 * 60, "1969-12-31T23:30:00-00:30"},
      {951782400, 0, 0, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    ASSERT_TRUE(append_timestamp(out, at(c.unix_seconds, c.nanos), LocalUtcOffset{c.offset}));
    EXPECT_EQ(out, c.text);
  }
}

TEST(LogOffset, PartsCarryTheOffsetsSign) {
  struct Case {
    std::int32_t seconds;
    std::int32_t hours, minutes;
  };
  // Both parts take the offset's sign: -12600 s gives -3 h and -30 min, not -4 h and +30 min.
  const Case cases[] = {{0, 0, 0}, {19800, 5, 30}, {-12600, -3, -30}, {-(23 * 3600 + 59 * 60), -23, -59}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const LocalUtcOffset offset{c.seconds};
    EXPECT_EQ(offset.hours(), c.hours);
    EXPECT_EQ(offset.minutes(), c.minutes);
    EXPECT_EQ(offset.seconds(), 0);
    EXPECT_EQ(offset.is_utc(), c.seconds == 0);
  }
}

TEST(LogOffset, OffsetsThatCannotBeWrittenCountAsUndetectable) {
  struct Case {
    std::int64_t seconds;
    bool usable;
  };
  // Only whole-minute offsets under 24 hours either way are usable; 100000 s is over 27 hours.
  const Case cases[] = {
      {0, true}, {-3 * 3600, true}, {5 * 3600 + 45 * 60, true}, {23 * 3600 + 59 * 60, true},
      {-(23 * 3600 + 59 * 60), true},
      {3600 + 30, false},          // a seconds part: every timestamp would be unwritable
      {24 * 3600, false},          // above 23 hours
      {-(25 * 3600), false},
      {100000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(LocalUtcOffset::from_seconds(c.seconds).has_value(), c.usable);
  }
}

TEST(LogLevel, OnlyExactLowerCaseNamesChooseALevel) {
  struct Case {
    std::string_view text;
    Level level;
  };
  // Any other text falls back to Info, including other casings, "off" and the empty string.
  const Case cases[] = {{"trace", Level::Trace}, {"debug", Level::Debug}, {"warn", Level::Warn},
                        {"error", Level::Error}, {"info", Level::Info},   {"Debug", Level::Info},
                        {"WARN", Level::Info},   {"off", Level::Info},    {"", Level::Info}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_level(c.text), c.level);
  }
}

TEST(LogLine, KeysAndFieldsKeepTheirOrder) {
  std::string line;
  std::optional<int> absent;
  // The expected line puts timestamp, level, fields and target in that order. Inside fields,
  // message comes first and the others follow in their given order. The empty optional leaves no
  // key, numbers and booleans stay unquoted, and the line ends in a line feed.
  ASSERT_TRUE(append_log_line(line, Level::Info, at(1740837909), LocalUtcOffset{}, "trovane_core::memory_pressure",
                              "Memory pressure monitor started",
                              {{"diagnostic", "idle_power"}, {"warning_mb", "512.0"}, {"skipped", absent},
                               {"check_interval_ms", std::uint64_t{100}}, {"generation", 1}, {"ok", true}}));
  EXPECT_EQ(line,
            "{\"timestamp\":\"2025-03-01T14:05:09Z\",\"level\":\"INFO\",\"fields\":{\"message\":\"Memory pressure "
            "monitor started\",\"diagnostic\":\"idle_power\",\"warning_mb\":\"512.0\",\"check_interval_ms\":100,"
            "\"generation\":1,\"ok\":true},\"target\":\"trovane_core::memory_pressure\"}\n");
}

TEST(LogLine, HostileTextStaysValidJson) {
  // Mixes a quote, a backslash, control characters, invalid UTF-8 bytes and a valid multi-byte
  // sequence.
  std::string nasty = "quote\" back\\slash \n\t\x01 bad utf8 \xff\xfe end \xe2\x86\x92";
  std::string line;
  ASSERT_TRUE(append_log_line(line, Level::Warn, at(0), LocalUtcOffset{}, "t", nasty, {{"v", nasty}}));
  auto doc = nlohmann::json::parse(line);
  // Parsing must succeed. The expected message keeps everything except the two invalid bytes, each
  // of which comes back as one replacement three-byte sequence.
  EXPECT_EQ(doc["fields"]["message"], "quote\" back\\slash \n\t\x01 bad utf8 \xef\xbf\xbd\xef\xbf\xbd end \xe2\x86\x92");
}

}  // namespace
}  // namespace trovane::runtime::log
