#pragma once

// Hand-built neutral trees for reader tests that should not depend on a parser.
//
//   using namespace trovane::testing::tree;
//   Value doc = table({{"general", table({{"log_level", str("info")}})}});

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "formats/value.hpp"

namespace trovane::testing::tree {

using formats::Value;
using formats::ValueKind;

// Values start without a span, so that an error's span is only what a test gave on purpose.
inline Value bare() {
  Value v;
  v.has_span = false;
  return v;
}

inline Value str(std::string text) {
  Value v = bare();
  v.kind = ValueKind::String;
  v.text = std::move(text);
  return v;
}

inline Value integer(std::int64_t n) {
  Value v = bare();
  v.kind = ValueKind::Integer;
  v.integer = formats::Integer::from_i64(n);
  return v;
}

inline Value uinteger(std::uint64_t n) {
  Value v = bare();
  v.kind = ValueKind::Integer;
  v.integer = formats::Integer::from_u64(n);
  return v;
}

inline Value flt(double d) {
  Value v = bare();
  v.kind = ValueKind::Float;
  v.floating = d;
  return v;
}

inline Value boolean(bool b) {
  Value v = bare();
  v.kind = ValueKind::Boolean;
  v.boolean = b;
  return v;
}

inline Value datetime(std::string text) {
  Value v = bare();
  v.kind = ValueKind::Datetime;
  v.text = std::move(text);
  return v;
}

inline Value null() {
  Value v = bare();
  v.kind = ValueKind::Null;
  return v;
}

inline Value array(std::initializer_list<Value> items) {
  Value v = bare();
  v.kind = ValueKind::Array;
  v.items.assign(items.begin(), items.end());
  return v;
}

inline Value table(std::initializer_list<std::pair<std::string, Value>> entries) {
  Value v = bare();
  v.kind = ValueKind::Table;
  for (const auto& [key, value] : entries) v.entries.push_back(formats::Entry{key, {}, value});
  return v;
}

// The same value with a span, to check which span an error carries.
inline Value at(Value v, std::size_t begin, std::size_t end) {
  v.span = formats::Span{begin, end};
  v.has_span = true;
  return v;
}

// Whether two trees hold the same values: kinds, texts as written (a float's and a date-time's
// spelling too), numbers and truth values, and each table's keys whatever their order. Spans do
// not count.
inline bool same_values(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ValueKind::String:
    case ValueKind::Float:
    case ValueKind::Datetime: return a.text == b.text && a.datetime_kind == b.datetime_kind;
    case ValueKind::Integer: return a.integer == b.integer;
    case ValueKind::Boolean: return a.boolean == b.boolean;
    case ValueKind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!same_values(a.items[i], b.items[i])) return false;
      }
      return true;
    case ValueKind::Table:
      if (a.entries.size() != b.entries.size()) return false;
      for (const auto& e : a.entries) {
        const Value* other = b.find(e.key);
        if (other == nullptr || !same_values(e.value, *other)) return false;
      }
      return true;
    default: return true;
  }
}

// The value of a table's entry, to change it in place; nothing when the table has no such key.
inline Value* find_value(Value& table, std::string_view key) {
  for (auto& e : table.entries) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

}  // namespace trovane::testing::tree
