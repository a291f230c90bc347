/*
 * Null-tolerant accessors over parsed formats::Value trees, plus the small formatters the report
 * tables use. Each accessor accepts a null pointer and gives null or nullopt back, so lookups
 * chain, as in count_of(member(node, "max_uses")). Each column then picks its own placeholder.
 */
#include "cli/mesh_commands/reports/json_text.hpp"

#include <fmt/format.h>

#include "commons/unicode.hpp"

namespace trovane::cli::mesh_commands::reports {

using formats::ValueKind;

const Value* member(const Value* object, std::string_view key) {
  if (object == nullptr || object->kind != ValueKind::Table) return nullptr;
  return object->find(key);
}

const std::string* text_member(const Value* object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr || v->kind != ValueKind::String) return nullptr;
  return &v->text;
}

std::string text_or(const Value* object, std::string_view key, std::string_view fallback) {
  const std::string* text = text_member(object, key);
  return text != nullptr ? *text : std::string(fallback);
}

std::optional<std::uint64_t> count_of(const Value* value) {
  // Integers carry sign and magnitude separately; a negative one, or any kind other than Integer,
  // gives nullopt.
  if (value == nullptr || value->kind != ValueKind::Integer || value->integer.negative) return std::nullopt;
  return value->integer.magnitude;
}

std::optional<bool> flag_of(const Value* value) {
  if (value == nullptr || value->kind != ValueKind::Boolean) return std::nullopt;
  return value->boolean;
}

bool is_object_with_members(const Value* value) {
  return value != nullptr && value->kind == ValueKind::Table && !value->entries.empty();
}

std::string json_string_list_text(const Value* value) {
  if (value == nullptr || value->kind != ValueKind::Array || value->items.empty()) return "-";
  std::string out;
  bool first = true;
  for (const Value& item : value->items) {
    // Non-string items are skipped, so ["a", 1, "b"] gives "a,b". An array holding only numbers
    // gives an empty string rather than "-".
    if (item.kind != ValueKind::String) continue;
    if (!first) out.push_back(',');
    out += item.text;
    first = false;
  }
  return out;
}

std::string roles_display_text(std::string_view text) {
  if (text == "-") return "-";
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    // When no comma remains, comma is npos and substr clamps the length to the tail. "relay,
    // gateway" becomes "relay,subnet".
    std::string_view piece = commons::unicode_trim(text.substr(start, comma - start));
    if (start > 0) out.push_back(',');
    out += piece == "gateway" ? std::string_view("subnet") : piece;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string strict_string_list_text(const Value* value) {
  if (value == nullptr || value->kind != ValueKind::Array) return "<unknown>";
  if (value->items.empty()) return "-";
  std::string out;
  for (std::size_t i = 0; i < value->items.size(); ++i) {
    // A single non-string anywhere turns the whole list into "<unknown>", where
    // json_string_list_text would skip it.
    if (value->items[i].kind != ValueKind::String) return "<unknown>";
    if (i > 0) out.push_back(',');
    out += value->items[i].text;
  }
  return out;
}

std::string json_u64_text(const Value* value) {
  auto count = count_of(value);
  return count ? std::to_string(*count) : std::string("-");
}

std::string bool_text(const Value* value, std::string_view fallback) {
  auto flag = flag_of(value);
  if (!flag) return std::string(fallback);
  return *flag ? "true" : "false";
}

void push_section_heading(std::vector<std::string>& lines, std::string_view title) {
  // An empty line goes before the title to separate sections.
  lines.emplace_back();
  lines.emplace_back(title);
}

std::string format_age(std::uint64_t seconds) {
  // Each step divides and truncates: 119 gives "1m", 7199 gives "1h", 86399 gives "23h" and 90000
  // gives "1d".
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m", seconds / 60);
  if (seconds < 86400) return fmt::format("{}h", seconds / 3600);
  return fmt::format("{}d", seconds / 86400);
}

}  // namespace trovane::cli::mesh_commands::reports
