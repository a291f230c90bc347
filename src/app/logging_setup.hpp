#pragma once

// Logging of a running service: the log level from `general.log_level`, the log file resolved
// against the state directory and opened for appending, and the process-wide logger over both.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "commons/storage/managed_file.hpp"
#include "commons/storage/storage_paths.hpp"
#include "runtime/log/local_offset.hpp"
#include "runtime/log/logger.hpp"

namespace trovane::app {

class LogSetupError {
 public:
  explicit LogSetupError(commons::storage::StoragePathError e) : inner_(std::move(e)) {}
  explicit LogSetupError(commons::storage::ManagedFileError e) : inner_(std::move(e)) {}
  std::string message() const;

 private:
  std::variant<commons::storage::StoragePathError, commons::storage::ManagedFileError> inner_;
};

std::expected<runtime::log::LoggingGuard, LogSetupError> init_logging(std::string_view log_level,
                                                                       std::string_view log_file,
                                                                       const std::filesystem::path& state_dir,
                                                                       runtime::log::LocalUtcOffset offset);

}  // namespace trovane::app
