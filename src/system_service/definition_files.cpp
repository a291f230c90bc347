/*
 * Reads and atomically installs small definition files while checking for symbolic links and
 * non-regular files. check_definition_exists and read_definition inspect a path under a
 * LinkPolicy. install_file_atomically uses them to choose between doing nothing, refusing and
 * replacing. It then hands the write to the shared AtomicWrite helper with a name generator driven
 * by a process-wide counter. install_failure translates each failing write step into this module's
 * error kinds.
 */
#include "system_service/definition_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "commons/os_error.hpp"
#include "commons/storage/atomic_write.hpp"
#include "commons/storage/file_descriptor.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/utf8.hpp"

namespace trovane::system_service {

namespace {

// Shared by every install in the process. fetch_add gives each temporary name its own value, even
// across threads.
std::atomic<std::uint64_t> g_temporary_counter{0};

// Number of name attempts per install before the write reports NoUniqueTemporary.
constexpr int kTemporaryAttempts = 32;

std::string not_regular_text(LinkPolicy links, const struct stat& st) {
  // A link is named as such only under Refuse, where lstat reported the link itself. Under Follow
  // the mode comes from the file the link leads to.
  if (links == LinkPolicy::Refuse && S_ISLNK(st.st_mode)) return "expected a regular file, not a symbolic link";
  return "expected a regular file";
}

// Builds a hidden name from the target's base name, a fixed marker, the process id and the
// counter, so concurrent processes and calls pick different names. An empty or non-UTF-8 base name
// is replaced by a fixed one.
std::string temporary_name(const std::filesystem::path& target, std::uint64_t counter) {
  std::string base = target.filename().native();
  if (base.empty() || !commons::is_valid_utf8(base)) base = "trovane-service";
  return "." + base + ".trovane-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter);
}

// The failure of a step of the atomic write in this module's words.
SystemServiceError install_failure(const commons::storage::AtomicWriteFailure& f, const std::filesystem::path& target,
                                   const std::filesystem::path& parent) {
  using E = SystemServiceError;
  using Step = commons::storage::AtomicWriteStep;
  // Steps failing on the temporary report the temporary's path, mode and owner steps report the
  // target, and directory steps report the parent.
  switch (f.step) {
    case Step::CreateTemporary:
      return E::file_io_errno("create temporary definition", f.temporary, f.errnum);
    case Step::NoUniqueTemporary:
      return E::file_io("create unique temporary definition", target, "temporary name attempts exhausted");
    case Step::WriteTemporary:
      return E::file_io_errno("write temporary definition", f.temporary, f.errnum);
    case Step::SetMode:
      return E::file_io_errno("set temporary definition permissions", f.temporary, f.errnum);
    case Step::PreserveMode:
      return E::file_io_errno("preserve file permissions", target, f.errnum);
    case Step::InspectTemporary:
      return E::file_io_errno("inspect temporary definition", target, f.errnum);
    case Step::PreserveOwner:
      return E::file_io_errno("preserve file owner and group", target, f.errnum);
    case Step::SyncTemporary:
      return E::file_io_errno("sync temporary definition", f.temporary, f.errnum);
    // A file appeared at the target during a write that must not replace, so this is a conflict
    // rather than an I/O error.
    case Step::TargetExists:
      return E::definition_conflict(target);
    case Step::Link:
      return E::file_io_errno("install definition", target, f.errnum);
    case Step::Rename:
      return E::file_io_errno("replace definition", target, f.errnum);
    case Step::OpenDirectory:
      return E::file_io_errno("open definition directory for sync", parent, f.errnum);
    case Step::SyncDirectory:
      return E::file_io_errno("sync definition directory", parent, f.errnum);
  }
  // Reached only for a step value outside the listed enumerators.
  return E::file_io_errno("install definition", target, f.errnum);
}

}  // namespace

// Reading does not advance the counter, so the next install still takes this value.
std::uint64_t peek_temporary_counter() { return g_temporary_counter.load(); }

std::expected<void, SystemServiceError> check_definition_exists(const std::filesystem::path& path, LinkPolicy links) {
  struct stat st {};
  // Under Refuse, lstat makes a link at the path fail the regular-file test instead of being
  // followed.
  int rc = links == LinkPolicy::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    int err = errno;
    // A missing file gets a hint naming the install command. Other stat errors carry the system
    // text.
    if (err == ENOENT) {
      return std::unexpected(SystemServiceError::definition_not_installed(
          path, "file does not exist; run `trovane system daemon install` first"));
    }
    return std::unexpected(SystemServiceError::definition_not_installed(path, commons::os_error_text(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(SystemServiceError::invalid_definition_path(path, not_regular_text(links, st)));
  }
  return {};
}

std::expected<std::string, SystemServiceError> read_definition(const std::filesystem::path& path, LinkPolicy links) {
  if (auto exists = check_definition_exists(path, links); !exists) return std::unexpected(exists.error());
  // O_NOFOLLOW enforces Refuse at open time as well. O_NONBLOCK keeps the open from blocking if a
  // FIFO took the file's place after the check.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == LinkPolicy::Refuse ? O_NOFOLLOW : 0);
  commons::storage::Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return std::unexpected(SystemServiceError::file_io_errno("open definition", path, errno));
  struct stat st {};
  // The type is checked again on the open descriptor, because the path may name something other
  // than what the earlier check saw.
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(SystemServiceError::file_io_errno("inspect opened definition", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(SystemServiceError::invalid_definition_path(path, "expected a regular file"));
  }
  std::string content;
  // The size only sets a reservation. Reading continues to end of file, so a file that grew is
  // still read whole.
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // Interrupted reads are retried. Any other error aborts, returning no partial content.
      if (errno == EINTR) continue;
      return std::unexpected(SystemServiceError::file_io_errno("read definition", path, errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

std::expected<bool, SystemServiceError> install_file_atomically(const std::filesystem::path& path,
                                                                std::string_view content, bool replace, mode_t mode,
                                                                LinkPolicy links) {
  using E = SystemServiceError;
  // 1. The target: the path, or the file a symbolic link at it leads to.
  std::filesystem::path target = path;
  struct stat own {};
  // lstat sees a link itself. A missing path is accepted and means a new file will be created.
  if (::lstat(path.c_str(), &own) != 0) {
    if (errno != ENOENT) return std::unexpected(E::file_io_errno("inspect definition", path, errno));
  } else if (S_ISLNK(own.st_mode)) {
    if (links == LinkPolicy::Refuse) {
      return std::unexpected(E::invalid_definition_path(path, "expected a regular file, not a symbolic link"));
    }
    // realpath resolves the whole link chain, so the write lands on the final file and the link
    // stays in place. A dangling link fails here.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(E::file_io_errno("resolve definition target", path, errno));
    target = resolved;
    std::free(resolved);
  }

  // 2. Its directory.
  std::filesystem::path parent = target.parent_path();
  // A target without a parent directory or a file name cannot take a sibling temporary.
  if (parent.empty() || !target.has_filename()) {
    return std::unexpected(E::invalid_spec("service definition has no parent: " + path.string()));
  }
  struct stat dir {};
  // stat follows links, so a parent that is a link to a directory is accepted.
  if (::stat(parent.c_str(), &dir) != 0) {
    return std::unexpected(E::file_io_errno("inspect definition directory", parent, errno));
  }
  if (!S_ISDIR(dir.st_mode)) return std::unexpected(E::invalid_definition_path(parent, "expected a directory"));

  // 3. What is there now.
  bool existing = false;
  struct stat old {};
  // Under Refuse, lstat is used again, so a link found here is rejected by read_definition as not
  // a regular file.
  int rc = links == LinkPolicy::Follow ? ::stat(target.c_str(), &old) : ::lstat(target.c_str(), &old);
  if (rc != 0) {
    if (errno != ENOENT) return std::unexpected(E::file_io_errno("inspect definition", target, errno));
  } else {
    auto current = read_definition(target, links);
    if (!current) return std::unexpected(current.error());
    // Identical content returns true at once: nothing is written, and mode and owner stay as they
    // are.
    if (*current == content) return true;
    // A different file without replace is a conflict. With replace, its mode, owner and group are
    // carried over below.
    if (!replace) return std::unexpected(E::definition_conflict(target));
    existing = true;
  }

  // 4. to 9. An exclusive temporary sibling with the content, permissions and owner, on stable
  // storage; then published: a link never replaces a file that appeared meanwhile, a rename
  // replaces atomically. Then the directory entry on stable storage.
  commons::storage::AtomicWrite write;
  write.target = target;
  write.directory = parent;
  // Called once per attempt, each call consuming a fresh counter value, for up to
  // kTemporaryAttempts names.
  write.temporary_name = [&target] { return temporary_name(target, g_temporary_counter.fetch_add(1)); };
  write.attempts = kTemporaryAttempts;
  write.replace = existing;
  if (existing) {
    // A replacement keeps the old file's mode bits, uid and gid. The mode argument is used only
    // for a new file.
    write.carry_over = commons::storage::CarriedOwnership{old.st_mode, old.st_uid, old.st_gid};
  } else {
    write.mode = mode;
  }
  if (auto written = commons::storage::write_file_atomically(write, content); !written) {
    return std::unexpected(install_failure(written.error(), target, parent));
  }

  // The published file is checked once more under the same policy before a write is reported.
  if (auto check = check_definition_exists(target, links); !check) return std::unexpected(check.error());
  // false means the content was written.
  return false;
}

}  // namespace trovane::system_service
