/*
 * Turns configuration load failures into operator text, and strips configured values out of TOML
 * reader complaints. ConfigFileError and ConfigError each add a prefix to their carried text
 * according to kind. ConfigError::from folds the file error's Toml and Parse kinds into one Parse
 * kind, and config_load_error_text gives a third wording. render_toml_error keeps the first line
 * of a reader message and passes it through redact_value_complaint. When the span start is known,
 * it adds the line and column computed from the text.
 */
#include "config/load_errors.hpp"

#include <fmt/format.h>

#include "formats/text_position.hpp"

namespace trovane::config {

std::string ConfigFileError::message() const {
  switch (kind_) {
    case Kind::Read:
      return "Failed to read config file: " + text_;
    case Kind::Toml:
      return "Failed to parse config: " + text_;
    case Kind::Parse:
      // Parse text is shown as carried, with no prefix.
      return text_;
    case Kind::Validation:
      return "Config validation failed: " + text_;
  }
  // Reached only for a kind value outside the enum's named ones.
  return {};
}

ConfigError ConfigError::from(const ConfigFileError& e) {
  switch (e.kind()) {
    case ConfigFileError::Kind::Read:
      return ConfigError(Kind::Read, e.text());
    // A TOML syntax error and a version error both become Parse, so ConfigError cannot tell them
    // apart; only the text differs.
    case ConfigFileError::Kind::Toml:
    case ConfigFileError::Kind::Parse:
      return ConfigError(Kind::Parse, e.text());
    case ConfigFileError::Kind::Validation:
      return ConfigError(Kind::Validation, e.text());
  }
  // An out-of-range kind is treated as a parse failure.
  return ConfigError(Kind::Parse, e.text());
}

std::string ConfigError::message() const {
  switch (kind_) {
    case Kind::PathNotSet:
      return "Config file path not set (use reload_from_str in FFI mode)";
    case Kind::Read:
      return "Failed to read config file: " + text_;
    case Kind::Parse:
      return "Config parse failed: " + text_;
    case Kind::Validation:
      return "Config validation failed: " + text_;
  }
  return {};
}

std::string config_load_error_text(const ConfigFileError& e) {
  switch (e.kind()) {
    case ConfigFileError::Kind::Read:
      return "Failed to read config file: " + e.text();
    case ConfigFileError::Kind::Toml:
      return "TOML syntax error: " + e.text();
    case ConfigFileError::Kind::Parse:
      return "Config version error: " + e.text();
    case ConfigFileError::Kind::Validation:
      return "Config validation failed: " + e.text();
  }
  return {};
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// The complaint keeps the kind of value found, never the value.
std::string redact_value_complaint(std::string_view message) {
  for (std::string_view prefix : {"invalid type: ", "invalid value: "}) {
    if (!message.starts_with(prefix)) continue;
    std::string_view rest = message.substr(prefix.size());
    // rfind picks the last separator, so a found value that itself contains ", expected " is still
    // cut off with the rest of the value.
    const std::size_t sep = rest.rfind(", expected ");
    // Without a separator nothing after the prefix is kept: "invalid value: foo" becomes "invalid
    // value".
    if (sep == std::string_view::npos) return std::string(prefix.substr(0, prefix.size() - 2));
    std::string_view found = rest.substr(0, sep);
    // 11 is the length of ", expected ".
    std::string_view expected = rest.substr(sep + 11);
    std::size_t run = 0;
    // The kind is the leading run of letters and spaces. It ends at the first quote, digit or
    // other mark, so `string "x"` keeps "string " and then loses its trailing space.
    while (run < found.size()) {
      const char c = found[run];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ')) break;
      ++run;
    }
    std::string_view kind = found.substr(0, run);
    while (!kind.empty() && is_space(kind.back())) kind.remove_suffix(1);
    // When the found text starts with a non-letter, only the expectation is kept: "invalid type:
    // 5, expected a string" becomes "invalid type: expected a string".
    if (kind.empty()) return fmt::format("{}expected {}", prefix, expected);
    return fmt::format("{}{}, expected {}", prefix, kind, expected);
  }
  constexpr std::string_view variant = "unknown variant ";
  if (message.starts_with(variant)) {
    std::string_view rest = message.substr(variant.size());
    const std::size_t sep = rest.rfind(", expected ");
    // The variant name is always dropped; without a separator only the bare phrase is left.
    if (sep == std::string_view::npos) return "unknown variant";
    return fmt::format("unknown variant, expected {}", rest.substr(sep + 11));
  }
  return std::string(message);
}

std::string render_toml_error(std::string_view message, std::optional<std::size_t> span_start, std::string_view text) {
  // With no line break, find returns npos and substr then takes the whole message.
  std::string_view first = message.substr(0, message.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  const std::string rendered = redact_value_complaint(trim(first));
  if (!span_start) return fmt::format("TOML parse error: {}", rendered);

  // text_position turns the byte offset into a line and column within text.
  const auto [line, column] = formats::text_position(text, *span_start);
  return fmt::format("TOML parse error at line {}, column {}: {}", line, column, rendered);
}

}  // namespace trovane::config
