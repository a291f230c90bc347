/*
 * Opens the service's log file and installs the process-wide logger over it. The path is resolved
 * against the state directory and checked as a managed target, and its parent directory is
 * created. Anything that is not a regular file is refused, both before and after opening. The open
 * descriptor is then handed to the size-limited log file and the logger. Storage-path and file
 * errors are kept side by side in LogSetupError, whose message forwards to whichever error it
 * holds.
 */
#include "app/logging_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commons/storage/storage_paths.hpp"
#include "runtime/log/json_line.hpp"

namespace trovane::app {

using commons::storage::ManagedFileError;
using commons::storage::StoragePathError;

std::string LogSetupError::message() const {
  // Each alternative has its own `message()`; the visitor calls whichever one is held.
  return std::visit([](const auto& e) { return e.message(); }, inner_);
}

std::expected<runtime::log::LoggingGuard, LogSetupError> init_logging(std::string_view log_level,
                                                                       std::string_view log_file,
                                                                       const std::filesystem::path& state_dir,
                                                                       runtime::log::LocalUtcOffset offset) {
  runtime::log::Level level = runtime::log::parse_level(log_level);
  auto path = commons::storage::resolve_state_relative_path(state_dir, log_file);
  if (!path) return std::unexpected(LogSetupError(path.error()));
  auto target = commons::storage::stat_managed_target(*path, true);
  if (!target) return std::unexpected(LogSetupError(target.error()));
  const std::filesystem::path& t = *target;

  // A target with no file name, such as one ending in a separator, cannot name a log file.
  if (!t.has_filename()) {
    return std::unexpected(LogSetupError(ManagedFileError::invalid_path(t, "path has no parent directory")));
  }
  std::filesystem::path parent = t.parent_path();
  // A bare file name has an empty parent, so "." makes the directory check apply to the working
  // directory.
  if (parent.empty()) parent = ".";
  if (auto made = commons::storage::ensure_managed_dir(parent); !made) {
    return std::unexpected(LogSetupError(made.error()));
  }

  struct stat st {};
  if (::stat(t.c_str(), &st) != 0) {
    // A missing file is fine because the open below creates it; any other stat failure stops
    // set-up.
    if (errno != ENOENT) return std::unexpected(LogSetupError(ManagedFileError::io_errno("inspect log file", t, errno)));
  } else if (!S_ISREG(st.st_mode)) {
    return std::unexpected(LogSetupError(ManagedFileError::invalid_path(t, "expected a regular file")));
  }

  // Non-blocking so that a FIFO raced into place cannot hang start-up; the check below refuses it.
  int fd = ::open(t.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(LogSetupError(ManagedFileError::io_errno("open append file", t, errno)));
  // The fstat checks the object actually opened, since the path may have changed between the stat
  // and the open.
  if (::fstat(fd, &st) != 0) {
    // errno is saved before close, which could overwrite it.
    int err = errno;
    ::close(fd);
    return std::unexpected(LogSetupError(ManagedFileError::io_errno("inspect append file", t, err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(LogSetupError(ManagedFileError::invalid_path(t, "expected a regular file")));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  // Locking and trimming need an already-checked regular file; a failure is reported as an I/O
  // error on the path.
  auto file = runtime::log::SizeLimitedLogFile::lock_and_trim(fd, offset);
  if (!file) {
    return std::unexpected(
        LogSetupError(ManagedFileError::io("configure size-limited log file", t, file.error())));
  }
  runtime::log::LoggerOptions options;
  options.level = level;
  options.offset = offset;
  // The returned guard keeps the installed logger tied to the caller's scope.
  return runtime::log::install_logger(options, std::move(*file));
}

}  // namespace trovane::app
