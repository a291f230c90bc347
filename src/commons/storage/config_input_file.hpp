#pragma once

// A configured input file of the operator's own (a TLS certificate or key), checked where the
// configuration names it: by the start's preflight and by the mesh roles that read it.

#include <expected>
#include <string>
#include <string_view>

#include "commons/storage/core_error.hpp"
#include "commons/storage/storage_paths.hpp"

namespace trovane::commons::storage {

// The resolved path of a configured input file that exists as a regular file and opens for
// reading. A FIFO or device is refused without blocking on it.
std::expected<std::string, CoreError> open_config_input_file(const StoragePaths& paths, std::string_view text,
                                                             std::string_view label);

}  // namespace trovane::commons::storage
