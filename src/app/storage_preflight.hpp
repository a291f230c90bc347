#pragma once

// Checks run before an instance opens or creates any state: its log file collides with no other
// file it keeps, and no state is left beside the configuration from a layout that kept it there.
// Nothing here writes to disk.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commons/storage/core_error.hpp"
#include "commons/storage/storage_paths.hpp"
#include "config/config.hpp"

namespace trovane::app {

using commons::storage::CoreError;
using commons::storage::StoragePathError;
using commons::storage::StoragePaths;

std::expected<void, CoreError> preflight_managed_state(const config::Config& config, const StoragePaths& paths);

// Nothing, or the conflict text ("general.log_file: ...").
std::expected<void, std::string> check_log_file_conflicts(const config::Config& config, const StoragePaths& paths);

// Nothing, or the display text of a CoreError.
std::expected<void, std::string> check_mesh_tls_input_files(const config::Config& config, const StoragePaths& paths);

// Whether anything (a dangling symbolic link included) exists at the path.
std::expected<bool, CoreError> inspect_legacy_state(const std::filesystem::path& path);

// Logs a warning while a raw join token is still written in the configuration.
void warn_legacy_join_token(const config::Config& config, const StoragePaths& paths);

}  // namespace trovane::app
