/*
 * Turns a byte offset into a 1-based line and column, and appends them to a reader's message.
 */
#include "formats/text_position.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace trovane::formats {

TextPosition text_position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  TextPosition pos;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  for (std::size_t i = line_start; i < offset; ++i) {
    // Continuation bytes belong to the character their lead byte started.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++pos.column;
  }
  return pos;
}

std::string with_text_position(std::string_view message, std::string_view text, std::size_t offset) {
  const TextPosition pos = text_position(text, offset);
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

}  // namespace trovane::formats
