#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commons/crypto/bytes.hpp"

namespace trovane::commons::crypto {

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string hex_encode(ByteView data);
void hex_encode_append(std::string& out, ByteView data);

// Value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c);

// Decodes exactly out.size() * 2 hexadecimal digits of either case. On failure returns the offset
// of the first character that is not a digit, or text.size() when the length is wrong.
std::optional<std::size_t> hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace trovane::commons::crypto
