#pragma once

// The one error of a failed record read, and the only place where its texts are built.
//
// Readers stop at the first fault and return exactly one `ReadError`; nothing of a partly read
// record survives. Every text that echoes document content (key names, variant names, strings)
// goes through `commons::debug_escape`/`debug_quote`, so a quoted key or value carrying control
// bytes cannot reach a terminal or a log line raw.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/value.hpp"

namespace trovane::formats::record {

struct ReadError {
  std::string message;
  // Byte range of the key, value or table at fault, when known.
  std::optional<Span> span;
  // Keys from the outermost table down to the key whose value failed, outermost first; empty for a
  // fault of the table the read started from. Raw document text: escape before displaying.
  std::vector<std::string> keys;

  // Attaches `s` unless a span is already known (the innermost span wins).
  void set_span_if_none(const Value& v) {
    if (!span && v.has_span) span = v.span;
  }
  void set_span_if_none(Span s) {
    if (!span) span = s;
  }
  void push_key_front(std::string_view key) { keys.insert(keys.begin(), std::string(key)); }

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// The key under which a TOML date-time is presented to a reader that expects a table.
inline constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";

template <class T>
using Result = std::expected<T, ReadError>;

// How a value is named in "invalid type: {found}, expected {...}": `string "x"`, integer `5`,
// floating point `1.5`, boolean `true`, sequence, map (tables and date-times), null.
std::string found_value(const Value& v);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

// The generic texts. Each returns an error without span or keys; the engine adds those.
namespace errors {
ReadError unknown_field(std::string_view key, std::span<const std::string_view> expected);
ReadError duplicate_field(std::string_view key);
ReadError missing_field(std::string_view key);
ReadError invalid_type(const Value& found, std::string_view expected);
ReadError invalid_value(const Value& found, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> variants);
ReadError wanted_string_or_table();
ReadError wanted_one_element(std::size_t found);  // found is 0 or more than 1
ReadError expected_empty_table();
ReadError expected_empty_array();
ReadError expected_table_found(const Value& found);
ReadError untagged_no_match(std::string_view enum_name);
// A message of a record's own (a prefix check, a length check...).
ReadError custom(std::string message);
}  // namespace errors

}  // namespace trovane::formats::record
