/*
 * Finds which variant of a data-free enumeration a value names, given as a bare name string or as
 * a one-entry table whose value must be empty; failures carry the span of the key or content at
 * fault.
 */
#include "formats/record/enumeration.hpp"

namespace trovane::formats::record::detail {

// Linear scan in declaration order, so with a repeated name the first declared one wins.
Result<std::size_t> variant_index_from_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(errors::unknown_variant(name, names));
}

Result<std::size_t> read_variant_index(std::span<const std::string_view> names, const Value& v) {
  if (v.kind == ValueKind::String) return variant_index_from_name(names, v.text);
  if (v.kind != ValueKind::Table) return std::unexpected(errors::wanted_string_or_table());
  if (v.entries.size() != 1) return std::unexpected(errors::wanted_one_element(v.entries.size()));
  const Entry& entry = v.entries.front();
  auto index = variant_index_from_name(names, entry.key);
  // An unknown name points at the key rather than the whole table, unless the error already
  // carries a span.
  if (!index) {
    index.error().set_span_if_none(entry.key_span);
    return index;
  }
  // A variant without data carries an empty value.
  const Value& content = entry.value;
  ReadError err;
  switch (content.kind) {
    case ValueKind::Table:
      if (content.entries.empty()) return index;
      err = errors::expected_empty_table();
      break;
    case ValueKind::Array:
      if (content.items.empty()) return index;
      err = errors::expected_empty_array();
      break;
    default: err = errors::expected_table_found(content); break;
  }
  err.set_span_if_none(content);
  return std::unexpected(std::move(err));
}

}  // namespace trovane::formats::record::detail
