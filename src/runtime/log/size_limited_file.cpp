#include "runtime/log/size_limited_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

#include "runtime/log/json_line.hpp"
#include "runtime/log/log_targets.hpp"

namespace trovane::runtime::log {

namespace {

std::atomic<bool> g_stop_before_truncate{false};

std::error_code last_error() { return {errno, std::generic_category()}; }

// The two failures of a cut that the operating system does not report itself.
enum class ShortTransfer { Read = 1, Write = 2 };

class ShortTransferCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "log file transfer"; }
  std::string message(int code) const override {
    return code == static_cast<int>(ShortTransfer::Read) ? "failed to fill whole buffer" : "failed to write whole buffer";
  }
};

std::error_code short_transfer(ShortTransfer kind) {
  static const ShortTransferCategory category;
  return {static_cast<int>(kind), category};
}

std::error_code write_all(int fd, const char* data, std::size_t len, std::int64_t offset = -1) {
  while (len > 0) {
    ssize_t n = offset < 0 ? ::write(fd, data, len) : ::pwrite(fd, data, len, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return short_transfer(ShortTransfer::Write);
    data += n;
    len -= static_cast<std::size_t>(n);
    if (offset >= 0) offset += n;
  }
  return {};
}

}  // namespace

std::expected<SizeLimitedLogFile, std::error_code> SizeLimitedLogFile::lock_and_trim(int fd, LocalUtcOffset offset) {
  SizeLimitedLogFile file(fd, offset);
  if (auto ec = file.lock()) return std::unexpected(ec);  // `file` closes the descriptor
  auto ec = file.trim_tail(0);
  file.unlock();
  if (ec) return std::unexpected(ec);
  return file;
}

SizeLimitedLogFile::SizeLimitedLogFile(SizeLimitedLogFile&& other) noexcept : fd_(other.fd_), offset_(other.offset_) {
  other.fd_ = -1;
}

SizeLimitedLogFile::~SizeLimitedLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code SizeLimitedLogFile::lock() {
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

void SizeLimitedLogFile::unlock() {
  while (::flock(fd_, LOCK_UN) != 0 && errno == EINTR) {
  }
}

std::error_code SizeLimitedLogFile::trim_tail(std::uint64_t incoming) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_error();
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t sum = size > UINT64_MAX - incoming ? UINT64_MAX : size + incoming;
  if (sum <= kMaxBytes) return {};
  std::uint64_t room = incoming > kMaxBytes ? 0 : kMaxBytes - incoming;
  std::uint64_t keep = std::min({kRetainBytes, size, room});

  std::vector<char> tail(keep);
  std::size_t got = 0;
  while (got < keep) {
    ssize_t n = ::pread(fd_, tail.data() + got, keep - got, static_cast<off_t>(size - keep + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return short_transfer(ShortTransfer::Read);  // the file shrank under us
    got += static_cast<std::size_t>(n);
  }
  std::size_t start = 0;
  if (keep < size) {
    auto nl = std::find(tail.begin(), tail.end(), '\n');
    start = nl == tail.end() ? tail.size() : static_cast<std::size_t>(nl - tail.begin()) + 1;
  }
  std::size_t kept = tail.size() - start;

  // The kept tail is written over the head of the file before the file is shortened, so a crash
  // in between leaves the newest lines in the file instead of an empty one. The append flag is
  // lifted meanwhile because an appending descriptor ignores the write offset.
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return last_error();
  if (kept > 0) {
    if (::fcntl(fd_, F_SETFL, flags & ~O_APPEND) != 0) return last_error();
    auto ec = write_all(fd_, tail.data() + start, kept, 0);
    ::fcntl(fd_, F_SETFL, flags);
    if (ec) return ec;
  }
  if (g_stop_before_truncate.load()) return std::make_error_code(std::errc::interrupted);
  while (::ftruncate(fd_, static_cast<off_t>(kept)) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

void SizeLimitedLogFile::stop_before_truncate_for_test(bool on) { g_stop_before_truncate.store(on); }

std::string SizeLimitedLogFile::oversized_marker(std::uint64_t bytes, LocalUtcOffset offset) {
  std::string line;
  if (!append_log_line(line, Level::Warn, std::chrono::system_clock::now(), offset, kLogFileTarget,
                       "Log record too large for the log file; record replaced", {{"record_bytes", bytes}})) {
    append_log_line(line, Level::Warn, std::chrono::system_clock::now(), LocalUtcOffset{}, kLogFileTarget,
                    "Log record too large for the log file; record replaced", {{"record_bytes", bytes}});
  }
  return line;
}

std::error_code SizeLimitedLogFile::write_records(std::span<const std::string_view> records) {
  if (records.empty()) return {};
  if (auto ec = lock()) return ec;
  std::error_code first;
  struct stat st {};
  bool size_known = ::fstat(fd_, &st) == 0;
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Records that fit are appended with one write per run of adjacent bytes; the logger hands over
  // its lines back to back in one buffer, so a whole batch is usually one run.
  const char* run = nullptr;
  std::size_t run_len = 0;
  auto flush = [&] {
    if (run_len == 0) return;
    if (auto ec = write_all(fd_, run, run_len); ec && !first) first = ec;
    size += run_len;
    run_len = 0;
  };
  for (std::string_view record : records) {
    std::string marker;
    if (record.size() > kMaxBytes) {
      marker = oversized_marker(record.size(), offset_);
      record = marker;
    }
    if (!size_known || size + run_len + record.size() > kMaxBytes) {
      // A cut is due (or the size is unknown): write what is pending, then apply the policy
      // exactly as for a single record.
      flush();
      if (auto ec = trim_tail(record.size())) {
        if (!first) first = ec;
        size_known = false;
        continue;
      }
      size_known = ::fstat(fd_, &st) == 0;
      size = static_cast<std::uint64_t>(st.st_size);
    }
    if (!marker.empty()) {
      // The marker lives only in this iteration: it goes out on its own.
      flush();
      run = marker.data();
      run_len = marker.size();
      flush();
      continue;
    }
    if (run_len != 0 && run + run_len == record.data()) {
      run_len += record.size();
    } else {
      flush();
      run = record.data();
      run_len = record.size();
    }
  }
  flush();
  unlock();
  return first;
}

std::error_code SizeLimitedLogFile::write_record(std::string_view record) {
  std::string marker;
  if (record.size() > kMaxBytes) {
    marker = oversized_marker(record.size(), offset_);
    record = marker;
  }
  if (auto ec = lock()) return ec;
  if (auto ec = trim_tail(record.size())) {
    unlock();
    return ec;
  }
  auto ec = write_all(fd_, record.data(), record.size());
  unlock();
  return ec;
}

}  // namespace trovane::runtime::log
