// Runs the TOML conformance suite kept in the repository (toml-test/ABOUT.txt): every valid document must parse to
// the expected typed values (in both the syntax-tree and the direct path) and render back byte for
// byte; every invalid document must be refused with a position inside the text.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "formats/toml/conformance_suite.hpp"
#include "formats/toml/document.hpp"

namespace trovane::formats::toml {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path suite_dir() { return conformance_suite_dir(); }

std::string read_file(const fs::path& path) {
  // Binary mode keeps line endings as they are, which the byte-for-byte render check depends on.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> listed_cases(std::string_view prefix) {
  std::vector<std::string> cases;
  std::ifstream list(suite_dir() / "files-toml-1.0.0");
  std::string line;
  while (std::getline(list, line)) {
    // Only names under the prefix that end in .toml are kept, with the five-character extension
    // cut off, so the caller can add .toml or .json.
    if (line.starts_with(prefix) && line.ends_with(".toml")) cases.push_back(line.substr(0, line.size() - 5));
  }
  return cases;
}

// Date-times compare by meaning of their spelling: `T` or a blank between date and time, either
// case of `t` and `z`, and trailing zeros of the fraction make no difference.
std::string normalise_datetime(std::string text) {
  for (auto& c : text) {
    // Applied to both sides alike, so mapping every blank and t to T is harmless for the
    // comparison.
    if (c == 't' || c == ' ') c = 'T';
    if (c == 'z') c = 'Z';
  }
  auto dot = text.find('.');
  // Only the first dot is trimmed: 07:32:00.500Z becomes 07:32:00.5Z, and 07:32:00.000 loses its
  // whole fraction and becomes 07:32:00.
  if (dot != std::string::npos) {
    auto end = text.find_first_not_of("0123456789", dot + 1);
    if (end == std::string::npos) end = text.size();
    auto last = end;
    while (last > dot + 1 && text[last - 1] == '0') --last;
    if (last == dot + 1) --last;  // no significant digit left: drop the dot too
    text.erase(last, end - last);
  }
  return text;
}

// Maps each kind to the type name used in the suite's expected JSON.
std::string_view datetime_type(DatetimeKind kind) {
  switch (kind) {
    case DatetimeKind::OffsetDateTime: return "datetime";
    case DatetimeKind::LocalDateTime: return "datetime-local";
    case DatetimeKind::LocalDate: return "date-local";
    case DatetimeKind::LocalTime: return "time-local";
  }
  return "";
}

bool same_float(double actual, const std::string& expected) {
  std::string e = expected;
  // NaN of any sign matches; finite values must also agree in sign, so -0.0 and 0.0 differ.
  if (e == "nan" || e == "+nan" || e == "-nan") return std::isnan(actual);
  if (e == "inf" || e == "+inf") return actual == INFINITY;
  if (e == "-inf") return actual == -INFINITY;
  double want = std::stod(e);
  return actual == want && std::signbit(actual) == std::signbit(want);
}

// Empty when the value matches the expected tagged JSON; otherwise where and how it differs.
std::string compare(const Value& v, const json& expected, const std::string& path) {
  // A leaf in the expected JSON is an object whose string value is tagged with a type; anything
  // else is an array or a table.
  if (expected.is_object() && expected.contains("type") && expected.contains("value") && expected["value"].is_string()) {
    const std::string type = expected["type"];
    const std::string want = expected["value"];
    auto differ = [&](const std::string& got) { return path + ": expected " + type + " " + want + ", got " + got; };
    if (type == "string") return v.kind == ValueKind::String && v.text == want ? "" : differ(v.text);
    if (type == "integer") {
      return v.kind == ValueKind::Integer && v.integer.to_string() == want ? "" : differ(v.integer.to_string());
    }
    // A float mismatch reports the spelling in v.text rather than the parsed number.
    if (type == "float") return v.kind == ValueKind::Float && same_float(v.floating, want) ? "" : differ(v.text);
    if (type == "bool") {
      return v.kind == ValueKind::Boolean && (v.boolean ? "true" : "false") == want ? "" : differ(v.boolean ? "true" : "false");
    }
    // Every other tag is taken as one of the date-time kinds, and a mismatch in kind or normalised
    // text fails.
    if (v.kind != ValueKind::Datetime || datetime_type(v.datetime_kind) != type ||
        normalise_datetime(v.text) != normalise_datetime(want)) {
      return differ(std::string(kind_name(v.kind)) + " " + v.text);
    }
    return "";
  }
  if (expected.is_array()) {
    if (v.kind != ValueKind::Array || v.items.size() != expected.size()) return path + ": array length or kind differs";
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      auto diff = compare(v.items[i], expected[i], path + "[" + std::to_string(i) + "]");
      if (!diff.empty()) return diff;
    }
    return "";
  }
  // Equal sizes, and each actual key found in the expected object, mean the key sets are the same,
  // as long as no key repeats.
  if (v.kind != ValueKind::Table || v.entries.size() != expected.size()) return path + ": table kind or size differs";
  for (const auto& entry : v.entries) {
    if (!expected.contains(entry.key)) return path + ": unexpected key " + entry.key;
    auto diff = compare(entry.value, expected[entry.key], path + "." + entry.key);
    if (!diff.empty()) return diff;
  }
  return "";
}

