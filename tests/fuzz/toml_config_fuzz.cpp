// Any bytes as a configuration file: the TOML parser in its two forms and, for a document that
// parses, the whole load into the configuration. None may crash, hang or leak. The two forms must
// agree: they refuse the same texts with the same error, inside the text, and build the same tree;
// the syntax tree gives the text back byte for byte. Blanking the `system` table, which has a
// reader of its own, leaves a document of every other value. The load ends in a configuration or
// in an error that says what is wrong.

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/load.hpp"
#include "config/load_document.hpp"
#include "formats/toml/document.hpp"
#include "support/value_tree.hpp"

using trovane::formats::Value;
using trovane::formats::ValueKind;

namespace {

// The trees alike in every part, spans and entry order included.
bool same_tree(const Value& a, const Value& b) {
  if (a.kind != b.kind || a.has_span != b.has_span || a.span != b.span || a.text != b.text) return false;
  switch (a.kind) {
    case ValueKind::Integer: return a.integer == b.integer;
    case ValueKind::Float: return std::bit_cast<std::uint64_t>(a.floating) == std::bit_cast<std::uint64_t>(b.floating);
    case ValueKind::Boolean: return a.boolean == b.boolean;
    case ValueKind::Datetime: return a.datetime_kind == b.datetime_kind;
    case ValueKind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!same_tree(a.items[i], b.items[i])) return false;
      }
      return true;
    case ValueKind::Table:
      if (a.entries.size() != b.entries.size()) return false;
      for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const auto& x = a.entries[i];
        const auto& y = b.entries[i];
        if (x.key != y.key || x.key_span != y.key_span || !same_tree(x.value, y.value)) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = trovane::formats::toml::parse(std::string(text));
  auto value = trovane::formats::toml::parse_value(text);
  if (document.has_value() != value.has_value()) std::abort();
  if (!document) {
    const auto& e = document.error();
    if (e.message.empty() || e.span.begin > e.span.end || e.span.end > text.size()) std::abort();
    if (!(e == value.error())) std::abort();
    return 0;
  }
  if (document->render() != text) std::abort();
  if (!same_tree(trovane::formats::toml::to_value(*document), *value)) std::abort();

  if (auto isolated = trovane::config::isolate_system_table(*value, text)) {
    auto rest = trovane::formats::toml::parse_value(*isolated);
    if (!rest) std::abort();
    Value expected = *value;
    std::erase_if(expected.entries, [](const auto& e) { return e.key == "system"; });
    if (!trovane::testing::tree::same_values(expected, *rest)) std::abort();
  }

  auto loaded = trovane::config::parse_and_validate_config(text);
  if (!loaded && loaded.error().text().empty()) std::abort();
  return 0;
}
