#pragma once

#include <filesystem>
#include <string>

#include "commons/utf8.hpp"

namespace trovane::commons::storage {

// A path as it appears inside messages.
inline std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace trovane::commons::storage
