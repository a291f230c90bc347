#include "app/config_loading.hpp"

#include "config/load.hpp"
#include "runtime/log/log.hpp"

namespace trovane::app {

// The running service loads exactly as `test` does: the whole validation pipeline, and a file
// read that refuses a FIFO or device at the configured path instead of blocking on it.

std::expected<LoadedConfig, config::ConfigFileError> load_config_text(std::string_view text) {
  auto loaded = config::parse_and_validate_config(text);
  if (!loaded) return std::unexpected(loaded.error());
  return LoadedConfig{std::move(loaded->config), std::move(loaded->system)};
}

std::expected<std::string, std::string> read_config_file(const std::filesystem::path& path) {
  auto text = config::read_config_file(path);
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

void log_config_warnings(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  constexpr const char* k_target = "trovane_core::app::core_validation";
  for (const auto& warning : warnings) runtime::log::warn(k_target, "Configuration warning", {{"warning", warning}});
  runtime::log::warn(k_target, "Configuration is not fully effective; remaining rules and configured fallback apply",
                     {{"warning_count", warnings.size()}});
}

}  // namespace trovane::app
