#include "config/load_document.hpp"

#include <gtest/gtest.h>

#include "config/load_errors.hpp"
#include "formats/toml/document.hpp"

namespace trovane::config {
namespace {

formats::Value parse(std::string_view text) {
  auto v = formats::toml::parse_value(text);
  EXPECT_TRUE(v) << v.error().message;
  return v ? std::move(*v) : formats::Value{};
}

TEST(ConfigVersion, AcceptsOnlyTheIntegerOne) {
  struct Case {
    std::string_view text;
    std::string_view message;  // empty: accepted
  };
  const Case cases[] = {
      {"version = 1\n", ""},
      {"[general]\n",
       "missing required top-level `version` (supported version: 1); add `version = 1` before the first table header"},
      {"version = \"1\"\n", "version must be an integer (supported version: 1), but found a value of type `string`"},
      {"version = 1.0\n", "version must be an integer (supported version: 1), but found a value of type `float`"},
      {"version = true\n", "version must be an integer (supported version: 1), but found a value of type `boolean`"},
      {"version = 1979-05-27\n", "version must be an integer (supported version: 1), but found a value of type `datetime`"},
      {"version = [1]\n", "version must be an integer (supported version: 1), but found a value of type `array`"},
      {"version = {a = 1}\n", "version must be an integer (supported version: 1), but found a value of type `inline table`"},
      {"[version]\n", "version must be an integer (supported version: 1), but found a value of type `table`"},
      {"[[version]]\n", "version must be an integer (supported version: 1), but found a value of type `array of tables`"},
      {"version = 2\n",
       "unsupported config version 2 (supported version: 1); this runtime does not migrate other config versions"},
      {"version = -1\n",
       "unsupported config version -1 (supported version: 1); this runtime does not migrate other config versions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = check_config_version(parse(c.text), c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ConfigFileError::Kind::Parse);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(IsolateSystemTable, BlanksEveryByteOfTheTableAndKeepsLineBreaks) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view masked;
  };
  const Case cases[] = {
      {"no system table", "version = 1\n[general]\nx = 1\n", "version = 1\n[general]\nx = 1\n"},
      {"header and sub-table in the middle",
       "version = 1\n[system]\na = 1\n[system.network]\ndns_server = \"10.0.0.1\"\r\n[general]\nx = 1\n",
       "version = 1\n        \n     \n                \n                       \r\n[general]\nx = 1\n"},
      {"inline table on one line", "version = 1\nsystem = { network = { apply_on_start = false } }\n[general]\n",
       "version = 1\n                                                 \n[general]\n"},
      {"only through a sub-table header", "version = 1\n[system.network]\ntargets = [\n  \"a\",\n]\n[general]\n",
       "version = 1\n                \n           \n      \n \n[general]\n"},
      {"dotted keys", "version = 1\nsystem.network.apply_on_start = true\n[general]\n",
       "version = 1\n                                    \n[general]\n"},
      {"array of tables", "version = 1\n[[system]]\na = 1\n[general]\n", "version = 1\n          \n     \n[general]\n"},
      {"array of tables with another table between its elements",
       "version = 1\n[[system]]\na = 1\n[general]\nx = 1\n[[system]]\nb = 2\n[proxy]\n",
       "version = 1\n          \n     \n[general]\nx = 1\n          \n     \n[proxy]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = isolate_system_table(parse(c.text), c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.masked);
  }
}

TEST(RenderTomlError, PositionsByCharactersAndKeepsConfiguredValuesOut) {
  struct Case {
    std::string_view message;
    std::optional<std::size_t> start;
    std::string_view text;
    std::string_view rendered;
  };
  const Case cases[] = {
      {"expected `=`", 0, "x\n", "TOML parse error at line 1, column 1: expected `=`"},
      {"unknown field `y`\nmore detail", 9, "a = 1\n\xC3\xA9 y = 2\n",
       "TOML parse error at line 2, column 3: unknown field `y`"},
      {"  padded\r\n", std::nullopt, "", "TOML parse error: padded"},
      {"invalid type: string \"hunter2\", expected u64", 0, "", "TOML parse error at line 1, column 1: invalid type: string, expected u64"},
      {"invalid value: integer `70000`, expected u16", 0, "", "TOML parse error at line 1, column 1: invalid value: integer, expected u16"},
      {"invalid type: `x`, expected a map", 0, "", "TOML parse error at line 1, column 1: invalid type: expected a map"},
      {"invalid value: something", std::nullopt, "", "TOML parse error: invalid value"},
      {"unknown variant `loud`, expected `info` or `warn`", std::nullopt, "",
       "TOML parse error: unknown variant, expected `info` or `warn`"},
      {"unknown variant `loud`", std::nullopt, "", "TOML parse error: unknown variant"},
      {"beyond the end", 100, "a\nb", "TOML parse error at line 2, column 2: beyond the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(render_toml_error(c.message, c.start, c.text), c.rendered);
  }
}

TEST(ConfigLoadErrorText, DiffersFromTheDisplayTextForParseErrors) {
  using K = ConfigFileError::Kind;
  struct Case {
    K kind;
    std::string_view display;
    std::string_view printed;
    std::string_view reload;
  };
  const Case cases[] = {
      {K::Read, "Failed to read config file: x", "Failed to read config file: x", "Failed to read config file: x"},
      {K::Toml, "Failed to parse config: x", "TOML syntax error: x", "Config parse failed: x"},
      {K::Parse, "x", "Config version error: x", "Config parse failed: x"},
      {K::Validation, "Config validation failed: x", "Config validation failed: x", "Config validation failed: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    const ConfigFileError e(c.kind, "x");
    EXPECT_EQ(e.message(), c.display);
    EXPECT_EQ(config_load_error_text(e), c.printed);
    EXPECT_EQ(ConfigError::from(e).message(), c.reload);
  }
}

}  // namespace
}  // namespace trovane::config
