/*
 * Two value readers shared by the traffic sections: an IPv4 address written as text, and a list of
 * strings.
 */
#include "config/traffic_values.hpp"

#include "formats/record/readers.hpp"

namespace trovane::config {

namespace record = formats::record;
using commons::net::IpAddress;
using formats::Value;
using formats::ValueKind;

record::Result<IpAddress> read_ipv4_address(const Value& v) {
  if (v.kind != ValueKind::String) return std::unexpected(record::errors::invalid_type(v, "IPv4 address"));
  // The kind is checked first, so a non-string gets a type error and only strings reach the
  // parser. A string that does not parse becomes a custom error.
  auto bits = commons::net::parse_ipv4(v.text);
  if (!bits) return std::unexpected(record::errors::custom("invalid IPv4 address syntax"));
  return IpAddress::v4(*bits);
}

record::Result<std::vector<std::string>> read_string_list(const Value& v) {
  return record::read_list<&record::read_string>(v);
}

}  // namespace trovane::config
