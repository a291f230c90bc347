#include "app/config_loading.hpp"

#include "runtime/log/log.hpp"

namespace trovane::app {

void log_config_warnings(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  constexpr const char* kTarget = "trovane_core::app::core_validation";
  for (const auto& warning : warnings) runtime::log::warn(kTarget, "Configuration warning", {{"warning", warning}});
  runtime::log::warn(kTarget, "Configuration is not fully effective; remaining rules and configured fallback apply",
                     {{"warning_count", warnings.size()}});
}

}  // namespace trovane::app
