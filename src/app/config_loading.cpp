#include "app/config_loading.hpp"

#include <unistd.h>

#include "commons/os_error.hpp"
#include "commons/storage/managed_file.hpp"
#include "config/load_document.hpp"
#include "formats/toml/document.hpp"

namespace trovane::app {

using config::ConfigFileError;

namespace {

ConfigFileError toml_error(const std::string& message, std::optional<std::size_t> at, std::string_view text) {
  return ConfigFileError(ConfigFileError::Kind::Toml, config::render_toml_error(message, at, text));
}

ConfigFileError read_error(const formats::record::ReadError& e, std::string_view text) {
  std::optional<std::size_t> at;
  if (e.span) at = e.span->begin;
  return toml_error(e.message, at, text);
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (len == 0 || static_cast<std::size_t>(end - p) < len) return false;
    std::uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    p += len;
  }
  return true;
}

}  // namespace

std::expected<LoadedConfig, ConfigFileError> load_config_text(std::string_view text) {
  auto root = formats::toml::parse_value(text);
  if (!root) return std::unexpected(toml_error(root.error().message, root.error().span.begin, text));
  if (auto version = config::check_config_version(*root, text); !version) return std::unexpected(version.error());
  auto envelope = config::visit_system_envelope_table(*root);
  if (!envelope) return std::unexpected(read_error(envelope.error(), text));
  auto isolated = config::isolate_system_table(*root, text);
  if (!isolated) return std::unexpected(isolated.error());
  auto top = formats::toml::parse_value(*isolated);
  if (!top) return std::unexpected(toml_error(top.error().message, top.error().span.begin, *isolated));
  auto config = config::visit_config_table(*top);
  if (!config) return std::unexpected(read_error(config.error(), *isolated));
  return LoadedConfig{std::move(*config), std::move(envelope->system)};
}

std::expected<std::string, std::string> read_config_file(const std::filesystem::path& path) {
  auto file = commons::storage::open_regular_file_nonblocking(path);
  if (!file) {
    if (file.error() == 0) return std::unexpected(std::string("not a regular file"));
    return std::unexpected(commons::os_error_text(file.error()));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file->fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(commons::os_error_text(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (!valid_utf8(data)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return data;
}

}  // namespace trovane::app
