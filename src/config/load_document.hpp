#pragma once

// Document-level steps of loading a configuration: the version check and the blanking of the
// top-level `system` table, which is read by its own reader and must stay invisible to the root
// reader (which rejects unknown keys) without moving any later line or column.

#include <expected>
#include <string>
#include <string_view>

#include "config/load_errors.hpp"
#include "formats/value.hpp"

namespace trovane::config {

inline constexpr int kSupportedConfigVersion = 1;

// Nothing, or the `Parse` error of a missing, mistyped or unsupported `version`.
std::expected<void, ConfigFileError> check_config_version(const formats::Value& root, std::string_view text);

// The TOML type name of a value as operators know it: `string`, `float`, `inline table`,
// `array of tables`...
std::string_view toml_type_name(const formats::Value& value, std::string_view text);

// The text to read the root configuration from: the input itself when there is no `system` key,
// otherwise a copy with every byte of the `system` table blanked (line breaks kept).
std::expected<std::string, ConfigFileError> isolate_system_table(const formats::Value& root, std::string_view text);

}  // namespace trovane::config
