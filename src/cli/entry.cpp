#include "cli/entry.hpp"

#include <cstdio>

#include "version.hpp"

namespace trovane::cli {

int run_main(int, char**) {
  std::printf("%s %s\n", k_program_name, k_version_text);
  return 0;
}

}  // namespace trovane::cli
