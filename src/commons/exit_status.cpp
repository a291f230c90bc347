/*
 * Reports a broken invariant on stderr and flushes it first, because _Exit ends the process
 * without flushing streams or running exit handlers.
 */
#include "commons/exit_status.hpp"

#include <cstdio>
#include <cstdlib>

namespace trovane::commons {

void invariant_failure(std::string_view what) {
  std::fprintf(stderr, "internal error: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::_Exit(kExitInvariant);
}

}  // namespace trovane::commons
