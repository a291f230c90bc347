#pragma once

// The text form of `mesh status`: titled sections built from the status document, read leniently
// so that documents of any version render.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "formats/value.hpp"

namespace trovane::cli::mesh_commands::reports {

// The report (every line ends with "\n"), or the envelope's error text.
std::expected<std::string, std::string> render_mesh_status(std::string_view body);

bool is_reportable_warning(const formats::Value& warning);
// "{key}={count}" when `fallback_counts` holds a count above 0 under `key`.
std::optional<std::string> fallback_count_entry(const formats::Value* fallback_counts, std::string_view key);

}  // namespace trovane::cli::mesh_commands::reports
