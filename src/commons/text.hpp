#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trovane::commons {

// The text in double quotes, with a backslash before `"` and `\`, and control characters written
// as escapes (\n, \r, \t, \0, otherwise \u{hex}). Every message that echoes text from an operator
// or a peer goes through this, so that no control byte reaches a terminal or a log line raw.
// Bytes that are not valid UTF-8 are written as \x and two upper-case hex digits (\xE9).
std::string debug_quote(std::string_view text);

// The same escaping without the surrounding quotes.
std::string debug_escape(std::string_view text);

// The bytes as text when they are valid UTF-8, else "<binary {} bytes>" with the byte count: how a
// peer's protocol names (ALPN values) appear in errors and log fields without raw binary.
std::string bytes_to_log_string(std::string_view bytes);

// Decodes one UTF-8 scalar value at `i`; its length in bytes, or 0 when the bytes there are not
// valid UTF-8.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& out);

// The first `n` characters (Unicode scalar values) of a UTF-8 text, never cutting one in two; an
// invalid byte counts as one character.
std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace trovane::commons
