#pragma once

#include <string>
#include <string_view>

#include "app/config_loading.hpp"

namespace trovane::app::testing {

// The smallest configuration a service starts with, plus `extra` TOML appended.
inline std::string minimal_config_text(std::string_view extra = {}) {
  std::string text = "version = 1\n\n[general]\nlog_level = \"info\"\n\n[dns]\n\n[dns.rules]\ndefault = \"reject\"\n\n[proxy]\n\n";
  text += extra;
  return text;
}

}  // namespace trovane::app::testing
