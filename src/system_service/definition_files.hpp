#pragma once

// Small files that other programs read while they change: the unit that systemd reads and the
// start-up record that a starting service reads. A reader never sees a partial file, a crash never
// leaves a damaged one, and a replaced file keeps its permission bits and owner.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "system_service/service_error.hpp"

namespace trovane::system_service {

// Whether a symbolic link at the path is followed. Files in a directory that a less privileged
// user might write (start-up records, restart locks) are never reached through a link, so that
// such a user cannot point a privileged writer at another file.
enum class LinkPolicy : std::uint8_t { Follow, Refuse };

// Nothing when the path names an existing regular file.
std::expected<void, SystemServiceError> check_definition_exists(const std::filesystem::path& path,
                                                                LinkPolicy links = LinkPolicy::Follow);

// The whole content as bytes (not required to be UTF-8).
std::expected<std::string, SystemServiceError> read_definition(const std::filesystem::path& path,
                                                               LinkPolicy links = LinkPolicy::Follow);

// Installs `content` at `path` through a temporary sibling; true when the target already held
// exactly this content (nothing is written then). A different existing file is replaced only
// with `replace`. `mode` is the permission of a new file, whatever the umask.
std::expected<bool, SystemServiceError> install_file_atomically(const std::filesystem::path& path,
                                                                std::string_view content, bool replace, mode_t mode,
                                                                LinkPolicy links = LinkPolicy::Follow);

// The next value of the process-wide temporary-name counter, without taking it.
std::uint64_t peek_temporary_counter();

}  // namespace trovane::system_service
