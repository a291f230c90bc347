/*
 * Works on the parsed TOML tree together with its source text. Spans are checked against the
 * source to tell inline tables and arrays of tables apart from other tables and arrays, which the
 * tree's kinds alone cannot do. `toml_type_name` and `check_config_version` use this for messages.
 * `isolate_system_table` uses the `collect_*` helpers to gather the byte ranges that make up the
 * top-level `system` key. It blanks those ranges while keeping line breaks, so the rest can be
 * reparsed without `system` and still report positions in the original text.
 */
#include "config/load_document.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "commons/storage/path_text.hpp"
#include "commons/utf8.hpp"

namespace trovane::config {

using formats::Entry;
using formats::Value;
using formats::ValueKind;

namespace {

bool source_starts_with(const Value& v, std::string_view text, std::string_view prefix) {
  // The bound check keeps `substr` from being called past the end; a value without a span never
  // matches.
  return v.has_span && v.span.begin <= text.size() && text.substr(v.span.begin).starts_with(prefix);
}

bool is_inline_table(const Value& v, std::string_view text) {
  return v.kind == ValueKind::Table && source_starts_with(v, text, "{");
}

// An array of tables is written with "[[" headers; an array value whose first element happens to
// be an array starts with "[[" too, but its elements are not tables.
bool is_array_of_tables(const Value& v, std::string_view text) {
  // An empty array is never an array of tables, even when written `[[` ... in the source, because
  // it has no elements to check.
  if (v.kind != ValueKind::Array || v.items.empty()) return false;
  for (const auto& item : v.items) {
    if (item.kind != ValueKind::Table) return false;
  }
  return source_starts_with(v, text, "[[");
}

using Range = std::pair<std::size_t, std::size_t>;

std::size_t end_of_line(std::string_view text, std::size_t p) {
  // Returns the index of the next '\n' at or after `p`, or `text.size()`; e.g. in "a=1\nb=2", p=1
  // gives 3.
  const std::size_t lf = text.find('\n', std::min(p, text.size()));
  return lf == std::string_view::npos ? text.size() : lf;
}

std::size_t start_of_line(std::string_view text, std::size_t p) {
  if (p == 0) return 0;
  // Searching from `p - 1` makes a position just after a '\n' its own line start; e.g. in
  // "a=1\nb=2", p=4 gives 4, and p=2 gives 0.
  const std::size_t lf = text.rfind('\n', std::min(p, text.size()) - 1);
  return lf == std::string_view::npos ? 0 : lf + 1;
}

// Declared ahead because tables and their entry values recurse into each other.
void collect_table(const Value& table, std::string_view text, std::vector<Range>& out);

// Each element of an array of tables by its own header and lines: other tables may stand between
// the elements, and the span of the whole array would take them in.
void collect_elements(const Value& array, std::string_view text, std::vector<Range>& out) {
  for (const Value& element : array.items) collect_table(element, text, out);
}

// A table written with its own header is collected section by section, not as one span; any other
// value counts from the start of its first line, which takes in the key before it, to the end of
// its last line.
void collect_entry_value(const Value& v, std::string_view text, std::vector<Range>& out) {
  if (v.kind == ValueKind::Table && !is_inline_table(v, text)) {
    collect_table(v, text, out);
  } else if (is_array_of_tables(v, text)) {
    collect_elements(v, text, out);
  } else if (v.has_span) {
    out.emplace_back(start_of_line(text, v.span.begin), end_of_line(text, v.span.end));
  }
}

void collect_table(const Value& table, std::string_view text, std::vector<Range>& out) {
  // The table's own span is kept to the end of its line; its entries are then collected
  // separately, since sub-tables with their own headers may lie elsewhere in the file.
  if (table.has_span) out.emplace_back(table.span.begin, end_of_line(text, table.span.end));
  for (const Entry& e : table.entries) collect_entry_value(e.value, text, out);
}

}  // namespace

// Array and table kinds are refined from the source text; kinds not listed fall back to the
// generic `kind_name`.
std::string_view toml_type_name(const Value& value, std::string_view text) {
  switch (value.kind) {
    case ValueKind::String:
      return "string";
    case ValueKind::Integer:
      return "integer";
    case ValueKind::Float:
      return "float";
    case ValueKind::Boolean:
      return "boolean";
    case ValueKind::Datetime:
      return "datetime";
    case ValueKind::Array:
      return is_array_of_tables(value, text) ? "array of tables" : "array";
    case ValueKind::Table:
      return is_inline_table(value, text) ? "inline table" : "table";
    default:
      return formats::kind_name(value.kind);
  }
}

std::expected<void, ConfigFileError> check_config_version(const Value& root, std::string_view text) {
  // Only a `version` key on the root table counts; one inside a table is not found here.
  const Value* version = root.find("version");
  if (version == nullptr) {
    return std::unexpected(ConfigFileError(
        ConfigFileError::Kind::Parse,
        fmt::format("missing required top-level `version` (supported version: {}); add `version = {}` before the "
                    "first table header",
                    kSupportedConfigVersion, kSupportedConfigVersion)));
  }
  if (version->kind != ValueKind::Integer) {
    return std::unexpected(ConfigFileError(
        ConfigFileError::Kind::Parse,
        fmt::format("version must be an integer (supported version: {}), but found a value of type `{}`",
                    kSupportedConfigVersion, toml_type_name(*version, text))));
  }
  // Any integer other than the supported version is refused; the message prints the value through
  // `to_string`, not the converted number.
  if (version->integer.to_i64() != kSupportedConfigVersion) {
    return std::unexpected(ConfigFileError(
        ConfigFileError::Kind::Parse,
        fmt::format("unsupported config version {} (supported version: {}); this runtime does not migrate other "
                    "config versions",
                    version->integer.to_string(), kSupportedConfigVersion)));
  }
  return {};
}

std::expected<std::string, ConfigFileError> isolate_system_table(const Value& root, std::string_view text) {
  const Entry* system = nullptr;
  for (const Entry& e : root.entries) {
    // Only the first entry named `system` is used.
    if (e.key == "system") {
      system = &e;
      break;
    }
  }
  // Without a `system` key, the text is returned unchanged as a copy.
  if (system == nullptr) return std::string(text);

  std::vector<Range> ranges;
  const Value& v = system->value;
  // Same three cases as `collect_entry_value`, but the top-level fallback starts at the key rather
  // than at the start of the line.
  if (v.kind == ValueKind::Table && !is_inline_table(v, text)) {
    collect_table(v, text, ranges);
  } else if (is_array_of_tables(v, text)) {
    collect_elements(v, text, ranges);
  } else {
    // A value at the top level, `system = { ... }`: from the key to the end of the value's line.
    const std::size_t end = v.has_span ? v.span.end : system->key_span.end;
    ranges.emplace_back(system->key_span.begin, end_of_line(text, end));
  }
  // Reached when the chosen value has no spans at all, so nothing could be blanked.
  if (ranges.empty()) {
    return std::unexpected(ConfigFileError(ConfigFileError::Kind::Toml,
                                           "TOML parse error: failed to isolate the top-level `system` section"));
  }

  std::string masked(text);
  for (const auto& [begin, end] : ranges) {
    for (std::size_t i = begin; i < end && i < masked.size(); ++i) {
      // Each byte except CR and LF becomes a space, so lengths, line numbers and offsets all stay
      // the same for the reparse.
      if (masked[i] != '\r' && masked[i] != '\n') masked[i] = ' ';
    }
  }
  // Bytes are replaced one by one, so a range edge that fell inside a multi-byte character would
  // leave a partial sequence; this reports that case before the reparse.
  if (!commons::is_valid_utf8(masked)) {
    return std::unexpected(
        ConfigFileError(ConfigFileError::Kind::Toml, "TOML parse error: configuration is not valid UTF-8"));
  }
  return masked;
}

}  // namespace trovane::config
