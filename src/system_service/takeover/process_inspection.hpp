#pragma once

// Read-only looks at other processes through /proc: who holds some files open, and who a
// process is (owner, start time, executable) well enough to tell one instance of this program
// from another process that later reuses its PID.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovane::system_service::takeover {

struct ProcessIdentity {
  std::int32_t pid = 0;
  std::uint32_t effective_uid = 0;
  std::uint64_t start_time = 0;  // clock ticks since boot
  // The exe link's target without " (deleted)"; empty for a process of another effective user.
  std::filesystem::path executable;

  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// Where /proc is; tests point it at a fixture tree.
struct ProcRoot {
  std::filesystem::path root = "/proc";
  uid_t own_euid = ::geteuid();
};

// None when the process no longer exists: its stat file is gone, it is a zombie, or its exe link
// has gone away (the process is exiting).
std::expected<std::optional<ProcessIdentity>, std::string> read_process_identity(std::int32_t pid,
                                                                                 const ProcRoot& proc = {});

// The PIDs that hold one of the files open, in /proc's order, each once.
std::expected<std::vector<std::int32_t>, std::string> find_pids_holding_files(
    const std::vector<std::filesystem::path>& files, const ProcRoot& proc = {});

// The second whitespace-separated token of a text.
std::optional<std::string_view> second_whitespace_field(std::string_view text);

}  // namespace trovane::system_service::takeover
