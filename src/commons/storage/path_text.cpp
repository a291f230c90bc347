#include "commons/storage/path_text.hpp"

#include <fmt/format.h>

namespace trovane::commons::storage {

namespace {

// Length of the valid sequence starting at `i`, or 0 with `fault_len` set to the length of the
// maximal invalid prefix (at least 1, or 0 when the input ends inside the sequence).
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& fault_len) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    fault_len = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      fault_len = 0;
      return 0;
    }
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      fault_len = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t fault_len = 0;
    const std::size_t n = valid_sequence(bytes, i, fault_len);
    if (n == 0) return Utf8Fault{i, fault_len};
    i += n;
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
    std::size_t fault_len = 0;
    const std::size_t n = valid_sequence(bytes, i, fault_len);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    out.append("\xEF\xBF\xBD");
    if (fault_len == 0) break;  // the input ends inside a sequence: one replacement for the rest
    i += fault_len;
  }
  return out;
}

}  // namespace trovane::commons::storage
