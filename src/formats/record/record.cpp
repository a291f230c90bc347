/*
 * Runs every record read through one non-template engine over RecordDesc. read_any picks the form
 * by kind; read_table walks entries through visit_entry, marking key k as bit k of a 64-bit seen
 * mask, then looks for a missing required key; read_array reads element k into key k. Each
 * function fills err in place and stops at the first fault, while read_present reads what it can
 * and discards errors.
 */
#include "formats/record/record.hpp"

#include <fmt/format.h>

#include <vector>

namespace trovane::formats::record {
namespace {

std::vector<std::string_view> names_of(const RecordDesc& rec) {
  std::vector<std::string_view> names;
  names.reserve(rec.count);
  for (std::size_t i = 0; i < rec.count; ++i) names.push_back(rec.fields[i].name);
  return names;
}

// Linear match: records have at most a few dozen keys, and comparing lengths first keeps this
// cheaper than hashing the key.
std::optional<std::size_t> find_field(const RecordDesc& rec, std::string_view key) {
  for (std::size_t i = 0; i < rec.count; ++i) {
    const std::string_view name = rec.fields[i].name;
    if (name.size() == key.size() && name == key) return i;
  }
  return std::nullopt;
}

bool is_optional(Presence p) { return p == Presence::Optional || p == Presence::ArrayRequired; }

// Reads one member; a null given for an optional member leaves it absent.
bool read_field(const FieldDesc& field, const Value& v, void* out, ReadError& err) {
  // The reader is not called for such a null, so the member keeps its initial nullopt; the key is
  // still marked seen, so a second one is a duplicate.
  if (v.kind == ValueKind::Null && is_optional(field.presence)) return true;
  return field.read(v, out, err);
}

bool visit_entry(const RecordDesc& rec, std::string_view key, const Span& key_span, const Value& value,
                 std::uint64_t& seen, void* out, ReadError& err) {
  const auto index = find_field(rec, key);
  if (!index) {
    if (rec.unknown_keys == UnknownKeys::Skip) return true;
    err = errors::unknown_field(key, names_of(rec));
    err.span = key_span;
    return false;
  }
  // The index is below count, and Record caps count at 64, so the shift stays in range.
  const std::uint64_t bit = std::uint64_t{1} << *index;
  if (seen & bit) {
    err = errors::duplicate_field(key);
    err.span = key_span;
    return false;
  }
  seen |= bit;
  if (!read_field(rec.fields[*index], value, out, err)) {
    if (value.has_span) {
      err.set_span_if_none(value.span);
    } else {
      err.set_span_if_none(key_span);
    }
    // Nested records pushed their own keys first, so pushing here keeps the path outermost first:
    // a failure at connect_ms inside key timeouts ends as [timeouts, connect_ms].
    err.push_key_front(key);
    return false;
  }
  return true;
}

}  // namespace

std::string RecordDesc::positional_description() const {
  return fmt::format("{} with {} element{}", description, count, count == 1 ? "" : "s");
}

Result<std::size_t> field_from_name(const RecordDesc& rec, std::string_view key) {
  if (auto index = find_field(rec, key)) return *index;
  return std::unexpected(errors::unknown_field(key, names_of(rec)));
}

namespace detail {

bool read_any(const RecordDesc& rec, const Value& v, void* out, ReadError& err) {
  bool ok = false;
  switch (v.kind) {
    case ValueKind::Table:
    case ValueKind::Datetime: ok = read_table(rec, v, out, err); break;
    case ValueKind::Array: ok = read_array(rec, v, out, err); break;
    default: err = errors::invalid_type(v, rec.description); break;
  }
  if (!ok) err.set_span_if_none(v);
  return ok;
}

bool read_table(const RecordDesc& rec, const Value& v, void* out, ReadError& err) {
  std::uint64_t seen = 0;
  if (v.kind == ValueKind::Datetime) {
    // A date-time reaches a record as a table whose one key is the private date-time key.
    Value text;
    text.kind = ValueKind::String;
    text.span = v.span;
    text.has_span = v.has_span;
    text.text = v.text;
    if (!visit_entry(rec, kDatetimeKey, v.span, text, seen, out, err)) return false;
  } else {
    for (const Entry& e : v.entries) {
      if (!visit_entry(rec, e.key, e.key_span, e.value, seen, out, err)) return false;
    }
  }
  // Runs only after every entry, so an undeclared or duplicate key anywhere in the table is
  // reported before a missing one; the missing-field error carries no key path.
  for (std::size_t i = 0; i < rec.count; ++i) {
    if (rec.fields[i].presence == Presence::Required && !(seen & (std::uint64_t{1} << i))) {
      err = errors::missing_field(rec.fields[i].name);
      if (v.has_span) err.span = v.span;
      return false;
    }
  }
  return true;
}

bool read_array(const RecordDesc& rec, const Value& v, void* out, ReadError& err) {
  const std::size_t given = v.items.size();
  for (std::size_t i = 0; i < rec.count; ++i) {
    const FieldDesc& field = rec.fields[i];
    if (i < given) {
      const Value& item = v.items[i];
      if (!read_field(field, item, out, err)) {
        err.set_span_if_none(item);
        return false;
      }
      continue;
    }
    // Defaulted and Optional keys past the last element keep their initial values; e.g. three
    // keys, the third Required, and two elements give invalid length 2, expected struct X with 3
    // elements.
    if (field.presence == Presence::Required || field.presence == Presence::ArrayRequired) {
      err = errors::invalid_length(i, rec.positional_description());
      return false;
    }
  }
  // Checked after the keys, so a bad element or a missing key is reported before surplus; five
  // elements for three keys fails with invalid length 5.
  if (given > rec.count && rec.surplus == SurplusElements::Reject) {
    err = errors::invalid_length(given, rec.positional_description());
    return false;
  }
  return true;
}

std::uint64_t read_present(const RecordDesc& rec, const Value& v, void* out) {
  std::uint64_t present = 0;
  if (v.kind != ValueKind::Table) return present;
  for (const Entry& e : v.entries) {
    const auto index = find_field(rec, e.key);
    // Once a key has been read, its later repeats are passed over; a repeat after a failed one is
    // still tried. A failing reader leaves the member untouched, since read_member assigns only on
    // success.
    if (!index || (present & (std::uint64_t{1} << *index))) continue;
    ReadError ignored;
    if (read_field(rec.fields[*index], e.value, out, ignored)) present |= std::uint64_t{1} << *index;
  }
  return present;
}

}  // namespace detail
}  // namespace trovane::formats::record
