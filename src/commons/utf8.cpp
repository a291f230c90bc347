/*
 * Validation, fault location and lossy repair of UTF-8, all going through utf8_sequence.
 * is_valid_utf8 adds an ASCII fast path; the other two step one whole sequence, or one fault, at a
 * time.
 */
#include "commons/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "commons/utf8_sequence.hpp"

namespace trovane::commons {

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    // Control frames are almost all ASCII: skip it eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // A set high bit in any of the eight bytes means non-ASCII data, so decoding continues byte
      // by byte from p. The memcpy allows an unaligned read.
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const Utf8Sequence seq = utf8_sequence(p, end);
    if (seq.length == 0) return false;
    p += seq.length;
  }
  return true;
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Sequence seq = utf8_sequence(bytes.data(), bytes.size(), i);
    // seq.fault is 0 when the input ends inside a sequence, which utf8_fault_text then reports as
    // incomplete.
    if (seq.length == 0) return Utf8Fault{i, seq.fault};
    i += seq.length;
  }
  return std::nullopt;
}

std::string utf8_fault_text(const Utf8Fault& fault) {
  if (fault.length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", fault.index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault.length, fault.index);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Sequence seq = utf8_sequence(bytes.data(), bytes.size(), i);
    if (seq.length != 0) {
      out.append(bytes.substr(i, seq.length));
      i += seq.length;
      continue;
    }
    out.append("\xEF\xBF\xBD");
    if (seq.fault == 0) break;  // the input ends inside a sequence: one replacement for the rest
    // The fault length is at least 1 here, so the loop advances past the invalid prefix. Example:
    // "\xE2\x28" gives fault 1, producing one U+FFFD followed by the kept "(".
    i += seq.fault;
  }
  return out;
}

}  // namespace trovane::commons
