/*
 * Writes a file through a uniquely named temporary sibling, so readers see either the old content
 * or the new. write_file_atomically creates the temporary with O_EXCL and tries up to
 * plan.attempts names. fill_and_place then writes it, sets its permissions, syncs it, closes it
 * and renames or hard-links it into place. On failure the temporary is unlinked; on success the
 * directory is fsynced.
 */
#include "commons/storage/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commons/storage/file_descriptor.hpp"

namespace trovane::commons::storage {

namespace fs = std::filesystem;

namespace {

using Result = std::expected<void, AtomicWriteFailure>;

template <typename F>
int retry_eintr(F&& f) {
  int rc;
  do {
    rc = f();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// errnum defaults to errno as read at the call, so call this before any other call can overwrite
// errno.
std::unexpected<AtomicWriteFailure> failed(AtomicWriteStep step, const fs::path& temporary, int errnum = errno) {
  return std::unexpected(AtomicWriteFailure{step, errnum, temporary});
}

Result write_all(int fd, std::string_view content, const fs::path& temporary) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(AtomicWriteStep::WriteTemporary, temporary);
    }
    // A short write only advances the view, and the loop keeps writing whatever remains.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result set_permissions(int fd, const AtomicWrite& plan, const fs::path& temporary) {
  if (plan.mode) {
    if (retry_eintr([&] { return ::fchmod(fd, *plan.mode); }) != 0) return failed(AtomicWriteStep::SetMode, temporary);
    return {};
  }
  if (!plan.carry_over) return {};
  const CarriedOwnership& old = *plan.carry_over;
  // Only the rwx bits (0777) of the old mode carry over; setuid, setgid and sticky bits do not.
  if (retry_eintr([&] { return ::fchmod(fd, old.mode & 0777); }) != 0) {
    return failed(AtomicWriteStep::PreserveMode, temporary);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(AtomicWriteStep::InspectTemporary, temporary);
  // Only a privileged writer may give a file away; anyone else keeps the file as theirs.
  if ((st.st_uid != old.uid || st.st_gid != old.gid) && ::fchown(fd, old.uid, old.gid) != 0 && errno != EPERM &&
      errno != EACCES) {
    return failed(AtomicWriteStep::PreserveOwner, temporary);
  }
  return {};
}

// Everything from the content to the file in place; the caller removes the temporary file when
// this fails.
Result fill_and_place(Fd fd, const AtomicWrite& plan, std::string_view content, const fs::path& temporary) {
  if (auto w = write_all(fd.get(), content, temporary); !w) return w;
  if (auto p = set_permissions(fd.get(), plan, temporary); !p) return p;
  if (retry_eintr([&] { return ::fsync(fd.get()); }) != 0) return failed(AtomicWriteStep::SyncTemporary, temporary);
  fd.reset();
  if (plan.replace) {
    if (::rename(temporary.c_str(), plan.target.c_str()) != 0) return failed(AtomicWriteStep::Rename, temporary);
    return {};
  }
  // After a successful link the target shares the temporary's inode; the temporary name is then
  // unlinked and that result is not checked.
  if (::link(temporary.c_str(), plan.target.c_str()) != 0) {
    return failed(errno == EEXIST ? AtomicWriteStep::TargetExists : AtomicWriteStep::Link, temporary);
  }
  ::unlink(temporary.c_str());
  return {};
}

}  // namespace

Result write_file_atomically(const AtomicWrite& plan, std::string_view content) {
  fs::path temporary;
  Fd fd;
  for (int attempt = 0;; ++attempt) {
    temporary = plan.directory / plan.temporary_name();
    fd = Fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() >= 0) break;
    if (errno != EEXIST) return failed(AtomicWriteStep::CreateTemporary, temporary);
    // With attempts at 1, the first name that is already taken fails here and is reported with
    // EEXIST.
    if (attempt + 1 >= plan.attempts) return failed(AtomicWriteStep::NoUniqueTemporary, temporary, EEXIST);
  }
  // Whichever step fails after creation, the temporary name is unlinked before the error is
  // returned.
  if (auto placed = fill_and_place(std::move(fd), plan, content, temporary); !placed) {
    ::unlink(temporary.c_str());
    return placed;
  }
  // If this fails, the file is already in place; only its directory entry may not yet be on stable
  // storage.
  return sync_directory(plan.directory);
}

Result sync_directory(const fs::path& directory) {
  Fd fd(::open(directory.c_str(), O_RDONLY | O_CLOEXEC));
  // Directory failures carry an empty temporary path.
  if (fd.get() < 0) return failed(AtomicWriteStep::OpenDirectory, {});
  if (retry_eintr([&] { return ::fsync(fd.get()); }) != 0) return failed(AtomicWriteStep::SyncDirectory, {});
  return {};
}

}  // namespace trovane::commons::storage
