#pragma once

// Decoding of keys and strings that the parser has already checked. Internal to the TOML parser.

#include <string>
#include <string_view>

#include "formats/toml/document.hpp"

namespace trovane::formats::toml::detail {

// The key part's text; a view into `src` unless escapes had to be decoded into `scratch`.
std::string_view key_view(std::string_view src, const KeyPart& part, std::string& scratch);

// The text of a checked string node.
std::string string_value(std::string_view src, const Node& node);

// One part of a key path as TOML would write it, for messages: bare when it can be, otherwise in
// double quotes (so that a dot inside a quoted key stays unambiguous) with control characters,
// quotes and backslashes escaped as every echoed text is, so that nothing raw reaches a terminal.
void append_display_key(std::string& out, std::string_view key);

}  // namespace trovane::formats::toml::detail
