/*
 * Runs the loading pipeline of one configuration text. `parse_config_document` parses the whole
 * text, checks the version, reads `system` from that tree, blanks the `system` table out of the
 * text, and reparses the blanked text to read the root `Config`. `validate_loaded_config` then
 * applies the semantic rules in a fixed order, and `parse_and_validate_config` chains the two
 * steps. Every error is rendered against the original text, whose offsets the blanked text
 * preserves. `read_config_file` supplies that text.
 */
#include "config/load.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "commons/net/ip_address.hpp"
#include "commons/os_error.hpp"
#include "commons/storage/managed_file.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/utf8.hpp"
#include "config/address_readers.hpp"
#include "config/load_document.hpp"
#include "config/load_section_checks.hpp"
#include "config/load_validate.hpp"
#include "formats/toml/document.hpp"

namespace trovane::config {

namespace {

// A read error without a span renders with no position.
ConfigFileError toml_error(const ConfigReadError& e, std::string_view text) {
  std::optional<std::size_t> start;
  if (e.span) start = e.span->begin;
  return ConfigFileError(ConfigFileError::Kind::Toml, render_toml_error(e.message, start, text));
}

ConfigFileError validation_error(std::string message) {
  return ConfigFileError(ConfigFileError::Kind::Validation, std::move(message));
}

// The DNS listener answers on the host's resolver address: falling back to the host resolver
// would send queries straight back to us.
bool listener_covers(const commons::net::IpAddress& listener, const commons::net::IpAddress& server) {
  if (listener.family() != server.family()) return false;
  return listener == server || listener.value() == 0;
}

}  // namespace

std::expected<LoadedConfig, ConfigFileError> parse_config_document(std::string_view text) {
  auto document = formats::toml::parse_value(text);
  if (!document) {
    return std::unexpected(ConfigFileError(ConfigFileError::Kind::Toml,
                                           render_toml_error(document.error().message, document.error().span.begin, text)));
  }
  // The version is checked before any section is read, so a document of another version never
  // reports section errors.
  if (auto version = check_config_version(*document, text); !version) return std::unexpected(version.error());

  // `system` is read from the full tree, before masking removes it from the text.
  auto system = visit_system_envelope_table(*document);
  if (!system) return std::unexpected(toml_error(system.error(), text));

  auto isolated = isolate_system_table(*document, text);
  if (!isolated) return std::unexpected(isolated.error());
  // The whole document's tree has served its purpose: free it before the second parse, so that a
  // large configuration never holds two trees at once.
  *document = formats::Value{};

  // The masked text keeps every offset, so errors are rendered against the operator's own text.
  auto root = formats::toml::parse_value(*isolated);
  // Errors from the second parse carry offsets into the masked text, which line up with `text`
  // byte for byte.
  if (!root) {
    return std::unexpected(ConfigFileError(ConfigFileError::Kind::Toml,
                                           render_toml_error(root.error().message, root.error().span.begin, text)));
  }
  // The masked tree has no `system` key, so the root record never sees it.
  auto config = visit_config_table(*root);
  if (!config) return std::unexpected(toml_error(config.error(), text));
  return LoadedConfig{std::move(*config), std::move(system->system)};
}

std::expected<void, ConfigFileError> validate_loaded_config(LoadedConfig& loaded) {
  // The first failing step decides the one error; later checks assume the earlier ones passed.
  if (auto e = validate_config(loaded.config)) return std::unexpected(validation_error(std::move(*e)));
  if (auto e = validate_system_settings(loaded.system.network)) return std::unexpected(validation_error(std::move(*e)));

  const auto& dns_server = loaded.system.network.dns_server;
  const auto& listener = loaded.config.listeners.dns;
  // The recursion risk exists only when all three hold: the host resolver points somewhere,
  // fallback is on, and the DNS listener runs.
  if (dns_server && loaded.config.dns.fallback_to_system_dns && listener.enabled) {
    auto bind = commons::net::parse_socket_address(listener.bind_addr);
    if (bind && bind->port == 53 && listener_covers(bind->ip, *dns_server)) {
      return std::unexpected(validation_error(
          "system.network.dns_server points to Trovane while dns.fallback_to_system_dns = true; the fallback would "
          "recurse through the host resolver"));
    }
  }
  if (auto e = validate_sniff_and_hijack(loaded.config)) return std::unexpected(validation_error(std::move(*e)));
  return {};
}

std::expected<LoadedConfig, ConfigFileError> parse_and_validate_config(std::string_view text) {
  auto loaded = parse_config_document(text);
  // Returned as is, so the caller sees the parse error itself.
  if (!loaded) return loaded;
  if (auto valid = validate_loaded_config(*loaded); !valid) return std::unexpected(valid.error());
  return loaded;
}

std::expected<Config, ConfigFileError> load_core_config(std::string_view text) {
  auto loaded = parse_and_validate_config(text);
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->config);
}

std::expected<std::string, ConfigFileError> read_config_file(const std::filesystem::path& path) {
  using commons::storage::display_path;
  auto read_error = [](std::string text) { return std::unexpected(ConfigFileError(ConfigFileError::Kind::Read, std::move(text))); };
  // A path containing a NUL byte is refused before any file system call.
  if (commons::storage::contains_nul(path.native())) {
    return read_error(commons::storage::StoragePathError::nul_byte(path.native()).message());
  }
  auto content = commons::storage::read_regular_file_nonblocking(path);
  if (!content) {
    // An error value of 0 is taken to mean the path is not a regular file; any other value is
    // reported as OS error text.
    if (content.error() == 0) return read_error(fmt::format("{} is not a regular file", display_path(path)));
    return read_error(commons::os_error_text(content.error()));
  }
  std::string text = std::move(*content);
  // The whole file must be valid UTF-8 before it is parsed as TOML.
  if (!commons::is_valid_utf8(text)) return read_error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace trovane::config
