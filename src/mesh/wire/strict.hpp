#pragma once

#include <expected>
#include <string_view>

#include "mesh/wire/errors.hpp"

namespace trovane::mesh::wire {

// The strict pass over a received control frame body: one forward scan that refuses a key given
// twice in one object (keys compared after their escapes are decoded), malformed string escapes,
// surrogate escapes in keys and unterminated strings. Everything else (brackets, numbers,
// literals, nesting depth) is left to the JSON decode that follows; the scan stops at the first
// bracket nested deeper than that decode accepts, where the decode refuses the body.
std::expected<void, StrictJsonError> check_strict_json(std::string_view body);

}  // namespace trovane::mesh::wire
