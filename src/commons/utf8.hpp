#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trovane::commons {

// Well-formed UTF-8 after RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Where the first invalid UTF-8 sequence starts and how long it is (0 when the input ends inside
// a sequence); nothing when the text is valid.
struct Utf8Fault {
  std::size_t index = 0;
  std::size_t length = 0;
};
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

// The decoding error as operators read it: "invalid utf-8 sequence of 1 bytes from index 3".
std::string utf8_fault_text(const Utf8Fault& fault);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace trovane::commons