TEST(TomlConformance, AcceptsEveryValidDocumentWithItsValuesAndBytes) {
  auto cases = listed_cases("valid/");
  // Fewer than 101 cases most likely means the list file was not found, so the test stops with the
  // path.
  ASSERT_GT(cases.size(), 100u) << "conformance suite not found under " << suite_dir();
  std::vector<std::string> failures;
  // Failures are collected and reported at the end, so one run lists every failing case.
  for (const auto& name : cases) {
    std::string text = read_file(suite_dir() / (name + ".toml"));
    json expected = json::parse(read_file(suite_dir() / (name + ".json")));
    auto doc = parse(text);
    if (!doc) {
      failures.push_back(name + ": refused: " + doc.error().message);
      continue;
    }
    if (doc->render() != text) failures.push_back(name + ": render differs from the text");
    // The value is checked twice: once through the syntax tree via to_value, and once through
    // parse_value directly.
    auto diff = compare(to_value(*doc), expected, "$");
    if (!diff.empty()) failures.push_back(name + ": " + diff);
    auto direct = parse_value(text);
    if (!direct) {
      failures.push_back(name + ": direct path refused: " + direct.error().message);
    } else if (auto d = compare(*direct, expected, "$"); !d.empty()) {
      failures.push_back(name + ": direct path: " + d);
    }
  }
  for (const auto& f : failures) ADD_FAILURE() << f;
}

TEST(TomlConformance, RefusesEveryInvalidDocumentWithAPosition) {
  auto cases = listed_cases("invalid/");
  ASSERT_GT(cases.size(), 100u) << "conformance suite not found under " << suite_dir();
  std::vector<std::string> failures;
  for (const auto& name : cases) {
    std::string text = read_file(suite_dir() / (name + ".toml"));
    auto direct = parse_value(text);
    auto doc = parse(text);
    // Both paths must refuse; a document either path accepts counts as a failure.
    if (direct || doc) {
      failures.push_back(name + ": accepted");
      continue;
    }
    // The two paths must report the same error.
    if (direct.error() != doc.error()) failures.push_back(name + ": the two paths report different errors");
    const auto& error = doc.error();
    if (error.message.empty() || error.message.find('\n') != std::string::npos) {
      failures.push_back(name + ": message is not one line: " + error.message);
    }
    // The span end may equal the text size, which covers an error at the end of the file.
    if (error.span.begin > text.size() || error.span.end > text.size() || error.span.begin > error.span.end) {
      failures.push_back(name + ": span outside the text");
    }
  }
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace trovane::formats::toml
