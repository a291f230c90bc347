/*
 * Parses and checks dataset references in rule text. parse_dataset_reference splits trimmed text
 * into a kind and a tag, and is_valid_dataset_tag judges a tag. The two collect functions combine
 * these: one accepts a bare tag or a reference of the expected kind, the other only an exact
 * "@geosite:" prefix. Returned tags in DatasetReference are views into the caller's text.
 */
#include "config/dataset_reference.hpp"

#include "commons/unicode.hpp"

namespace trovane::config {

namespace {

// Lowers only a; b must already be lower case, as every literal passed here is.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<DatasetReference> parse_dataset_reference(std::string_view text) {
  text = commons::unicode_trim(text);
  if (!text.starts_with('@')) return std::nullopt;
  // Strips all leading '@', so "@@geoip:x" parses like "@geoip:x"; "@" alone leaves empty text,
  // which has no colon.
  text.remove_prefix(text.find_first_not_of('@') == std::string_view::npos ? text.size() : text.find_first_not_of('@'));
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view kind = text.substr(0, colon);
  const std::string_view tag = commons::unicode_trim(text.substr(colon + 1));
  if (ascii_iequals(kind, "geosite")) return DatasetReference{DatasetKind::Geosite, tag};
  if (ascii_iequals(kind, "geoip")) return DatasetReference{DatasetKind::Geoip, tag};
  return std::nullopt;
}

bool is_valid_dataset_tag(std::string_view tag) {
  if (tag.empty() || tag.find_first_of(",@") != std::string_view::npos) return false;
  // White space may be any Unicode White_Space code point: trimming the tag must not find one
  // inside either, so each code point is checked through the trim of a one-character view.
  std::size_t i = 0;
  while (i < tag.size()) {
    const auto c = static_cast<unsigned char>(tag[i]);
    // The byte length comes from the UTF-8 lead byte, e.g. 0xE3 gives 3; substr clamps a sequence
    // cut short at the end.
    const std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    const std::string_view one = tag.substr(i, len);
    if (commons::unicode_trim(one).empty()) return false;
    i += len;
  }
  return true;
}

// A reference of the other kind yields nothing instead of being read as a bare tag; text with no
// reference, e.g. "cn", is itself the tag.
std::optional<std::string> collect_dataset_references(std::string_view text, DatasetKind expected) {
  text = commons::unicode_trim(text);
  std::string_view tag = text;
  if (auto reference = parse_dataset_reference(text)) {
    if (reference->kind != expected) return std::nullopt;
    tag = reference->tag;
  }
  if (!is_valid_dataset_tag(tag)) return std::nullopt;
  return std::string(tag);
}

std::optional<std::string> collect_dns_rule_dataset_references(std::string_view text) {
  text = commons::unicode_trim(text);
  constexpr std::string_view kPrefix = "@geosite:";
  // The kind is matched in any ASCII case: "@GeoSite:x" gives "x", while "@@geosite:x" gives
  // nothing.
  if (text.size() < kPrefix.size() || !ascii_iequals(text.substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
  const std::string_view tag = commons::unicode_trim(text.substr(kPrefix.size()));
  if (!is_valid_dataset_tag(tag)) return std::nullopt;
  return std::string(tag);
}

}  // namespace trovane::config
