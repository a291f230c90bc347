/*
 * Builds the messages of record reading errors, each returned as a ReadError with only the message
 * filled in. Found values are described by kind and content, and expected names are joined into a
 * readable list.
 */
#include "formats/record/read_error.hpp"

#include <fmt/format.h>

#include <cmath>

#include "commons/text.hpp"

namespace trovane::formats::record {
namespace {

ReadError make(std::string message) { return ReadError{std::move(message), std::nullopt, {}}; }

// Spells a float for messages: NaN and the infinities by name, and every other value in fmt's
// shortest form.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  // Shortest round-trip spelling, but always recognisable as a float: 1.0, not 1.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string found_value(const Value& v) {
  switch (v.kind) {
    case ValueKind::String: return "string " + commons::debug_quote(v.text);
    case ValueKind::Integer: return fmt::format("integer `{}`", v.integer.to_string());
    case ValueKind::Float: return fmt::format("floating point `{}`", float_text(v.floating));
    case ValueKind::Boolean: return v.boolean ? "boolean `true`" : "boolean `false`";
    case ValueKind::Array: return "sequence";
    case ValueKind::Table:
    // A datetime is described as a map, the same as a table.
    case ValueKind::Datetime: return "map";
    case ValueKind::Null: return "null";
  }
  // Reached only for a kind outside the ones listed.
  return "value";
}

// Joins names for an "expected" phrase: none gives "no fields", one gives `a`, two give `a` or
// `b`, and three or more give one of `a`, `b`, `c`.
std::string name_list(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "no fields";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

namespace errors {

ReadError unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  // The key goes through debug_escape, as in duplicate_field, whereas missing_field prints its key
  // as given.
  return make(fmt::format("unknown field `{}`, expected {}", commons::debug_escape(key), name_list(expected)));
}

ReadError duplicate_field(std::string_view key) {
  return make(fmt::format("duplicate field `{}`", commons::debug_escape(key)));
}

ReadError missing_field(std::string_view key) { return make(fmt::format("missing field `{}`", key)); }

ReadError invalid_type(const Value& found, std::string_view expected) {
  return make(fmt::format("invalid type: {}, expected {}", found_value(found), expected));
}

ReadError invalid_value(const Value& found, std::string_view expected) {
  return make(fmt::format("invalid value: {}, expected {}", found_value(found), expected));
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
  return make(fmt::format("invalid length {}, expected {}", length, expected));
}

ReadError unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  return make(fmt::format("unknown variant `{}`, expected {}", commons::debug_escape(name), name_list(variants)));
}

ReadError wanted_string_or_table() { return make("wanted string or table"); }

ReadError wanted_one_element(std::size_t found) {
  // Only zero and more than one are told apart; a count above one is not shown.
  return make(found == 0 ? "wanted exactly 1 element, found 0 elements"
                         : "wanted exactly 1 element, more than 1 element");
}

ReadError expected_empty_table() { return make("expected empty table"); }
ReadError expected_empty_array() { return make("expected empty array"); }

ReadError expected_table_found(const Value& found) {
  // Names only the found kind, not its content as found_value does.
  return make(fmt::format("expected table, found {}", kind_name(found.kind)));
}

ReadError untagged_no_match(std::string_view enum_name) {
  return make(fmt::format("data did not match any variant of untagged enum {}", enum_name));
}

ReadError custom(std::string message) { return make(std::move(message)); }

}  // namespace errors
}  // namespace trovane::formats::record
