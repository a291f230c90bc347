#pragma once

// The service instance that `system daemon install|restart` act on, settled from the command
// line and the configuration exactly as `start` would read them.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "system_service/systemd_unit.hpp"

namespace trovane::cli::system {

struct BuiltServiceSpec {
  system_service::ServiceSpec spec;
  std::vector<std::string> warnings;  // the capability pass's degradation warnings, in its order
};

// Loads and checks the configuration as `start` would (a failure names the configuration path:
// "{} would fail startup validation: {}"), and resolves the paths the unit runs with and the
// database files the instance holds.
std::expected<BuiltServiceSpec, std::string> build_service_spec(const std::optional<std::string>& config_option,
                                                                const std::filesystem::path& state_dir,
                                                                const std::string& name,
                                                                const std::filesystem::path& executable);

// "warning: {}" per warning and one summary line, on standard error.
void print_config_warnings(const std::vector<std::string>& warnings);

}  // namespace trovane::cli::system
