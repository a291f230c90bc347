/*
 * Resolves a configured path against the storage paths and checks that it opens as a regular file.
 * Each failure becomes a CoreError whose text starts with `label`.
 */
#include "commons/storage/config_input_file.hpp"

#include <fmt/format.h>

#include "commons/os_error.hpp"
#include "commons/storage/managed_file.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/utf8.hpp"

namespace trovane::commons::storage {

std::expected<std::string, CoreError> open_config_input_file(const StoragePaths& paths, std::string_view text,
                                                             std::string_view label) {
  auto resolved = resolve_config_relative_path(paths, text);
  if (!resolved) return std::unexpected(CoreError(CoreError::Kind::StoragePathResolution, resolved.error().message()));
  const std::string shown = display_path(*resolved);
  // Never block on a FIFO or device named by a configured path.
  auto opened = open_regular_file_nonblocking(*resolved);
  if (!opened) {
    // An error of 0 from open_regular_file_nonblocking means the path opened but is not a regular
    // file, such as a FIFO or a device.
    if (opened.error() == 0) {
      return std::unexpected(
          CoreError(CoreError::Kind::ServiceStart, fmt::format("{}: {} is not a regular file", label, shown)));
    }
    return std::unexpected(CoreError(
        CoreError::Kind::ServiceStart,
        fmt::format("{}: failed to open input file {}: {}", label, shown, commons::os_error_text(opened.error()))));
  }
  // The file is opened before its path text is checked, and the opened descriptor closes when
  // `opened` leaves scope.
  if (!commons::is_valid_utf8(resolved->native())) {
    return std::unexpected(CoreError(CoreError::Kind::StoragePathResolution,
                                     fmt::format("{}: resolved path is not valid UTF-8: {}", label, shown)));
  }
  return resolved->native();
}

}  // namespace trovane::commons::storage
