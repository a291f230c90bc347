#pragma once

// One log event as one JSON line: timestamp, level, fields (message first), target.

#include <chrono>
#include <string>
#include <string_view>

#include "runtime/log/local_offset.hpp"
#include "runtime/log/log.hpp"

namespace trovane::runtime::log {

std::string_view level_name(Level level);

// Maps the configured level text; anything but the exact lower-case names means info.
Level parse_level(std::string_view text);

// RFC 3339 in the given offset: "2025-03-01T14:05:09.25+01:00", "Z" for UTC, no fraction when
// the nanoseconds are zero. False when the instant cannot be written (year outside 0..9999).
bool append_timestamp(std::string& out, std::chrono::system_clock::time_point at, LocalUtcOffset offset);

// Appends `text` as a JSON string; invalid UTF-8 becomes U+FFFD so the line stays valid JSON.
void append_json_string(std::string& out, std::string_view text);

// Appends the whole line, line feed included. False (and `out` unchanged) when the timestamp
// cannot be written.
bool append_log_line(std::string& out, Level level, std::chrono::system_clock::time_point at, LocalUtcOffset offset,
                     std::string_view target, std::string_view message, std::initializer_list<Field> fields);

}  // namespace trovane::runtime::log
