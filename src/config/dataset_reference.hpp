#pragma once

// Dataset references in rules: "@geosite:TAG" and "@geoip:TAG". A rule names a dataset tag
// either through such a reference or, in the `geosite` and `geoip` conditions, as a bare tag.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trovane::config {

enum class DatasetKind : std::uint8_t { Geosite, Geoip };

struct DatasetReference {
  DatasetKind kind;
  std::string_view tag;  // trimmed; may be empty
};

// Any number of leading "@", a kind in any ASCII letter case, ":" and the tag.
std::optional<DatasetReference> parse_dataset_reference(std::string_view text);
// Not empty, and no ",", "@" or white space.
bool is_valid_dataset_tag(std::string_view tag);
// The tag of a condition written as a bare tag or as a reference of the expected kind.
std::optional<std::string> collect_dataset_references(std::string_view text, DatasetKind expected);
// The tag of a "@geosite:" reference written with exactly one "@".
std::optional<std::string> collect_dns_rule_dataset_references(std::string_view text);

}  // namespace trovane::config
