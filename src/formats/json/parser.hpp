#pragma once

// Strict JSON (RFC 8259) into the format-neutral document tree.
//
// Strict means: exactly one value and nothing but whitespace after it; no comments, no trailing
// commas, no leading zeros, no control characters or invalid UTF-8 in strings, no lone surrogate
// escapes; a key given twice in one object is refused with the byte offset of its repeat; nesting
// is limited so that a hostile document cannot exhaust the stack. Integers keep their exact value
// over the whole u64 range and down to -2^64 + 1 (sign and magnitude); an integer beyond that is
// kept as a float, as are numbers with a fraction or an exponent, and typed readers refuse those
// where an integer is expected.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "formats/value.hpp"

namespace trovane::formats::json {

struct ParseOptions {
  // Arrays and objects open at once; one more is refused.
  std::size_t max_depth = 128;
  // Off only for a text whose keys an earlier pass has already checked (a control frame's strict
  // pass refuses a key given twice in any object); every other caller keeps it on.
  bool check_duplicate_keys = true;
  // When set (and only with check_duplicate_keys off), an object member whose key it refuses is
  // checked (syntax, strings, numbers, depth) but left out of the tree, at no cost per level or
  // element: a reader that skips undeclared members then never pays for what it would ignore.
  bool (*keep_member)(std::string_view key) = nullptr;
  // Room made at once for this many members of the root object, by a reader that knows the shape
  // of what it reads (a stored record's members), instead of growing to it member by member.
  // Only a capacity: never more than the text can hold, and the members are still those found.
  std::size_t root_members = 0;
};

struct ParseError {
  std::string reason;      // "trailing characters", "EOF while parsing a string", ...
  std::size_t offset = 0;  // byte offset into the text

  // "{reason} at byte offset {offset}"
  std::string message() const;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace trovane::formats::json
