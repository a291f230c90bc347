/*
 * Implements the fixture helpers declared in the header: parsing a TOML fixture into its top-level
 * value, and turning a read error into its dotted key path with its message, or into the line and
 * column where its span begins.
 */
#include "config/traffic_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "formats/text_position.hpp"
#include "formats/toml/document.hpp"

namespace trovane::config::testing {

formats::Value parse_toml(std::string_view text) {
  auto value = formats::toml::parse_value(text);
  if (!value) {
    // The failure is recorded without stopping the test, and an empty Value is returned in place
    // of the document.
    ADD_FAILURE() << "fixture does not parse: " << value.error().message;
    return formats::Value{};
  }
  return std::move(*value);
}

std::string describe(const formats::record::ReadError& error) {
  if (error.keys.empty()) return error.message;
  // Keys are joined with dots, so keys {"tun", "sniff", "ports"} with message m give
  // "tun.sniff.ports: m".
  return fmt::format("{}: {}", fmt::join(error.keys, "."), error.message);
}

std::string position_of(const formats::record::ReadError& error, std::string_view text) {
  if (!error.span) return "no span";
  const auto position = formats::text_position(text, error.span->begin);
  return fmt::format("line {}, column {}", position.line, position.column);
}

}  // namespace trovane::config::testing
