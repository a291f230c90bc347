/*
 * Clears an instance's databases of other holders and then publishes its pending start-up record.
 * It probes each database with a non-blocking flock, maps held ones to PIDs, keeps as candidates
 * only other processes of the same effective user whose executable is named "trovane" or like the
 * spec's, and refuses unless `force` is set. With force, each candidate is re-identified and, if
 * it still holds a database, signalled; the loop then polls until the signalled processes are gone
 * and the locks are free, or until the deadline. Every look at other processes goes through
 * `ProcessTable`, which `host_process_table` binds to /proc, flock and pidfds.
 */
#include "system_service/takeover/takeover.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "commons/os_error.hpp"
#include "commons/storage/path_text.hpp"

namespace trovane::system_service::takeover {

using commons::storage::display_path;

namespace {

// Operation names that open every `command_failed` error raised by this takeover.
constexpr std::string_view kInspect = "inspect the processes holding this instance's databases";
constexpr std::string_view kStop = "stop the conflicting Trovane processes";
constexpr std::string_view kPublish = "publish the startup request";

SystemServiceError failed(std::string_view operation, std::string detail) {
  return SystemServiceError::command_failed(std::string(operation), std::move(detail));
}

// Owns a pidfd and closes it on destruction; -1 means none was opened.
class PidFd {
 public:
  PidFd() = default;
  explicit PidFd(int fd) : fd_(fd) {}
  ~PidFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

std::string file_name(const std::filesystem::path& p) { return p.filename().native(); }

// A reused PID gets a new start time, so PID, effective uid and start time together pick one
// process. Executables also match after lexical normalisation: "/usr/bin/../bin/trovane" equals
// "/usr/bin/trovane".
bool same_process(const ProcessIdentity& a, const ProcessIdentity& b) {
  return a.pid == b.pid && a.effective_uid == b.effective_uid && a.start_time == b.start_time &&
         (a.executable == b.executable || a.executable.lexically_normal() == b.executable.lexically_normal());
}

std::vector<long> as_long(const std::vector<std::int32_t>& pids) { return {pids.begin(), pids.end()}; }

// The holders of the paths whose lock is held now: none when nothing is held.
std::expected<std::vector<std::int32_t>, std::string> current_holders(const std::vector<std::filesystem::path>& paths,
                                                                      const ProcessTable& table) {
  auto held = table.inspect_locks(paths);
  if (!held) return std::unexpected(held.error());
  // Nothing locked means no /proc scan is needed.
  if (held->empty()) return std::vector<std::int32_t>{};
  return table.find_holders(*held);
}

// Steps of pinning and signalling one process: a pidfd first, so that the identity check right
// after it covers the very process that receives the signal.
std::expected<void, std::string> terminate_pinned(const ConflictingProcess& candidate, const ProcRoot& proc) {
  // A pidfd opened before the identity check refers to whatever process holds the PID at this
  // moment; if the check then matches, the signal cannot reach a later process reusing the PID.
  // ESRCH means the process is already gone and counts as signalled; EINVAL and ENOSYS fall back
  // to a plain kill with no pidfd.
  long opened = ::syscall(SYS_pidfd_open, candidate.pid, 0);
  PidFd pidfd(opened >= 0 ? static_cast<int>(opened) : -1);
  if (opened < 0) {
    if (errno == ESRCH) return {};
    if (errno != EINVAL && errno != ENOSYS) {
      return std::unexpected(fmt::format("failed to open pidfd for {}: {}", candidate.pid, commons::os_error_text(errno)));
    }
  }
  auto pinned = read_process_identity(candidate.pid, proc);
  if (!pinned) return std::unexpected(pinned.error());
  if (!*pinned) return {};
  if (!same_process(**pinned, candidate)) {
    return std::unexpected(fmt::format("process {} changed identity before SIGTERM", candidate.pid));
  }
  if (pidfd.get() < 0) return send_sigterm(candidate.pid);
  // ESRCH here means the process exited between the check and the signal, which also counts as
  // signalled.
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0) != 0 && errno != ESRCH) {
    return std::unexpected(commons::os_error_text(errno));
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::filesystem::path>, std::string> inspect_database_locks(
    const std::vector<std::filesystem::path>& paths) {
  std::vector<std::filesystem::path> held;
  for (const auto& path : paths) {
    // O_NONBLOCK keeps the open from blocking on a special file such as a FIFO before the
    // regular-file check rejects it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // a database not created yet is held by nobody
      return std::unexpected(fmt::format("failed to inspect database {}: {}", display_path(path),
                                         commons::os_error_text(errno)));
    }
    struct stat st {};
    std::optional<std::string> fault;
    if (::fstat(fd, &st) != 0) {
      fault = commons::os_error_text(errno);
    } else if (!S_ISREG(st.st_mode)) {
      fault = fmt::format("{} is not a regular database file", display_path(path));
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        held.push_back(path);
      } else {
        fault = fmt::format("failed to inspect database lock {}: {}", display_path(path), commons::os_error_text(errno));
      }
    }
    ::close(fd);  // releases the probe's own lock at once
    // The fault is returned only after the descriptor is closed.
    if (fault) return std::unexpected(std::move(*fault));
  }
  return held;
}

std::expected<void, std::string> send_sigterm(std::int32_t pid) {
  // A process already gone (ESRCH) counts as signalled.
  if (::kill(pid, SIGTERM) == 0 || errno == ESRCH) return {};
  return std::unexpected(
      fmt::format("failed to send SIGTERM to conflicting Trovane PID {}: {}", pid, commons::os_error_text(errno)));
}

std::vector<long> collect_pids(const std::vector<ConflictingProcess>& processes) {
  std::vector<long> out;
  for (const auto& p : processes) out.push_back(p.pid);
  return out;
}

// The lambdas capture `proc` by value, so the table stays usable after the argument is gone.
ProcessTable host_process_table(const ProcRoot& proc) {
  ProcessTable table;
  table.own_euid = proc.own_euid;
  table.own_pid = static_cast<std::int32_t>(::getpid());
  table.inspect_locks = inspect_database_locks;
  table.find_holders = [proc](const std::vector<std::filesystem::path>& files) { return find_pids_holding_files(files, proc); };
  table.identity = [proc](std::int32_t pid) { return read_process_identity(pid, proc); };
  table.terminate = [proc](const ConflictingProcess& candidate) { return terminate_pinned(candidate, proc); };
  return table;
}

std::expected<void, SystemServiceError> take_over_instance(std::optional<TakeoverReport>& slot, const TakeoverRequest& request,
                                                           const WaitClock& clock, const ProcessTable& table) {
  // `request.spec` must be set; it is dereferenced without a check.
  const ServiceSpec& spec = *request.spec;
  const std::uint32_t own_uid = table.own_euid;
  const std::int32_t own_pid = table.own_pid;
  const std::string own_exe_name = file_name(spec.executable);
  TakeoverReport report;

  // Writes a pending outcome under the request's id, and only after that write succeeds moves the
  // report into the slot, so the slot stays empty on every failure.
  auto publish = [&]() -> std::expected<void, SystemServiceError> {
    auto written = write_startup_record(request.startup.path, Record{request.startup.request_id, Outcome{}});
    if (!written) return std::unexpected(failed(kPublish, written.error()));
    slot = std::move(report);
    return {};
  };

  // Inspection.
  auto held = table.inspect_locks(spec.database_paths);
  if (!held) return std::unexpected(failed(kInspect, held.error()));
  if (held->empty()) return publish();
  auto holders = table.find_holders(*held);
  if (!holders) return std::unexpected(failed(kInspect, holders.error()));
  // Sorting and de-duplicating leaves each holder to be identified once.
  std::sort(holders->begin(), holders->end());
  holders->erase(std::unique(holders->begin(), holders->end()), holders->end());

  std::vector<ConflictingProcess> candidates;
  for (std::int32_t pid : *holders) {
    auto identity = table.identity(pid);
    if (!identity) return std::unexpected(failed(kInspect, identity.error()));
    if (!*identity) continue;
    const auto& id = **identity;
    const std::string exe = file_name(id.executable);
    // PID 1, this process, other users' processes and other executables are never candidates. With
    // spec executable "/opt/t/trovane-dev", holders named "trovane" or "trovane-dev" qualify.
    if (pid >= 2 && pid != own_pid && id.effective_uid == own_uid && !exe.empty() &&
        (exe == "trovane" || exe == own_exe_name)) {
      candidates.push_back(id);
    }
  }
  // Holders that vanished were skipped, so the locks are probed again; if something that is not a
  // candidate still holds them, the result is resource_busy.
  if (candidates.empty()) {
    auto again = table.inspect_locks(spec.database_paths);
    if (!again) return std::unexpected(failed(kInspect, again.error()));
    if (again->empty()) return publish();
    return std::unexpected(SystemServiceError::resource_busy(*held, as_long(*holders), own_uid));
  }
  if (!request.force) return std::unexpected(SystemServiceError::existing_instance(*held, collect_pids(candidates)));

  // Stopping.
  const auto deadline = clock.now() + kTakeoverTimeout;
  std::vector<ConflictingProcess> waiting;
  for (const auto& candidate : candidates) {
    auto now = table.identity(candidate.pid);
    if (!now) return std::unexpected(failed(kStop, now.error()));
    // A candidate already gone is neither signalled nor waited for.
    if (!*now) continue;
    if (!same_process(**now, candidate)) {
      return std::unexpected(failed(
          kStop, fmt::format("process {} changed identity before takeover; no signal was sent to that PID", candidate.pid)));
    }
    // Holders are re-read for each candidate, since earlier signals may have freed locks.
    auto holding = current_holders(spec.database_paths, table);
    if (!holding) return std::unexpected(failed(kStop, holding.error()));
    // A candidate that let go of the databases meanwhile is neither signalled nor waited for.
    if (std::find(holding->begin(), holding->end(), candidate.pid) == holding->end()) continue;

    if (auto sent = table.terminate(candidate); !sent) return std::unexpected(failed(kStop, sent.error()));
    report.stopped_pids.push_back(candidate.pid);
    waiting.push_back(candidate);
  }

  // Waiting.
  for (;;) {
    std::vector<long> running;
    for (const auto& process : waiting) {
      auto now = table.identity(process.pid);
      if (!now) return std::unexpected(failed(kStop, now.error()));
      // A PID whose start time differs now belongs to a new process, so the recorded one counts as
      // exited.
      if (*now && (*now)->start_time == process.start_time) running.push_back(process.pid);
    }
    if (running.empty()) {
      auto still = table.inspect_locks(spec.database_paths);
      if (!still) return std::unexpected(failed(kStop, still.error()));
      if (still->empty()) return publish();
      auto holding = table.find_holders(*still);
      if (!holding) return std::unexpected(failed(kStop, holding.error()));
      // A holder that was never signalled means some other process took the locks, so the takeover
      // stops without waiting any longer.
      bool successor = std::any_of(holding->begin(), holding->end(), [&](std::int32_t pid) {
        return std::none_of(waiting.begin(), waiting.end(), [&](const ConflictingProcess& p) { return p.pid == pid; });
      });
      if (successor) {
        return std::unexpected(failed(
            kStop, fmt::format("databases {} remain locked by PIDs {} after stopping {}; another supervisor may be "
                                "restarting the old instance; the replacement was not started",
                                path_list_text(*still), pid_list_text(as_long(*holding)),
                                pid_list_text(report.stopped_pids))));
      }
      // A stopped process loses its exe link before its files are closed: while only the
      // stopped processes (or nobody visible) hold the locks, they are still on their way out.
      running = collect_pids(waiting);
    }
    auto wait = poll_interval(clock, deadline);
    // A zero interval from poll_interval is taken as the deadline having passed.
    if (wait == std::chrono::steady_clock::duration::zero()) {
      return std::unexpected(failed(
          kStop, fmt::format("timed out waiting for Trovane PIDs {} that held the databases to exit (SIGTERM was "
                              "sent to {}); the replacement was not started",
                              pid_list_text(running), pid_list_text(report.stopped_pids))));
    }
    clock.sleep_for(wait);
  }
}

}  // namespace trovane::system_service::takeover
