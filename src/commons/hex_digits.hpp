#pragma once

// Lower-case hexadecimal digits by value, the one table behind every hex writer: log lines and
// JSON escapes, byte encodings, IPv6 groups. It sits in the lowest folder because log lines use it.

namespace trovane::commons {

inline constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace trovane::commons
