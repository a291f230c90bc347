/*
 * Declares CoreError, a kind plus free text that message() turns into one line for the operator.
 */
#pragma once

#include <cstdint>
#include <string>

namespace trovane::commons::storage {

// The failures of the start-up storage checks and of core construction.
class CoreError {
 public:
  enum class Kind : std::uint8_t {
    ConfigParse,
    ConfigValidation,
    DatasetLoad,
    ServiceStart,
    TunConfigMissing,
    BootstrapDnsInit,
    OutboundInit,
    StoragePathResolution,
  };

  CoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  // Carries empty text, and message() prints only the phrase for this kind.
  static CoreError tun_config_missing() { return CoreError(Kind::TunConfigMissing, {}); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string message() const;

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace trovane::commons::storage
