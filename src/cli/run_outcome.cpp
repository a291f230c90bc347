/*
 * Formats the error text for a command absent from this build.
 */
#include "cli/run_outcome.hpp"

#include <fmt/format.h>

namespace trovane::cli {

std::string not_available_yet(std::string_view command) {
  return fmt::format("{}: not available in this build yet", command);
}

}  // namespace trovane::cli
