#pragma once

// Loading one configuration document: parse, version check, the separately read `system` table,
// the root record, then the validation pipeline. The first failing step decides the one error.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/load_errors.hpp"
#include "config/system_config.hpp"

namespace trovane::config {

struct LoadedConfig {
  Config config;
  SystemConfig system;
};

// Parse, version check, `system` table and root record; no semantic validation.
std::expected<LoadedConfig, ConfigFileError> parse_config_document(std::string_view text);

// The whole load of one document.
std::expected<LoadedConfig, ConfigFileError> parse_and_validate_config(std::string_view text);

// The same, keeping only the root configuration.
std::expected<Config, ConfigFileError> load_core_config(std::string_view text);

// The validation steps after parsing, in order: core and cross-section rules, the host settings,
// the DNS fallback cross-check, then the sniff and DNS-hijack rules. The section checks of other
// components plug in at their fixed points here.
std::expected<void, ConfigFileError> validate_loaded_config(LoadedConfig& loaded);

// Reads the configuration file as UTF-8 text. A FIFO or device at the path is refused without
// waiting on it; the `Read` error names the path.
std::expected<std::string, ConfigFileError> read_config_file(const std::filesystem::path& path);

}  // namespace trovane::config
