#pragma once

// Lenient readers of Admin API answers for the text reports: a member that is absent, null or of
// another type gives the placeholder of the line that shows it and never fails the report.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/value.hpp"

namespace trovane::cli::mesh_commands::reports {

using formats::Value;

// The member of an object; nothing for any other value or a missing key.
const Value* member(const Value* object, std::string_view key);
inline const Value* member(const Value& object, std::string_view key) { return member(&object, key); }

const std::string* text_member(const Value* object, std::string_view key);
std::string text_or(const Value* object, std::string_view key, std::string_view fallback);
// A whole number from 0 to 2^64 - 1, written without fraction or exponent.
std::optional<std::uint64_t> count_of(const Value* value);
std::optional<bool> flag_of(const Value* value);
bool is_object_with_members(const Value* value);

// "-" when absent, not an array or empty; else the string elements joined with ",".
std::string json_string_list_text(const Value* value);
// "-" stays; otherwise each comma-separated piece trimmed, "gateway" shown as "subnet".
std::string roles_display_text(std::string_view text);
// "<unknown>" when absent, not an array or holding a non-string; "-" when empty.
std::string strict_string_list_text(const Value* value);
// The count in decimal, else "-".
std::string json_u64_text(const Value* value);
// "true"/"false" for a boolean, else `fallback`.
std::string bool_text(const Value* value, std::string_view fallback);
void push_section_heading(std::vector<std::string>& lines, std::string_view title);
// 59s, 1m, 23h, 2d: the largest whole unit.
std::string format_age(std::uint64_t seconds);

}  // namespace trovane::cli::mesh_commands::reports
