/*
 * Passes the command-line arguments to the CLI entry point and returns its exit status.
 */
#include "cli/entry.hpp"

int main(int argc, char** argv) { return trovane::cli::run_main(argc, argv); }
