/*
 * Writes, reads and creates storage files and directories, and reports every failure as a
 * ManagedFileError holding a kind, a path and an operation phrase or cause. A write first goes
 * through prepare_target, which refuses NUL bytes, resolves a symlinked target, creates the parent
 * directory and records the existing file's mode and owner. It then hands an AtomicWrite plan to
 * write_file_atomically, and write_failure maps the failing step back into these errors. Reading
 * opens without blocking, checks that the file is regular and reads to the end, and
 * read_managed_file_string adds a UTF-8 check.
 */
#include "commons/storage/managed_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>
#include <fmt/format.h>

#include "commons/os_error.hpp"
#include "commons/storage/atomic_write.hpp"
#include "commons/storage/file_descriptor.hpp"
#include "commons/storage/path_text.hpp"

namespace trovane::commons::storage {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// ManagedFileError

ManagedFileError ManagedFileError::already_exists(fs::path path) {
  ManagedFileError e;
  e.kind_ = Kind::AlreadyExists;
  e.path_ = std::move(path);
  return e;
}

ManagedFileError ManagedFileError::io(std::string_view operation, fs::path path, std::error_code source) {
  ManagedFileError e;
  e.kind_ = Kind::Io;
  // For Io the phrase is the operation that fills "failed to {} {}" in message(); for InvalidPath
  // it is the reason.
  e.phrase_ = std::string(operation);
  e.path_ = std::move(path);
  e.source_ = source;
  return e;
}

ManagedFileError ManagedFileError::io_errno(std::string_view operation, fs::path path, int errnum) {
  // Tagging errno with the system category makes message() go through os_error_text, which gives
  // "... (os error N)".
  return io(operation, std::move(path), std::error_code(errnum, std::system_category()));
}

ManagedFileError ManagedFileError::utf8(fs::path path, std::string source) {
  ManagedFileError e;
  e.kind_ = Kind::Utf8;
  e.path_ = std::move(path);
  e.utf8_source_ = std::move(source);
  return e;
}

ManagedFileError ManagedFileError::invalid_path(fs::path path, std::string_view reason) {
  ManagedFileError e;
  e.kind_ = Kind::InvalidPath;
  e.path_ = std::move(path);
  e.phrase_ = std::string(reason);
  return e;
}

std::string ManagedFileError::message() const {
  const std::string path = display_path(path_);
  switch (kind_) {
    case Kind::AlreadyExists:
      return fmt::format("{} already exists", path);
    case Kind::Io:
      return fmt::format("failed to {} {}: {}", phrase_, path, io_error_text(source_));
    case Kind::Utf8:
      return fmt::format("managed file {} is not valid UTF-8: {}", path, utf8_source_);
    case Kind::InvalidPath:
      return fmt::format("invalid file path {}: {}", path, phrase_);
  }
  return {};
}

std::string ManagedFileError::debug() const {
  const std::string path = display_path(path_);
  switch (kind_) {
    case Kind::AlreadyExists:
      return fmt::format("AlreadyExists {{ path: \"{}\" }}", path);
    case Kind::Io:
      return fmt::format("Io {{ operation: \"{}\", path: \"{}\", source: {} }}", phrase_, path,
                         io_error_text(source_));
    case Kind::Utf8:
      return fmt::format("Utf8 {{ path: \"{}\", source: {} }}", path, utf8_source_);
    case Kind::InvalidPath:
      return fmt::format("InvalidPath {{ path: \"{}\", reason: \"{}\" }}", path, phrase_);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Helpers

namespace {

// Paths reach the system as C strings, where a NUL byte would cut the path short, so each entry
// point refuses a NUL first.
constexpr std::string_view kNulReason = "path contains a NUL byte";

using Result = std::expected<void, ManagedFileError>;

// The parent a write lands in: "." for a bare name, nothing for the root.
std::optional<fs::path> managed_parent_dir(const fs::path& target) {
  // has_relative_path is false for "/" and for an empty path, which have no parent to write into;
  // a bare "a.txt" gets ".".
  if (!target.has_relative_path()) return std::nullopt;
  fs::path parent = target.parent_path();
  if (parent.empty()) return fs::path(".");
  return parent;
}

std::string random_uuid_v4() {
  // The function-local static runs sodium_init once, before the first randombytes_buf.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // These lines fix the version and variant bits of a random UUID and leave 122 random bits; the
  // text is 36 characters.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                     b[14], b[15]);
}

// Metadata of an existing regular file at the target, or nothing when nothing is there.
std::expected<std::optional<CarriedOwnership>, ManagedFileError> require_regular_file(const fs::path& target,
                                                                                  bool replace_existing) {
  struct stat st {};
  // lstat does not follow a symbolic link, but prepare_target has already swapped a link for its
  // resolved target.
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(ManagedFileError::io_errno("stat file", target, errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(ManagedFileError::invalid_path(target, "expected a regular file"));
  // With replacing off, stat_managed_target has already refused a target that existed, so this
  // only catches one that appeared between the two checks.
  if (!replace_existing) return std::unexpected(ManagedFileError::already_exists(target));
  // The mode, uid and gid of the file being replaced, which set_permissions carries over.
  return CarriedOwnership{st.st_mode, st.st_uid, st.st_gid};
}

// Steps shared by the writer and by prepare_managed_write_target: the target, its parent (created
// when missing) and what exists there now.
struct PreparedTarget {
  fs::path target;
  fs::path parent;
  std::optional<CarriedOwnership> existing;
};

std::expected<PreparedTarget, ManagedFileError> prepare_target(const fs::path& path, bool replace_existing) {
  if (contains_nul(path.native())) return std::unexpected(ManagedFileError::invalid_path(path, kNulReason));
  // This may return a different path: a symbolic link is swapped for its resolved target, so the
  // parent below is the target's, not the link's.
  auto target = stat_managed_target(path, replace_existing);
  if (!target) return std::unexpected(target.error());
  auto parent = managed_parent_dir(*target);
  if (!parent) return std::unexpected(ManagedFileError::invalid_path(*target, "path has no parent directory"));
  // The parent is created before the target is inspected, so a write that is then refused can
  // still leave new directories behind.
  if (auto made = ensure_managed_dir(*parent); !made) return std::unexpected(made.error());
  auto existing = require_regular_file(*target, replace_existing);
  if (!existing) return std::unexpected(existing.error());
  return PreparedTarget{std::move(*target), std::move(*parent), *existing};
}

// The failure of a write step in this module's words.
ManagedFileError write_failure(const AtomicWriteFailure& f, const fs::path& target) {
  switch (f.step) {
    // Create, write and sync failures name the temporary path; the later steps name the target.
    case AtomicWriteStep::CreateTemporary:
    case AtomicWriteStep::NoUniqueTemporary:
      return ManagedFileError::io_errno("create file", f.temporary, f.errnum);
    case AtomicWriteStep::WriteTemporary:
      return ManagedFileError::io_errno("write temporary file", f.temporary, f.errnum);
    case AtomicWriteStep::SetMode:
    case AtomicWriteStep::PreserveMode:
      return ManagedFileError::io_errno("preserve file permissions", target, f.errnum);
    case AtomicWriteStep::InspectTemporary:
      return ManagedFileError::io_errno("inspect temporary file", target, f.errnum);
    case AtomicWriteStep::PreserveOwner:
      return ManagedFileError::io_errno("preserve file owner and group", target, f.errnum);
    case AtomicWriteStep::SyncTemporary:
      return ManagedFileError::io_errno("sync temporary file", f.temporary, f.errnum);
    case AtomicWriteStep::Rename:
      return ManagedFileError::io_errno("replace file", target, f.errnum);
    case AtomicWriteStep::TargetExists:
      return ManagedFileError::already_exists(target);
    case AtomicWriteStep::Link:
      return ManagedFileError::io_errno("hard-link temporary file into place without replacement", target, f.errnum);
    case AtomicWriteStep::OpenDirectory:
      return ManagedFileError::io_errno("open parent directory for sync", target, f.errnum);
    case AtomicWriteStep::SyncDirectory:
      return ManagedFileError::io_errno("sync parent directory", target, f.errnum);
  }
  return ManagedFileError::io_errno("write file", target, f.errnum);
}

}  // namespace

bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// ---------------------------------------------------------------------------------------------
// Writing

std::expected<fs::path, ManagedFileError> stat_managed_target(const fs::path& path, bool replace_existing) {
  if (contains_nul(path.native())) return std::unexpected(ManagedFileError::invalid_path(path, kNulReason));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing path is returned unchanged, as the place for a new file.
    if (errno == ENOENT) return path;
    return std::unexpected(ManagedFileError::io_errno("stat file", path, errno));
  }
  // With replacing off, anything at the path is refused, even a dangling link.
  if (!replace_existing) return std::unexpected(ManagedFileError::already_exists(path));
  if (!S_ISLNK(st.st_mode)) return path;
  // realpath resolves every link in the chain and fails with ENOENT on a dangling one, which
  // surfaces as a resolve failure.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(ManagedFileError::io_errno("resolve file target", path, errno));
  fs::path target(resolved);
  // realpath returns a malloc'd buffer, which is copied into the path before it is freed.
  std::free(resolved);
  return target;
}

// Runs every check and creates the parent directory, but writes nothing.
Result prepare_managed_write_target(const fs::path& path, bool replace_existing) {
  auto prepared = prepare_target(path, replace_existing);
  if (!prepared) return std::unexpected(prepared.error());
  return {};
}

Result write_managed_file_atomic(const fs::path& path, std::string_view content, bool replace_existing,
                                 FileSecrecy secrecy) {
  auto prepared = prepare_target(path, replace_existing);
  if (!prepared) return std::unexpected(prepared.error());

  const fs::path name = prepared->target.filename();
  // A path such as "dir/" or "dir/.." has no usable file name, so no temporary sibling can be
  // named after it.
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(ManagedFileError::invalid_path(prepared->target, "path has no file name"));
  }
  AtomicWrite write;
  write.target = prepared->target;
  write.directory = prepared->parent;
  // A hidden name in the same directory, ".<name>.tmp.<uuid>", so that rename and link stay on one
  // filesystem; `name` outlives the write.
  write.temporary_name = [&name] { return "." + name.native() + ".tmp." + random_uuid_v4(); };
  write.replace = replace_existing;
  if (secrecy == FileSecrecy::Secret) {
    // Exactly 0600 whatever the umask, and never the mode of a file it replaces.
    write.mode = 0600;
  } else if (prepared->existing) {
    // A non-secret file keeps the replaced file's mode and owner; a new one gets 0600 less the
    // umask.
    write.carry_over = prepared->existing;
  }
  auto written = write_file_atomically(write, content);
  if (!written) {
    const AtomicWriteFailure& f = written.error();
    // Directory steps are reported against the parent, and every other step against the target.
    const bool in_directory = f.step == AtomicWriteStep::OpenDirectory || f.step == AtomicWriteStep::SyncDirectory;
    return std::unexpected(write_failure(f, in_directory ? prepared->parent : prepared->target));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Directories

Result ensure_managed_dir(const fs::path& dir) {
  if (contains_nul(dir.native())) return std::unexpected(ManagedFileError::invalid_path(dir, kNulReason));
  struct stat st {};
  // stat follows links, so a link to a directory is accepted as a directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(ManagedFileError::invalid_path(dir, "expected a directory"));
  }
  if (errno != ENOENT) return std::unexpected(ManagedFileError::io_errno("stat directory", dir, errno));

  // Create from the outermost missing ancestor inwards; another process creating one of them
  // meanwhile is as good as creating it ourselves.
  std::vector<fs::path> missing;
  // Walks up to the first ancestor that exists: for "x/y/z" under an existing "x" it collects
  // x/y/z and x/y, and the loop below creates x/y first.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat ps {};
    if (::stat(p.c_str(), &ps) == 0) break;
    missing.push_back(p);
    // The root is its own parent, so this ends the walk there; a relative path ends when
    // parent_path becomes empty.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST counts as success, and the final stat still checks that what exists is a directory.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      // The error names the requested directory, not the ancestor that failed.
      return std::unexpected(ManagedFileError::io_errno("create directory", dir, errno));
    }
  }

  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(ManagedFileError::io_errno("stat directory", dir, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ManagedFileError::invalid_path(dir, "expected a directory"));
  return {};
}

Result sync_parent_dir(const fs::path& dir) {
  // write_failure words OpenDirectory and SyncDirectory failures with `dir` as their path.
  if (auto synced = sync_directory(dir); !synced) return std::unexpected(write_failure(synced.error(), dir));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Reading

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    // The descriptor this object held is closed before the other's is taken; the other is left at
    // -1, so its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    meta_ = other.meta_;
  }
  return *this;
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<OpenedFile, int> open_regular_file_nonblocking(const fs::path& path) {
  // Errors are errno values, with 0 reserved for "opened but not a regular file"; EINVAL stands
  // for a NUL in the path.
  if (contains_nul(path.native())) return std::unexpected(EINVAL);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  // A FIFO, device or directory that opened ends here with 0, and `fd` closes it on return.
  if (!S_ISREG(st.st_mode)) return std::unexpected(0);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Reads go back to blocking once the file is known to be regular; a failing fcntl is ignored.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return OpenedFile(fd.release(), st);
}

std::expected<OpenedFile, ManagedFileError> open_managed_file(const fs::path& path) {
  if (contains_nul(path.native())) return std::unexpected(ManagedFileError::invalid_path(path, kNulReason));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    struct stat link {};
    // stat follows links, so an ENOENT on a path that lstat still finds as a link means a dangling
    // link.
    if (err == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return std::unexpected(ManagedFileError::invalid_path(path, "symbolic link target does not exist"));
    }
    return std::unexpected(ManagedFileError::io_errno("stat file", path, err));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(ManagedFileError::invalid_path(path, "expected a regular file"));
  // open_regular_file_nonblocking checks the type again, on the opened descriptor.
  auto opened = open_regular_file_nonblocking(path);
  if (!opened) {
    // The path was swapped for something else after it was examined.
    if (opened.error() == 0) return std::unexpected(ManagedFileError::invalid_path(path, "expected a regular file"));
    return std::unexpected(ManagedFileError::io_errno("open file", path, opened.error()));
  }
  return std::move(*opened);
}

std::expected<std::string, int> read_opened_file(const OpenedFile& file) {
  std::string content;
  try {
    // st_size is only a capacity hint, since the loop reads to end of file whatever the size turns
    // out to be; a size too large to reserve becomes ENOMEM.
    content.reserve(static_cast<std::size_t>(file.metadata().st_size));
  } catch (const std::exception&) {
    return std::unexpected(ENOMEM);
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried; any other error ends the read with its errno.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

std::expected<std::string, int> read_regular_file_nonblocking(const fs::path& path) {
  auto opened = open_regular_file_nonblocking(path);
  if (!opened) {
    // A directory fails the way reading one always has; only what could block on open (a FIFO,
    // a device) is refused as not a regular file.
    struct stat st {};
    // For example, a directory gives EISDIR here, while a FIFO keeps error 0 for the caller.
    if (opened.error() == 0 && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    return std::unexpected(opened.error());
  }
  return read_opened_file(*opened);
}

std::expected<std::string, ManagedFileError> read_managed_file_bytes(const fs::path& path) {
  auto opened = open_managed_file(path);
  if (!opened) return std::unexpected(opened.error());
  auto content = read_opened_file(*opened);
  // Any read errno is reported as "read file" against the requested path.
  if (!content) return std::unexpected(ManagedFileError::io_errno("read file", path, content.error()));
  return std::move(*content);
}

std::expected<std::string, ManagedFileError> read_managed_file_string(const fs::path& path) {
  auto bytes = read_managed_file_bytes(path);
  if (!bytes) return bytes;
  // The fault that is found is put into words by utf8_fault_text and carried in the error.
  if (auto fault = find_utf8_fault(*bytes)) {
    return std::unexpected(ManagedFileError::utf8(path, utf8_fault_text(*fault)));
  }
  return bytes;
}

}  // namespace trovane::commons::storage
