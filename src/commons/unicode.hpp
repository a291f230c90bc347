#pragma once

// Unicode text rules that operators' documents are judged by: full lower-casing and the
// White_Space property. Both go through ICU so that every part of the system agrees with the
// Unicode tables rather than with ASCII-only shortcuts.

#include <optional>
#include <string>
#include <string_view>

namespace trovane::commons {

// The Unicode default full lower-case mapping of UTF-8 text, context rules included (a capital
// sigma at the end of a word becomes a final sigma). Invalid UTF-8 bytes come back as U+FFFD.
std::string unicode_lower(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// Whether `test` holds for any code point of the UTF-8 text; invalid bytes are skipped.
bool any_code_point(std::string_view text, bool (*test)(char32_t));

// Whether any code point of the UTF-8 text has the White_Space property.
bool contains_white_space(std::string_view text);

// The text without leading and trailing White_Space code points.
std::string_view unicode_trim(std::string_view text);

// A domain to ASCII after UTS #46 (non-transitional, bidi and joiner checks, no STD3 rules); hyphen
// placement and DNS lengths are not judged. None with the converter's findings in `error`.
std::optional<std::string> idna_to_ascii(std::string_view domain, std::string& error);

}  // namespace trovane::commons
