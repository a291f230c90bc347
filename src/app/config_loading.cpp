#include "app/config_loading.hpp"

#include "config/load.hpp"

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

}  // namespace trovane::app
