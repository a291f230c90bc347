#pragma once

// The one way a file is written whole: a temporary sibling created exclusively, the content, its
// mode (and owner), fsync, then a rename over the target or a hard link that never replaces one,
// and an fsync of the directory. A reader sees the old file or the new one, never part of one, and
// a crash leaves at worst a temporary sibling behind. The callers word the failures in their own
// terms, so a failure names only its step, its errno and the temporary file.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trovane::commons::storage {

enum class AtomicWriteStep : std::uint8_t {
  CreateTemporary,
  // Every name tried for the temporary file was taken (the errno is EEXIST).
  NoUniqueTemporary,
  WriteTemporary,
  SetMode,
  PreserveMode,
  InspectTemporary,
  PreserveOwner,
  SyncTemporary,
  Rename,
  Link,
  // The hard link found a file at the target: another writer was first.
  TargetExists,
  OpenDirectory,
  SyncDirectory,
};

struct AtomicWriteFailure {
  AtomicWriteStep step = AtomicWriteStep::CreateTemporary;
  int errnum = 0;
  // The temporary file of the failing step (the last name tried while creating one).
  std::filesystem::path temporary;
};

// The mode and owner of the file a write replaces, carried over to its successor. The owner is
// carried over where the writer may change it and silently kept otherwise.
struct CarriedOwnership {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct AtomicWrite {
  // Where the file lands (a symbolic link already resolved) and the directory it lands in.
  std::filesystem::path target;
  std::filesystem::path directory;
  // The name of the temporary sibling, asked once per attempt; a name that is taken costs an
  // attempt.
  std::function<std::string()> temporary_name;
  int attempts = 1;
  // The permission bits of the new file whatever the umask; without them, those of `carry_over`;
  // without either, what the umask leaves of 0600.
  std::optional<mode_t> mode;
  std::optional<CarriedOwnership> carry_over;
  // Rename over the target, or hard-link into place, which fails when a file is there.
  bool replace = true;
};

std::expected<void, AtomicWriteFailure> write_file_atomically(const AtomicWrite& plan, std::string_view content);

// The directory's entries are on stable storage; fails at OpenDirectory or SyncDirectory.
std::expected<void, AtomicWriteFailure> sync_directory(const std::filesystem::path& directory);

}  // namespace trovane::commons::storage
