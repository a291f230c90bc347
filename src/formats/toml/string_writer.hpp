#pragma once

// TOML values written for a generated document.

#include <string>
#include <string_view>

namespace trovane::formats::toml {

// A basic (double-quoted) string that reads back as `text`: the quote, the backslash and every
// control character (U+0000 to U+001F and U+007F) escaped; all other bytes copied.
std::string basic_string(std::string_view text);

}  // namespace trovane::formats::toml
