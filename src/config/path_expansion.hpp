#pragma once

// Shell-style expansion of operator-written paths: a leading "~", $NAME, ${NAME} and
// ${NAME:-default}. Each operator text is expanded exactly once; a path that has already been
// resolved is never expanded again (a "$" it holds is a literal by then).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commons/storage/storage_paths.hpp"

namespace trovane::config {

using commons::storage::StoragePathError;

// The expanded text, or `Expand` naming the variable that could not be read.
std::expected<std::string, StoragePathError> expand_path_text(std::string_view text);

// HOME when set and not empty, else the password database's entry of the real user; nothing when
// neither gives a valid UTF-8 directory.
std::optional<std::string> lookup_home_dir();

// Expands operator text (when it is valid UTF-8; other bytes are taken as they are) and joins a
// relative result to the working directory. Creates nothing; requires nothing to exist.
std::expected<std::filesystem::path, StoragePathError> resolve_absolute_path(std::string_view text);

// Joins an already resolved path to the working directory when it is relative, without expanding
// it again.
std::expected<std::filesystem::path, StoragePathError> absolute_without_expansion(const std::filesystem::path& path);

}  // namespace trovane::config
