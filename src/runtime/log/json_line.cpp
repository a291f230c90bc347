/*
 * Formats one log event as a single JSON line appended to a caller's string. append_log_line
 * writes the timestamp through append_timestamp, then the level name, the message and each present
 * field through append_json_string, then the target, and rolls the string back if the timestamp
 * cannot be written. append_timestamp turns the instant into a local civil date with
 * civil_from_days and keeps the date and time of day per thread, so repeated events within one
 * second only write their fraction and offset.
 */
#include "runtime/log/json_line.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "commons/hex_digits.hpp"
#include "commons/utf8_sequence.hpp"

namespace trovane::runtime::log {

namespace {

// Writes v as exactly two decimal digits, so v must be below 100; callers pass a month, day, hour,
// minute, second or one half of a four-digit year.
void append_2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 so the leap day falls at the end of each year, in 400-year eras of
  // 146097 days; for z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, giving 1970-01-01.
  z += 719468;
  // Subtracting 146096 first makes the truncating division round down for negative day counts.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days at 4, 100 and 400 years so yoe stays in 0..399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March, whose lengths repeat in a 153-day pattern every five months.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a Level value outside the five enumerators.
  return "INFO";
}

// Exact, case-sensitive matches; "info", "INFO" and anything unknown give Info.
Level parse_level(std::string_view text) {
  if (text == "trace") return Level::Trace;
  if (text == "debug") return Level::Debug;
  if (text == "warn") return Level::Warn;
  if (text == "error") return Level::Error;
  return Level::Info;
}

bool append_timestamp(std::string& out, std::chrono::system_clock::time_point at, LocalUtcOffset offset) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(at.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t nanos = ns_total % 1'000'000'000;
  // Floors instants before the epoch: -1.5 s becomes secs -2 and nanos 500000000.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  // The offset is added before the calendar split, so date and time are local.
  secs += offset.total_seconds;
  // Events come many to a second: the date and time of day are worked out once per second and
  // thread, and only the fraction is written per event.
  thread_local std::int64_t cached_secs = INT64_MIN;
  thread_local char cached[19];
  // The key is the local second, so a different offset for the same instant also recomputes.
  if (secs != cached_secs) {
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    if (rem < 0) {
      rem += 86400;
      --days;
    }
    std::int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    // Returns before touching the cache or `out`, so a caller's string is unchanged.
    if (year < 0 || year > 9999) return false;
    std::string text;
    auto y = static_cast<unsigned>(year);
    append_2(text, y / 100);
    append_2(text, y % 100);
    text.push_back('-');
    append_2(text, month);
    text.push_back('-');
    append_2(text, day);
    text.push_back('T');
    append_2(text, static_cast<unsigned>(rem / 3600));
    text.push_back(':');
    append_2(text, static_cast<unsigned>(rem % 3600 / 60));
    text.push_back(':');
    append_2(text, static_cast<unsigned>(rem % 60));
    // The text is always 19 characters here: YYYY-MM-DDTHH:MM:SS.
    text.copy(cached, sizeof cached);
    cached_secs = secs;
  }
  out.append(cached, sizeof cached);
  if (nanos != 0) {
    char digits[9];
    auto n = static_cast<std::uint32_t>(nanos);
    // Nine digits with leading zeros, then trailing zeros trimmed: 250000000 gives ".25".
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (len > 0 && digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(len));
  }
  if (offset.is_utc()) {
    out.push_back('Z');
  } else {
    // Written as ±HH:MM with no seconds, e.g. -19800 gives "-05:30".
    std::int32_t total = offset.total_seconds;
    out.push_back(total < 0 ? '-' : '+');
    auto mag = static_cast<unsigned>(total < 0 ? -total : total);
    append_2(out, mag / 3600);
    out.push_back(':');
    append_2(out, mag % 3600 / 60);
  }
  return true;
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    // Printable ASCII other than quote and backslash is copied in runs, not byte by byte.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      const auto* start = p;
      while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
      out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(commons::kHexDigits[c >> 4]);
          out.push_back(commons::kHexDigits[c & 15]);
      }
      ++p;
      continue;
    }
    // A multi-byte sequence: copy it when well formed, otherwise one replacement character.
    const std::size_t len = commons::utf8_sequence(p, end).length;
    // A length of zero means the bytes at p are not well formed; each such byte yields one U+FFFD
    // and advances by one.
    if (len != 0) {
      out.append(reinterpret_cast<const char*>(p), len);
      p += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++p;
    }
  }
  out.push_back('"');
}

bool append_log_line(std::string& out, Level level, std::chrono::system_clock::time_point at, LocalUtcOffset offset,
                     std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  // Remembered so a failed timestamp removes the partly written opening.
  std::size_t mark = out.size();
  out += "{\"timestamp\":\"";
  if (!append_timestamp(out, at, offset)) {
    out.resize(mark);
    return false;
  }
  out += "\",\"level\":\"";
  out += level_name(level);
  out += "\",\"fields\":{\"message\":";
  append_json_string(out, message);
  for (const auto& f : fields) {
    const auto& v = f.value.storage();
    // Fields holding Absent, such as an empty optional, are left out entirely, name included.
    if (std::holds_alternative<FieldValue::Absent>(v)) continue;
    out.push_back(',');
    append_json_string(out, f.name);
    out.push_back(':');
    std::visit(
        [&out](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, std::string_view> || std::is_same_v<X, std::string>) {
            append_json_string(out, x);
          } else if constexpr (std::is_same_v<X, bool>) {
            out += x ? "true" : "false";
          } else if constexpr (std::is_same_v<X, double>) {
            // JSON has no NaN or infinity, so these are written as null.
            if (std::isfinite(x)) {
              fmt::format_to(std::back_inserter(out), "{}", x);
            } else {
              out += "null";
            }
          } else if constexpr (std::is_same_v<X, std::int64_t> || std::is_same_v<X, std::uint64_t>) {
            const fmt::format_int digits(x);
            out.append(digits.data(), digits.size());
          }
        },
        v);
  }
  out += "},\"target\":";
  append_json_string(out, target);
  out += "}\n";
  return true;
}

}  // namespace trovane::runtime::log
