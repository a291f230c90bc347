#pragma once

#include <cstdint>

namespace trovane::app {

struct FdLimits {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// Lifts the soft open-file limit to the hard limit and returns the limits then in force;
// (0, 0) when they could not be read. Never fails: problems are logged.
FdLimits raise_fd_limit();

}  // namespace trovane::app
