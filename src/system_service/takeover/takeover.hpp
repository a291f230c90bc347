#pragma once

// Before the service manager starts an instance again, no other process may hold its
// databases. Independent copies of this program run by the same user are refused, or with force
// stopped by SIGTERM (each re-identified right before it is signalled, through a pidfd that pins
// it); then the pending start-up request is published.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "system_service/service_error.hpp"
#include "system_service/startup_record.hpp"
#include "system_service/systemd_unit.hpp"
#include "system_service/takeover/process_inspection.hpp"
#include "system_service/wait_clock.hpp"

namespace trovane::system_service::takeover {

struct TakeoverRequest {
  StartupRequest startup;
  const ServiceSpec* spec = nullptr;
  bool force = false;
};

using ConflictingProcess = ProcessIdentity;

// What the takeover reads of and does to other processes. The real one works on /proc, flock
// and pidfds; tests stage races (a process that lets go of the databases, one that changes its
// identity) with their own.
struct ProcessTable {
  std::uint32_t own_euid = 0;
  std::int32_t own_pid = 0;
  std::function<std::expected<std::vector<std::filesystem::path>, std::string>(const std::vector<std::filesystem::path>&)>
      inspect_locks;
  std::function<std::expected<std::vector<std::int32_t>, std::string>(const std::vector<std::filesystem::path>&)>
      find_holders;
  std::function<std::expected<std::optional<ProcessIdentity>, std::string>(std::int32_t)> identity;
  // Pins the process (a pidfd where the kernel has them), checks once more that it is still the
  // recorded one, and sends SIGTERM. A process found gone counts as signalled.
  std::function<std::expected<void, std::string>(const ConflictingProcess&)> terminate;
};

// The host's processes, seen through `proc`.
ProcessTable host_process_table(const ProcRoot& proc = {});

struct TakeoverReport {
  std::vector<long> stopped_pids;  // signalling order
};

inline constexpr std::chrono::seconds kTakeoverTimeout{35};

// The given paths whose database lock another open file description holds, in order.
std::expected<std::vector<std::filesystem::path>, std::string> inspect_database_locks(
    const std::vector<std::filesystem::path>& paths);

std::expected<void, std::string> send_sigterm(std::int32_t pid);

std::vector<long> collect_pids(const std::vector<ConflictingProcess>& processes);

// The slot receives the report only when the takeover succeeds.
std::expected<void, SystemServiceError> take_over_instance(std::optional<TakeoverReport>& slot, const TakeoverRequest& request,
                                                           const WaitClock& clock = real_wait_clock(),
                                                           const ProcessTable& processes = host_process_table());

}  // namespace trovane::system_service::takeover
