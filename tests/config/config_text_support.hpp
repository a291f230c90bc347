#pragma once

// Configuration text to the neutral tree, for reader tests written as TOML.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/read_error.hpp"
#include "formats/toml/document.hpp"
#include "formats/value.hpp"

namespace trovane::config::testing {

// The smallest document the root reader accepts, followed by `rest`.
inline std::string doc(std::string_view rest) {
  return "version = 1\ngeneral = { log_level = \"info\" }\ndns = {}\nproxy = {}\n" + std::string(rest);
}

// The same without `general`, for documents that write their own.
inline std::string doc_without_general(std::string_view rest) {
  return "version = 1\ndns = {}\nproxy = {}\n" + std::string(rest);
}

inline formats::Value parse(const std::string& text) {
  auto v = formats::toml::parse_value(text);
  EXPECT_TRUE(v) << "test document does not parse: " << (v ? "" : v.error().message) << "\n" << text;
  return v ? std::move(*v) : formats::Value{};
}

inline std::string key_path(const ConfigReadError& e) {
  std::string out;
  for (const auto& k : e.keys) {
    if (!out.empty()) out += '.';
    out += k;
  }
  return out;
}

// A reading error expected from a document.
struct ErrorCase {
  std::string text;
  std::string message;
  std::string path;
  std::string at = {};  // the bytes the error's span covers, when the case checks it
};

template <class Reader>
void expect_errors(const std::vector<ErrorCase>& cases, Reader read) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const formats::Value top = parse(c.text);
    auto r = read(top);
    ASSERT_FALSE(r) << "read succeeded, expected: " << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(key_path(r.error()), c.path);
    if (!c.at.empty()) {
      ASSERT_TRUE(r.error().span);
      const auto span = *r.error().span;
      EXPECT_EQ(std::string_view(c.text).substr(span.begin, span.end - span.begin), c.at);
    }
  }
}

}  // namespace trovane::config::testing
