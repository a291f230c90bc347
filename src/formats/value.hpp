#pragma once

// The format-neutral document tree that both the TOML and the JSON parser produce and that the
// record reader engine consumes. Keeping the engine on this tree (and not on either syntax) is what
// lets one descriptor per record serve configuration files and control-protocol frames alike.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovane::formats {

// A byte range [begin, end) of the source text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// Null exists only in JSON; the TOML parser never produces it.
enum class ValueKind : std::uint8_t { String, Integer, Float, Boolean, Datetime, Array, Table, Null };

// Integers keep sign and magnitude apart so that JSON can carry the whole u64 range and TOML the
// whole i64 range without either being squeezed into the other.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;

  static Integer from_i64(std::int64_t v);
  static Integer from_u64(std::uint64_t v) { return Integer{false, v}; }
  std::optional<std::int64_t> to_i64() const;
  std::optional<std::uint64_t> to_u64() const;
  std::string to_string() const;
  friend bool operator==(const Integer&, const Integer&) = default;
};

enum class DatetimeKind : std::uint8_t { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };

struct Entry;

struct Value {
  // The one-byte members come first so that they share one word: a large document holds hundreds
  // of thousands of values, and padding is a good part of its memory.
  ValueKind kind = ValueKind::Table;
  bool has_span = true;  // false for tables that exist only implicitly (dotted keys, super-tables)
  bool boolean = false;
  DatetimeKind datetime_kind = DatetimeKind::OffsetDateTime;
  Span span;  // the value's bytes in the source; for a standard table, its header

  Integer integer;
  double floating = 0.0;
  std::string text;  // String: the decoded text; Datetime: its source spelling; Float: its spelling
  std::vector<Value> items;     // Array, in order
  std::vector<Entry> entries;   // Table, in document order

  const Value* find(std::string_view key) const;
};

struct Entry {
  std::string key;
  Span key_span;
  Value value;
};

// "string", "integer", "float", "boolean", "datetime", "array", "table", "null".
std::string_view kind_name(ValueKind kind);

}  // namespace trovane::formats
