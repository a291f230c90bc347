#pragma once

// The log file that never grows past 5 MiB. Each record is appended under an exclusive flock,
// so several processes sharing the file never interleave a cut with an append; a record that
// would carry the file past the cap first cuts it down to its newest lines.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "runtime/log/local_offset.hpp"

namespace trovane::runtime::log {

class SizeLimitedLogFile {
 public:
  static constexpr std::uint64_t kMaxBytes = 5 * 1024 * 1024;
  static constexpr std::uint64_t kRetainBytes = 2 * 1024 * 1024;

  // Takes ownership of `fd` (opened for reading and appending): locks it, applies the size
  // policy once, unlocks. On failure the descriptor is closed.
  static std::expected<SizeLimitedLogFile, std::error_code> lock_and_trim(int fd, LocalUtcOffset offset = {});

  SizeLimitedLogFile(SizeLimitedLogFile&& other) noexcept;
  SizeLimitedLogFile& operator=(SizeLimitedLogFile&&) = delete;
  ~SizeLimitedLogFile();

  // The size policy for a record of `incoming` bytes; call with the file locked.
  std::error_code trim_tail(std::uint64_t incoming);
  // Appends one record under the lock. A record larger than the cap is replaced by a short
  // marker line naming its size: cutting it would leave a fragment that is not JSON.
  std::error_code write_record(std::string_view record);

  // Appends several records under one hold of the lock, each under the same size policy as
  // write_record; returns the first failure (later records are still attempted).
  std::error_code write_records(std::span<const std::string_view> records);

  int fd() const { return fd_; }

  // Makes the next cuts stop right before shortening the file, as a crash there would.
  static void stop_before_truncate_for_test(bool on);

  // The line written in place of an oversized record.
  static std::string oversized_marker(std::uint64_t bytes, LocalUtcOffset offset);

 private:
  SizeLimitedLogFile(int fd, LocalUtcOffset offset) : fd_(fd), offset_(offset) {}
  std::error_code lock();
  void unlock();

  int fd_;
  LocalUtcOffset offset_;
};

}  // namespace trovane::runtime::log
