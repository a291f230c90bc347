#include "system_service/definition_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "commons/os_error.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/utf8.hpp"

namespace trovane::system_service {

namespace {

std::atomic<std::uint64_t> g_temporary_counter{0};

constexpr int kTemporaryAttempts = 32;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  int close_now() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string not_regular_text(LinkPolicy links, const struct stat& st) {
  if (links == LinkPolicy::Refuse && S_ISLNK(st.st_mode)) return "expected a regular file, not a symbolic link";
  return "expected a regular file";
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string temporary_name(const std::filesystem::path& target, std::uint64_t counter) {
  std::string base = target.filename().native();
  if (base.empty() || !commons::is_valid_utf8(base)) base = "trovane-service";
  return "." + base + ".trovane-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter);
}

}  // namespace

std::uint64_t peek_temporary_counter() { return g_temporary_counter.load(); }

std::expected<void, SystemServiceError> check_definition_exists(const std::filesystem::path& path, LinkPolicy links) {
  struct stat st {};
  int rc = links == LinkPolicy::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    int err = errno;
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
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == LinkPolicy::Refuse ? O_NOFOLLOW : 0);
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return std::unexpected(SystemServiceError::file_io_errno("open definition", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(SystemServiceError::file_io_errno("inspect opened definition", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(SystemServiceError::invalid_definition_path(path, "expected a regular file"));
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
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
  if (::lstat(path.c_str(), &own) != 0) {
    if (errno != ENOENT) return std::unexpected(E::file_io_errno("inspect definition", path, errno));
  } else if (S_ISLNK(own.st_mode)) {
    if (links == LinkPolicy::Refuse) {
      return std::unexpected(E::invalid_definition_path(path, "expected a regular file, not a symbolic link"));
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(E::file_io_errno("resolve definition target", path, errno));
    target = resolved;
    std::free(resolved);
  }

  // 2. Its directory.
  std::filesystem::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) {
    return std::unexpected(E::invalid_spec("service definition has no parent: " + path.string()));
  }
  struct stat dir {};
  if (::stat(parent.c_str(), &dir) != 0) {
    return std::unexpected(E::file_io_errno("inspect definition directory", parent, errno));
  }
  if (!S_ISDIR(dir.st_mode)) return std::unexpected(E::invalid_definition_path(parent, "expected a directory"));

  // 3. What is there now.
  bool existing = false;
  struct stat old {};
  int rc = links == LinkPolicy::Follow ? ::stat(target.c_str(), &old) : ::lstat(target.c_str(), &old);
  if (rc != 0) {
    if (errno != ENOENT) return std::unexpected(E::file_io_errno("inspect definition", target, errno));
  } else {
    auto current = read_definition(target, links);
    if (!current) return std::unexpected(current.error());
    if (*current == content) return true;
    if (!replace) return std::unexpected(E::definition_conflict(target));
    existing = true;
  }

  // 4. An exclusive temporary sibling.
  std::filesystem::path temporary;
  Fd fd;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kTemporaryAttempts) {
      return std::unexpected(
          E::file_io("create unique temporary definition", target, "temporary name attempts exhausted"));
    }
    temporary = parent / temporary_name(target, g_temporary_counter.fetch_add(1));
    int made = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (made >= 0) {
      fd.adopt(made);
      break;
    }
    if (errno != EEXIST) return std::unexpected(E::file_io_errno("create temporary definition", temporary, errno));
  }
  struct Cleanup {
    const std::filesystem::path& path;
    bool armed = true;
    ~Cleanup() {
      if (armed) ::unlink(path.c_str());
    }
  } cleanup{temporary};

  // 5. to 7. Content, permissions and owner, stable storage.
  if (!write_all(fd.get(), content)) {
    return std::unexpected(E::file_io_errno("write temporary definition", temporary, errno));
  }
  if (!existing) {
    if (::fchmod(fd.get(), mode) != 0) {
      return std::unexpected(E::file_io_errno("set temporary definition permissions", temporary, errno));
    }
  } else {
    if (::fchmod(fd.get(), old.st_mode & 0777) != 0) {
      return std::unexpected(E::file_io_errno("preserve file permissions", target, errno));
    }
    struct stat tmp {};
    if (::fstat(fd.get(), &tmp) != 0) {
      return std::unexpected(E::file_io_errno("inspect temporary definition", target, errno));
    }
    if ((tmp.st_uid != old.st_uid || tmp.st_gid != old.st_gid) && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0 &&
        errno != EPERM && errno != EACCES) {
      return std::unexpected(E::file_io_errno("preserve file owner and group", target, errno));
    }
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(E::file_io_errno("sync temporary definition", temporary, errno));
  fd.close_now();

  // 8. Publish: a link never replaces a file that appeared meanwhile; a rename replaces atomically.
  if (!existing) {
    if (::link(temporary.c_str(), target.c_str()) != 0) {
      if (errno == EEXIST) return std::unexpected(E::definition_conflict(target));
      return std::unexpected(E::file_io_errno("install definition", target, errno));
    }
  } else if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return std::unexpected(E::file_io_errno("replace definition", target, errno));
  }
  if (existing) cleanup.armed = false;

  // 9. The directory entry on stable storage.
  Fd dirfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) {
    return std::unexpected(E::file_io_errno("open definition directory for sync", parent, errno));
  }
  if (::fsync(dirfd.get()) != 0) return std::unexpected(E::file_io_errno("sync definition directory", parent, errno));
  dirfd.reset();

  if (auto check = check_definition_exists(target, links); !check) return std::unexpected(check.error());
  return false;
}

}  // namespace trovane::system_service
