#pragma once

#include <string_view>

namespace trovane::commons {

// Well-formed UTF-8 after RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace trovane::commons
