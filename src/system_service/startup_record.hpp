#pragma once

// The start-up record through which a service started by a restart confirms that its local
// services came up. The restarting side publishes a pending request, starts the service and
// polls; the service answers ready (its PID and version) or failed (its PID and the reason).
// A lock file beside the record serialises restarts of one instance.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "system_service/wait_clock.hpp"

namespace trovane::system_service {

struct Outcome {
  enum class State : std::uint8_t { Pending, Ready, Failed };
  State state = State::Pending;
  std::uint32_t pid = 0;  // ready, failed
  std::string version;    // ready
  std::string reason;     // failed
};

struct Record {
  std::string request;
  Outcome outcome;
};

struct StartupRequest {
  std::filesystem::path path;
  std::string request_id;
};

struct StartupReply {
  std::uint32_t pid = 0;
  std::string version;
};

inline constexpr std::size_t kStartupRecordMaxBytes = 65536;
inline constexpr std::chrono::seconds kStartupReplyTimeout{60};

// The reserved directory of records and locks inside a state directory.
std::filesystem::path system_service_dir(const std::filesystem::path& state_dir);
std::filesystem::path startup_record_path(const std::filesystem::path& state_dir, std::string_view name);
std::filesystem::path restart_lock_path(const std::filesystem::path& state_dir, std::string_view name);

// A fresh version-4 UUID in lower-case hyphenated form.
std::string new_request_id();

// The record's JSON text, keys in a fixed order.
std::string encode_startup_record(const Record& record);
// The record read from its bytes; the error ends with the line and column of the fault.
std::expected<Record, std::string> decode_startup_record(std::string_view text);

std::expected<void, std::string> write_startup_record(const std::filesystem::path& path, const Record& record);
std::expected<Record, std::string> read_startup_record(const std::filesystem::path& path);

// Service side. The pending request of the instance named by TROVANE_SYSTEM_SERVICE_NAME, or
// none when the process was not started for verification.
std::expected<std::optional<StartupRequest>, std::string> load_startup_request(const std::filesystem::path& state_dir);
// Answers the request when its record still holds it unanswered; writes nothing otherwise.
std::expected<void, std::string> report_startup_outcome(const StartupRequest& request, const Outcome& outcome);

// Restarting side.
std::expected<StartupReply, std::string> wait_for_startup_reply(const StartupRequest& request,
                                                                const WaitClock& clock = real_wait_clock());
void clear_startup_record(const StartupRequest& request);

std::expected<void, std::string> require_directory(const std::filesystem::path& path);
// Creates the directory (mode 0700) when it is missing; then it must be a directory owned by the
// effective user and not writable by group or others. `follow_link` false refuses a symbolic link
// at the path itself.
std::expected<void, std::string> ensure_private_directory(const std::filesystem::path& path, bool follow_link = true);
// The same checks without creating anything.
std::expected<void, std::string> require_private_directory(const std::filesystem::path& path, bool follow_link = true);

// The restart lock: held from its acquisition until the object goes away.
class RestartLock {
 public:
  RestartLock() = default;
  explicit RestartLock(int fd) : fd_(fd) {}
  RestartLock(RestartLock&& other) noexcept;
  RestartLock& operator=(RestartLock&& other) noexcept;
  RestartLock(const RestartLock&) = delete;
  RestartLock& operator=(const RestartLock&) = delete;
  ~RestartLock();

 private:
  int fd_ = -1;
};

std::expected<RestartLock, std::string> acquire_restart_lock(const std::filesystem::path& path);

}  // namespace trovane::system_service
