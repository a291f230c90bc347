#pragma once

#include <string_view>

namespace trovane::commons {

// Process exit statuses.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitCommandError = 1;   // a command failed; its error went to stderr
inline constexpr int kExitUsageError = 2;     // the command line did not parse
inline constexpr int kExitRestart = 75;        // a restart was requested; the supervisor starts us again
inline constexpr int kExitInvariant = 101;     // a broken invariant: a bug, never an operator error

// Reports a broken invariant on stderr and ends the process with status 101. For bugs only:
// operator and peer errors are values.
[[noreturn]] void invariant_failure(std::string_view what);

}  // namespace trovane::commons
