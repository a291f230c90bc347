#pragma once

namespace trovane::cli {

// Runs the command line and returns the process exit status.
int run_main(int argc, char** argv);

}  // namespace trovane::cli
