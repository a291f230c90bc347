#pragma once

// Value readers of the traffic sections beside those of address_readers.hpp.

#include <string>
#include <vector>

#include "commons/net/ip_address.hpp"
#include "formats/record/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

// A dotted quad only ("IPv4 address"; "invalid IPv4 address syntax").
formats::record::Result<commons::net::IpAddress> read_ipv4_address(const formats::Value& v);

// An array whose every element is a string ("a sequence", then "a string").
formats::record::Result<std::vector<std::string>> read_string_list(const formats::Value& v);

}  // namespace trovane::config
