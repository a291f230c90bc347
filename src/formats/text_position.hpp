#pragma once

// Line and column of a byte offset, as operators see them in an editor: lines counted by line
// feeds, columns by Unicode scalar values (a two-byte character counts once), both from 1.

#include <cstddef>
#include <string>
#include <string_view>

namespace trovane::formats {

struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
  friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

// An offset beyond the end of the text is taken as the end. Text that is not valid UTF-8 still gets
// a position: every byte that is not a UTF-8 continuation byte counts as one column.
TextPosition text_position(std::string_view text, std::size_t offset);

// The message followed by " at line L column C" for that offset: how readers end their errors.
std::string with_text_position(std::string_view message, std::string_view text, std::size_t offset);

}  // namespace trovane::formats
