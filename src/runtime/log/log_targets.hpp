#pragma once

// The log target of the log file itself, fixed once (operators filter journald and log pipelines
// by it).

#include <string_view>

namespace trovane::runtime::log {

// The line that stands in for a record too large for the log file.
inline constexpr std::string_view kLogFileTarget = "trovane::runtime::log";

}  // namespace trovane::runtime::log
