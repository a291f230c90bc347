#pragma once

// What a running service reports of the configuration it loaded (`config::LoadedConfig`, read by
// `config::read_config_file` and `config::parse_and_validate_config`).

#include <string>
#include <vector>

#include "config/load.hpp"

namespace trovane::app {

// Logs each warning of a capability pass, then one summary; nothing for an empty list.
void log_config_warnings(const std::vector<std::string>& warnings);

}  // namespace trovane::app
