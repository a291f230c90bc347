/*
 * Implements the scalar readers and kind checks that read_list, read_map and record descriptors
 * call. Each reader checks the value's kind first and reports invalid_type naming what it
 * expected; the integer readers then check the range and report invalid_value. datetime_as_string
 * rebuilds a date-time as a string value with the same text and span, so read_map can hand it to a
 * value reader under kDatetimeKey.
 */
#include "formats/record/readers.hpp"

#include <limits>

namespace trovane::formats::record {
namespace {

template <class U>
Result<U> read_unsigned(const Value& v, std::string_view expected) {
  if (v.kind != ValueKind::Integer) return std::unexpected(errors::invalid_type(v, expected));
  const auto u = v.integer.to_u64();
  // A value that to_u64 does not give, or one above U's maximum, is an invalid value; e.g. 70000
  // read as u16 is past 65535 and fails with expected u16.
  if (!u || *u > std::numeric_limits<U>::max()) return std::unexpected(errors::invalid_value(v, expected));
  return static_cast<U>(*u);
}

}  // namespace

Result<std::string> read_string(const Value& v) {
  if (v.kind != ValueKind::String) return std::unexpected(errors::invalid_type(v, "a string"));
  return v.text;
}

Result<bool> read_bool(const Value& v) {
  if (v.kind != ValueKind::Boolean) return std::unexpected(errors::invalid_type(v, "a boolean"));
  return v.boolean;
}

Result<std::uint16_t> read_u16(const Value& v) { return read_unsigned<std::uint16_t>(v, "u16"); }
Result<std::uint32_t> read_u32(const Value& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> read_u64(const Value& v) { return read_unsigned<std::uint64_t>(v, "u64"); }
Result<std::size_t> read_usize(const Value& v) { return read_unsigned<std::size_t>(v, "usize"); }

Result<std::int64_t> read_i64(const Value& v) {
  if (v.kind != ValueKind::Integer) return std::unexpected(errors::invalid_type(v, "i64"));
  const auto i = v.integer.to_i64();
  if (!i) return std::unexpected(errors::invalid_value(v, "i64"));
  return *i;
}

bool check_sequence(const Value& v, ReadError& err) {
  if (v.kind == ValueKind::Array) return true;
  err = errors::invalid_type(v, "a sequence");
  return false;
}

bool check_map(const Value& v, ReadError& err) {
  // A date-time passes because the readers present it as a one-key table.
  if (v.kind == ValueKind::Table || v.kind == ValueKind::Datetime) return true;
  err = errors::invalid_type(v, "a map");
  return false;
}

namespace detail {
Value datetime_as_string(const Value& v) {
  Value s;
  s.kind = ValueKind::String;
  s.span = v.span;
  s.has_span = v.has_span;
  s.text = v.text;
  return s;
}
}  // namespace detail

}  // namespace trovane::formats::record
