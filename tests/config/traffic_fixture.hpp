#pragma once

// Reading one section of a small TOML document the way the root reader does: the value under a
// top-level key goes to the section's reader, and a failure gets that key in front of its path.

#include <expected>
#include <string>
#include <string_view>

#include "formats/record/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config::testing {

// The document's top-level table; a parse failure ends the test.
formats::Value parse_toml(std::string_view text);

// "a.b.c: message", or just the message for an error of the top-level table.
std::string describe(const formats::record::ReadError& error);

// "line L, column C" of the error's span within `text` ("no span" when it has none).
std::string position_of(const formats::record::ReadError& error, std::string_view text);

template <class T>
std::expected<T, std::string> read_section(std::string_view text, std::string_view key,
                                           formats::record::Result<T> (*reader)(const formats::Value&)) {
  const formats::Value document = parse_toml(text);
  const formats::Value* value = document.find(key);
  if (value == nullptr) return std::unexpected("no key " + std::string(key) + " in the document");
  auto result = reader(*value);
  if (!result) {
    auto error = std::move(result).error();
    error.push_key_front(key);
    return std::unexpected(describe(error));
  }
  return std::move(*result);
}

}  // namespace trovane::config::testing
