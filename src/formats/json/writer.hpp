#pragma once

// Compact JSON output: the pieces every record writer appends to one buffer. No whitespace is
// written anywhere outside strings.

#include <cstdint>
#include <string>
#include <string_view>

namespace trovane::formats::json {

// A JSON string: the quote, the backslash and U+0000 to U+001F escaped (\b \f \n \r \t, otherwise
// \u00XX); every other character is copied as its UTF-8 bytes.
void write_string(std::string& out, std::string_view text);

void write_u64(std::string& out, std::uint64_t value);
void write_i64(std::string& out, std::int64_t value);
inline void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }
inline void write_null(std::string& out) { out += "null"; }

// `"name":` — the member name and its colon; the caller writes the value.
inline void write_key(std::string& out, std::string_view name) {
  write_string(out, name);
  out.push_back(':');
}

// Compact JSON (as the writers above produce it) laid out for people: one member or element per
// line, `indent` spaces per level, ": " between a name and its value; empty objects and arrays
// stay "{}" and "[]". No line break after the last brace.
std::string indent_compact_json(std::string_view compact, unsigned indent = 2);

}  // namespace trovane::formats::json
