/*
 * Text helpers built on the shared UTF-8 decoder. decode_utf8 wraps utf8_sequence, and
 * truncate_chars and debug_escape walk the text one scalar value at a time through it. Each of
 * them treats a byte that starts no valid sequence as a single unit, so every walk still advances.
 * debug_quote wraps debug_escape in quotes, and bytes_to_log_string only checks validity.
 */
#include "commons/text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "commons/utf8.hpp"
#include "commons/utf8_sequence.hpp"

namespace trovane::commons {

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  const Utf8Sequence seq = utf8_sequence(s.data(), s.size(), i);
  if (seq.length != 0) out = seq.code_point;
  return seq.length;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(text, i, cp);
    // A zero length means no valid sequence starts here; stepping one byte counts that byte as one
    // character and keeps the loop from stalling. Example: "a\xFFb" with n = 2 yields "a\xFF".
    i += len == 0 ? 1 : len;
    ++count;
  }
  return std::string(text.substr(0, i));
}

namespace {

bool needs_unicode_escape(char32_t cp) {
  // C0 and C1 controls, DEL, and the invisible format and separator characters that could
  // rearrange or hide text on a terminal.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

}  // namespace

std::string debug_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      // The cast makes fmt print the byte as an unsigned number rather than as a character, so
      // 0xE9 appears as \xE9.
      out += fmt::format("\\x{:02X}", static_cast<std::uint8_t>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (needs_unicode_escape(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  out += debug_escape(text);
  out += '"';
  return out;
}

std::string bytes_to_log_string(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return fmt::format("<binary {} bytes>", bytes.size());
}

}  // namespace trovane::commons
