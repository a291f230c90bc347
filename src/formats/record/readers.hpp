#pragma once

// Value readers: each takes one value of the neutral tree and returns the typed value or the
// generic error naming what was expected. Every reader has the shape `Result<M> (*)(const Value&)`
// so that it can stand in a record descriptor (record.hpp) or inside `read_list`/`read_map`.
//
// Nothing is converted between kinds: a string is never a number, an integer never a boolean.
// Integers accept exactly the values their type can hold; anything else is
// "invalid value: integer `n`, expected u16" (or u32, u64, usize, i64).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "formats/record/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::formats::record {

Result<std::string> read_string(const Value& v);  // "a string"
Result<bool> read_bool(const Value& v);           // "a boolean"
Result<std::uint16_t> read_u16(const Value& v);   // "u16"
Result<std::uint32_t> read_u32(const Value& v);   // "u32"
Result<std::uint64_t> read_u64(const Value& v);   // "u64"
Result<std::size_t> read_usize(const Value& v);   // "usize"
Result<std::int64_t> read_i64(const Value& v);    // "i64"

// Checks that `v` is an array; "invalid type: {found}, expected a sequence" otherwise.
bool check_sequence(const Value& v, ReadError& err);
// Checks that `v` is a table (a date-time counts: it is presented as a one-key table);
// "invalid type: {found}, expected a map" otherwise.
bool check_map(const Value& v, ReadError& err);

namespace detail {
template <class R>
struct result_value;
template <class M>
struct result_value<Result<M>> {
  using type = M;
};
template <auto Reader>
using reader_value_t = typename result_value<decltype(Reader(std::declval<const Value&>()))>::type;

Value datetime_as_string(const Value& v);
}  // namespace detail

// A list whose every element is read by `Elem`, in order. The first failing element ends the read
// (with the element's span); array positions are not part of the key path.
template <auto Elem>
Result<std::vector<detail::reader_value_t<Elem>>> read_list(const Value& v) {
  ReadError err;
  if (!check_sequence(v, err)) return std::unexpected(std::move(err));
  std::vector<detail::reader_value_t<Elem>> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    auto r = Elem(item);
    if (!r) {
      r.error().set_span_if_none(item);
      return std::unexpected(std::move(r).error());
    }
    out.push_back(std::move(*r));
  }
  return out;
}

// A table of named values, each read by `Elem`, held sorted by key (byte order). A failing value
// puts its key in front of the key path.
template <auto Elem>
Result<std::map<std::string, detail::reader_value_t<Elem>, std::less<>>> read_map(const Value& v) {
  ReadError err;
  if (!check_map(v, err)) return std::unexpected(std::move(err));
  std::map<std::string, detail::reader_value_t<Elem>, std::less<>> out;
  auto visit = [&](std::string_view key, const Span& key_span, const Value& value) -> bool {
    auto r = Elem(value);
    if (!r) {
      err = std::move(r).error();
      if (value.has_span) {
        err.set_span_if_none(value.span);
      } else {
        err.set_span_if_none(key_span);
      }
      err.push_key_front(key);
      return false;
    }
    // Unreachable through the parsers (both refuse a repeated key); guarded all the same.
    if (!out.try_emplace(std::string(key), std::move(*r)).second) {
      err = errors::duplicate_field(key);
      err.set_span_if_none(key_span);
      return false;
    }
    return true;
  };
  if (v.kind == ValueKind::Datetime) {
    if (!visit(kDatetimeKey, v.span, detail::datetime_as_string(v))) return std::unexpected(std::move(err));
    return out;
  }
  for (const Entry& e : v.entries) {
    if (!visit(e.key, e.key_span, e.value)) return std::unexpected(std::move(err));
  }
  return out;
}

}  // namespace trovane::formats::record
