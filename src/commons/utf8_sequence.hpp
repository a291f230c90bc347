#pragma once

// The one UTF-8 decoder, for every reader of text (JSON, TOML, log lines, paths, the command
// line): strict readers refuse where it finds no sequence, lossy writers put U+FFFD there. It sits
// in the lowest folder because log lines need it.

#include <cstddef>

namespace trovane::commons {

struct Utf8Sequence {
  // 1 to 4 for a well-formed sequence (RFC 3629: no overlong forms, no surrogates, nothing above
  // U+10FFFF); 0 when there is none.
  std::size_t length = 0;
  // When there is none: the length of the longest invalid prefix (at least 1), or 0 when the
  // input ends inside a prefix that was valid so far.
  std::size_t fault = 0;
  // The scalar value of a well-formed sequence.
  char32_t code_point = 0;
};

// The sequence that starts at `p`; `end` bounds the input and `p` is before it.
inline Utf8Sequence utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {1, 0, b0};
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, 0};
  }
  const auto avail = static_cast<std::size_t>(end - p);
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= avail) return {0, 0, 0};
    const unsigned char b = p[k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, k, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {need + 1, 0, cp};
}

// The same at byte `i` of a text.
inline Utf8Sequence utf8_sequence(const char* text, std::size_t size, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  return utf8_sequence(p + i, p + size);
}

}  // namespace trovane::commons
