#pragma once

// Reading the configuration of a running service: the text read from the file on the blocking
// pool, parsed, version-checked and read into `Config` with the `system` table read on its own.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/load_errors.hpp"
#include "config/system_config.hpp"

namespace trovane::app {

struct LoadedConfig {
  config::Config config;
  config::SystemConfig system;
};

std::expected<LoadedConfig, config::ConfigFileError> load_config_text(std::string_view text);

// Logs each warning of a capability pass, then one summary; nothing for an empty list.
void log_config_warnings(const std::vector<std::string>& warnings);

// The whole file as UTF-8 text; the error is the I/O error's text.
std::expected<std::string, std::string> read_config_file(const std::filesystem::path& path);

}  // namespace trovane::app
