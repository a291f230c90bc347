/*
 * Writes configuration warnings to the log under the core validation target, one entry per warning
 * followed by one summary entry.
 */
#include "app/config_loading.hpp"

#include "app/log_targets.hpp"
#include "runtime/log/log.hpp"

namespace trovane::app {

void log_config_warnings(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  for (const auto& warning : warnings) {
    runtime::log::warn(kCoreValidationTarget, "Configuration warning", {{"warning", warning}});
  }
  // This is only reached with a non-empty list, so the count it logs is at least one.
  runtime::log::warn(kCoreValidationTarget,
                     "Configuration is not fully effective; remaining rules and configured fallback apply",
                     {{"warning_count", warnings.size()}});
}

}  // namespace trovane::app
