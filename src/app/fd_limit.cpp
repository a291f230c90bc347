/*
 * Raises the open-file soft limit to the hard limit with getrlimit and setrlimit, logs the
 * outcome, and returns the limits left in force.
 */
#include "app/fd_limit.hpp"

#include <sys/resource.h>

#include <cerrno>

#include "app/log_targets.hpp"
#include "commons/os_error.hpp"
#include "runtime/log/log.hpp"

namespace trovane::app {

namespace log = runtime::log;
constexpr std::string_view kTarget = kResourceTarget;

FdLimits raise_fd_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log::warn(kTarget, "Failed to get file descriptor limits", {{"error", commons::os_error_text(errno)}});
    // (0, 0) tells the caller that the limits could not be read at all.
    return {0, 0};
  }
  std::uint64_t soft = lim.rlim_cur;
  std::uint64_t hard = lim.rlim_max;
  // A soft limit equal to the hard limit leaves nothing to raise, so no setrlimit call is made.
  if (soft >= hard) {
    log::debug(kTarget, "File descriptor limit already at maximum", {{"soft", soft}, {"hard", hard}});
    return {soft, hard};
  }
  // Both fields are set to the current hard limit, so only the soft limit changes.
  rlimit raised{lim.rlim_max, lim.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    log::warn(kTarget, "Failed to raise file descriptor soft limit",
              {{"error", commons::os_error_text(errno)}, {"current", soft}, {"target", hard}});
    // On a failed raise the old soft limit is still in force, and that is what is returned.
    return {soft, hard};
  }
  log::info(kTarget, "File descriptor soft limit raised to hard limit", {{"previous", soft}, {"current", hard}});
  return {hard, hard};
}

}  // namespace trovane::app
