#pragma once

// Files the program writes whole and reads back later: the admin token, the node identity,
// generated certificates and keys, configuration files written for the operator. A writer never
// leaves a partial file behind (temporary sibling, fsync, rename or hard link, directory fsync),
// and a reader only ever opens regular files.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace trovane::commons::storage {

class ManagedFileError {
 public:
  enum class Kind : std::uint8_t { AlreadyExists, Io, Utf8, InvalidPath };

  static ManagedFileError already_exists(std::filesystem::path path);
  static ManagedFileError io(std::string_view operation, std::filesystem::path path, std::error_code source);
  static ManagedFileError io_errno(std::string_view operation, std::filesystem::path path, int errnum);
  static ManagedFileError utf8(std::filesystem::path path, std::string source);
  static ManagedFileError invalid_path(std::filesystem::path path, std::string_view reason);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  // The fixed phrase of the failing step: the operation of `Io`, the reason of `InvalidPath`.
  const std::string& phrase() const { return phrase_; }
  const std::error_code& source() const { return source_; }

  std::string message() const;
  // Variant and fields by name, for diagnostics.
  std::string debug() const;

 private:
  Kind kind_ = Kind::Io;
  std::filesystem::path path_;
  std::string phrase_;
  std::error_code source_;
  std::string utf8_source_;
};

// Whether an existing file's mode and owner are carried over on replacement. Secrets (bearer
// tokens, identity seeds, join codes) never inherit a looser mode from the file they replace:
// they are always 0600 and belong to the writer.
enum class FileSecrecy : std::uint8_t { Ordinary, Secret };

// Writes `content` to `path` atomically. With `replace_existing` false the write succeeds only
// when nothing exists at the path (a safe create-once: concurrent writers get `AlreadyExists`).
std::expected<void, ManagedFileError> write_managed_file_atomic(const std::filesystem::path& path,
                                                                std::string_view content, bool replace_existing,
                                                                FileSecrecy secrecy = FileSecrecy::Ordinary);

// The checks a write makes before it writes (target, parent directory, existing file), so that a
// command can check all its targets before writing the first one. Creates a missing parent.
std::expected<void, ManagedFileError> prepare_managed_write_target(const std::filesystem::path& path,
                                                                   bool replace_existing);

// The path a write lands on: the path itself, or the file a symbolic link at it leads to.
std::expected<std::filesystem::path, ManagedFileError> stat_managed_target(const std::filesystem::path& path,
                                                                           bool replace_existing);

// The directory exists afterwards; missing ones (with ancestors) are created 0700. An existing
// directory keeps its mode.
std::expected<void, ManagedFileError> ensure_managed_dir(const std::filesystem::path& dir);

// The directory's entries are on stable storage.
std::expected<void, ManagedFileError> sync_parent_dir(const std::filesystem::path& dir);

// An open read-only descriptor with the metadata of the opened file; closes itself.
class OpenedFile {
 public:
  OpenedFile() = default;
  OpenedFile(int fd, struct stat meta) : fd_(fd), meta_(meta) {}
  OpenedFile(OpenedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), meta_(other.meta_) {}
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();

  int fd() const { return fd_; }
  const struct stat& metadata() const { return meta_; }

 private:
  int fd_ = -1;
  struct stat meta_ {};
};

// Opens a regular file for reading. A FIFO or device at the path is refused without blocking.
std::expected<OpenedFile, ManagedFileError> open_managed_file(const std::filesystem::path& path);
std::expected<std::string, ManagedFileError> read_managed_file_bytes(const std::filesystem::path& path);
std::expected<std::string, ManagedFileError> read_managed_file_string(const std::filesystem::path& path);

// Opens `path` (following symbolic links) for reading without ever blocking on a FIFO or device,
// and returns the descriptor only when it names a regular file. On failure: the errno, or 0 when
// the path names something other than a regular file. Shared by every reader of operator files.
std::expected<OpenedFile, int> open_regular_file_nonblocking(const std::filesystem::path& path);

// The whole content of an opened file, read from its current position; room for the size its
// metadata reports is reserved first. On failure: the errno.
std::expected<std::string, int> read_opened_file(const OpenedFile& file);

// The whole content of the regular file at `path`, opened as `open_regular_file_nonblocking` does.
// On failure: the errno of the open or the read (EISDIR for a directory), or 0 when the path names
// something else that is not a regular file. For readers that report the operating system's error
// text themselves.
std::expected<std::string, int> read_regular_file_nonblocking(const std::filesystem::path& path);

// True when the text holds a NUL byte, which the C interfaces would silently cut at.
bool contains_nul(std::string_view text);

}  // namespace trovane::commons::storage
