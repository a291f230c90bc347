#pragma once

// The errors of loading one configuration document and of a reload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trovane::config {

class ConfigFileError {
 public:
  enum class Kind : std::uint8_t { Read, Toml, Parse, Validation };

  ConfigFileError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  // The carried text: the I/O error's text, the rendered TOML error, the version message or the
  // validation message.
  const std::string& text() const { return text_; }
  std::string message() const;

 private:
  Kind kind_;
  std::string text_;
};

class ConfigError {
 public:
  enum class Kind : std::uint8_t { PathNotSet, Read, Parse, Validation };

  ConfigError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static ConfigError from(const ConfigFileError& e);
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
  std::string text_;
};

// What `start` and `test` print for a failed load; differs from the display text for `Toml` and
// `Parse`.
std::string config_load_error_text(const ConfigFileError& e);

// A reader's type, value or variant complaint without the value it found: "invalid type: string
// \"x\", expected u64" becomes "invalid type: string, expected u64". Other texts come back unchanged.
std::string redact_value_complaint(std::string_view message);

// The operator text of one TOML reader error: the first line of its message, with configured
// values taken out of type and value complaints, positioned by line and column when the span start
// is known.
std::string render_toml_error(std::string_view message, std::optional<std::size_t> span_start, std::string_view text);

}  // namespace trovane::config
