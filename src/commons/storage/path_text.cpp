/*
 * Checks and repairs UTF-8 by stepping through the bytes one sequence at a time with
 * runtime::utf8_sequence: find_utf8_fault stops at the first bad sequence, utf8_fault_text words
 * it, and lossy_utf8 copies valid sequences and puts a replacement where each bad one was.
 */
#include "commons/storage/path_text.hpp"

#include <fmt/format.h>

#include "runtime/utf8_sequence.hpp"

namespace trovane::commons::storage {

namespace {

// Length of the valid sequence starting at `i`, or 0 with `fault_len` set as `Utf8Sequence::fault`.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& fault_len) {
  const runtime::Utf8Sequence seq = runtime::utf8_sequence(s.data(), s.size(), i);
  fault_len = seq.fault;
  return seq.length;
}

}  // namespace

// Empty input has no fault. A reported length of 0 means the bytes end inside a sequence, which
// utf8_fault_text words as incomplete.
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
    // Skipping just the faulty bytes resumes at the next possible sequence start, giving one
    // replacement per fault.
    i += fault_len;
  }
  return out;
}

}  // namespace trovane::commons::storage
