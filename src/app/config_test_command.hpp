#pragma once

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace trovane::app {

struct ConfigTestOptions {
  std::optional<std::string> config;     // --config as typed
  std::optional<std::string> state_dir;  // --state-dir as typed
  bool full = false;                     // also open the referenced input files
};

// `test`: checks a configuration file with the loader, the capability pass and the path checks
// that `start` uses, reporting each stage passed on `out`. Writes nothing, creates nothing (not
// even the state directory). The error is the text to print for the first failing stage.
// The lines after the stages: an empty line, "Config summary:", the log level, the TUN setting
// when the section is there, each warning, and the closing verdict.
std::string config_test_summary(const config::Config& config, const std::vector<std::string>& warnings);

std::expected<void, std::string> run_config_test(const ConfigTestOptions& options, std::FILE* out);

}  // namespace trovane::app
