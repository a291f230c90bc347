/*
 * Checks that basic_string escapes any text, including NUL, control and non-ASCII bytes, so that
 * the TOML reader gives back the same bytes when it reads it as the value of a one-key document.
 */
#include "formats/toml/string_writer.hpp"

#include <gtest/gtest.h>

#include "formats/toml/document.hpp"

namespace trovane::formats::toml {
namespace {

// Whatever the text, the written string reads back as exactly that text.
TEST(TomlBasicString, ReadsBackAsTheSameText) {
  const std::string cases[] = {
      "vps1", "", "a\"b", "back\\slash", "line\nbreak\r\ttab", std::string("nul\0byte", 8), "del\x7f", "\x1b[31m",
      "bücher.example", "'single'", "\b\f",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const std::string written = basic_string(text);
    auto document = parse_value("k = " + written + "\n");
    ASSERT_TRUE(document.has_value()) << written;
    const Value* value = document->find("k");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->kind, ValueKind::String);
    EXPECT_EQ(value->text, text);
  }
  // Pins the exact escaping: a quote and a backslash each get a backslash, and byte 0x01 becomes
  // the four-hex-digit u0001 escape.
  EXPECT_EQ(basic_string("a\"b\\c\x01"), "\"a\\\"b\\\\c\\u0001\"");
}

}  // namespace
}  // namespace trovane::formats::toml
